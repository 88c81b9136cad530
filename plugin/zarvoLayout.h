#pragma once
// The speech library's two records as its 32-bit build lays them out, checked on every compiler:
// the same field lists as zarvoVoice.h, with fixed-size stand-ins for the 32-bit build's pointer
// (4 bytes), hash map (32 bytes) and list (three pointers, 12 bytes). A field added, dropped or
// moved in zarvoVoice.h moves an offset here and stops the build.
#include <cstddef>
#include <cstdint>

#include "zarvoVoice.h"

namespace zarvo_layout {

struct Text32 {
    uint32_t address;
    constexpr Text32(const char*) : address(0) {}
};
struct Map32 {
    uint32_t words[8];
};
struct List32 {
    uint32_t first, last, end;
};
static_assert(sizeof(Text32) == 4 && sizeof(Map32) == 32 && sizeof(List32) == 12);
static_assert(alignof(double) == 8, "the library's build aligns doubles in records to 8 bytes");

struct NewPara32 {
    ZARVO_NEWPARA_FIELDS(Text32, Map32)
};

struct StartPara32 {
    ZARVO_STARTPARA_FIELDS(Text32, Map32, List32)
};

#define ZARVO_AT(record, field, offset) static_assert(offsetof(record, field) == offset, #record "." #field)
ZARVO_AT(NewPara32, appKey, 0);
ZARVO_AT(NewPara32, secretKey, 4);
ZARVO_AT(NewPara32, serverUrl, 8);
ZARVO_AT(NewPara32, cloud, 12);
ZARVO_AT(NewPara32, reserved13, 13);
ZARVO_AT(NewPara32, reserved14, 14);
ZARVO_AT(NewPara32, reserved16, 16);
ZARVO_AT(NewPara32, reserved20, 20);
ZARVO_AT(NewPara32, reserved24, 24);
ZARVO_AT(NewPara32, reserved28, 28);
ZARVO_AT(NewPara32, logPath, 32);
ZARVO_AT(NewPara32, reserved36, 36);
ZARVO_AT(NewPara32, reserved40, 40);
ZARVO_AT(NewPara32, reserved44, 44);
ZARVO_AT(NewPara32, modelPaths, 48);
static_assert(sizeof(NewPara32) == 80);

ZARVO_AT(StartPara32, coreType, 0);
ZARVO_AT(StartPara32, reserved4, 4);
ZARVO_AT(StartPara32, refText, 8);
ZARVO_AT(StartPara32, reserved12, 12);
ZARVO_AT(StartPara32, answerList, 44);
ZARVO_AT(StartPara32, reserved56, 56);
ZARVO_AT(StartPara32, reserved68, 68);
ZARVO_AT(StartPara32, reserved80, 80);
ZARVO_AT(StartPara32, reserved84, 84);
ZARVO_AT(StartPara32, reserved88, 88);
ZARVO_AT(StartPara32, reserved96, 96);
ZARVO_AT(StartPara32, rateScale, 104);
ZARVO_AT(StartPara32, reserved108, 108);
ZARVO_AT(StartPara32, reserved112, 112);
ZARVO_AT(StartPara32, reserved116, 116);
ZARVO_AT(StartPara32, reserved120, 120);
ZARVO_AT(StartPara32, reserved124, 124);
ZARVO_AT(StartPara32, reserved128, 128);
ZARVO_AT(StartPara32, reserved140, 140);
ZARVO_AT(StartPara32, reserved144, 144);
ZARVO_AT(StartPara32, audioType, 148);
ZARVO_AT(StartPara32, sampleRate, 152);
ZARVO_AT(StartPara32, channel, 156);
ZARVO_AT(StartPara32, sampleBytes, 160);
// The fields end at 164; the double at 96 aligns the whole record to 8 bytes, so its size is 168.
static_assert(offsetof(StartPara32, sampleBytes) + sizeof(int32_t) == 164);
static_assert(sizeof(StartPara32) == 168 && alignof(StartPara32) == 8);
#undef ZARVO_AT

}  // namespace zarvo_layout
