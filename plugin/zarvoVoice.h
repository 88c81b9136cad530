#pragma once
// Our declaration of the speech library's interface: the functions of namespace ZarvoVoice and the
// two parameter records, with the fields we set named and the rest at the values the library's own
// definition gives them. The records are laid out for the library's 32-bit build (its containers are
// the standard ones of that build); the offsets are checked where that build's compiler compiles us.
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#ifndef ZARVO_VOICE_API
#define ZARVO_VOICE_API
#endif

namespace ZarvoVoice {

// The two records' fields, in the library's order, written once for the real records below and
// for the layout check (zarvoLayout.h), which lays the same fields out with the sizes of the
// library's 32-bit build: TEXT a text pointer, MAP the hash map, LIST a list.
#define ZARVO_NEWPARA_FIELDS(TEXT, MAP)  \
    TEXT appKey = "";                    \
    TEXT secretKey = "";                 \
    TEXT serverUrl = "";                 \
    uint8_t cloud = 0;                   \
    uint8_t reserved13 = 1;              \
    uint8_t reserved14 = 0;              \
    int32_t reserved16 = 20;             \
    int32_t reserved20 = 20;             \
    TEXT reserved24 = "";                \
    int32_t reserved28 = 1;              \
    TEXT logPath = "";                   \
    int32_t reserved36 = 4;              \
    int32_t reserved40 = 10;             \
    int32_t reserved44 = 60;             \
    MAP modelPaths; /* keys compare as pointers */

#define ZARVO_STARTPARA_FIELDS(TEXT, MAP, LIST) \
    int32_t coreType = -1;                      \
    TEXT reserved4 = "";                        \
    TEXT refText = "";                          \
    MAP reserved12;                             \
    LIST answerList;                            \
    LIST reserved56;                            \
    LIST reserved68;                            \
    int32_t reserved80 = 0;                     \
    int32_t reserved84 = 100;                   \
    int32_t reserved88 = 0;                     \
    double reserved96 = 1.0;                    \
    float rateScale = 1.0f;                     \
    int32_t reserved108 = 0;                    \
    int32_t reserved112 = 0;                    \
    int32_t reserved116 = 0;                    \
    TEXT reserved120 = "";                      \
    int32_t reserved124 = 0;                    \
    LIST reserved128;                           \
    TEXT reserved140 = "";                      \
    TEXT reserved144 = "";                      \
    TEXT audioType = "wav";                     \
    int32_t sampleRate = 16000;                 \
    int32_t channel = 1;                        \
    int32_t sampleBytes = 2;

using TextMap = std::unordered_map<const char*, const char*>;
using TextList = std::vector<const char*>;

struct _SDKNEWPARA {
    ZARVO_NEWPARA_FIELDS(const char*, TextMap)
};

struct _SDKSTARTPARA {
    ZARVO_STARTPARA_FIELDS(const char*, TextMap, TextList)
};

// Where the library's own compiler builds us, the real records are checked too.
#if defined(_MSC_VER) && defined(_M_IX86)
static_assert(offsetof(_SDKNEWPARA, cloud) == 12);
static_assert(offsetof(_SDKNEWPARA, logPath) == 32);
static_assert(offsetof(_SDKNEWPARA, modelPaths) == 48);
static_assert(sizeof(_SDKNEWPARA) == 80);
static_assert(offsetof(_SDKSTARTPARA, refText) == 8);
static_assert(offsetof(_SDKSTARTPARA, answerList) == 44);
static_assert(offsetof(_SDKSTARTPARA, reserved96) == 96);
static_assert(offsetof(_SDKSTARTPARA, rateScale) == 104);
static_assert(offsetof(_SDKSTARTPARA, audioType) == 148);
static_assert(offsetof(_SDKSTARTPARA, sampleBytes) == 160);
static_assert(offsetof(_SDKSTARTPARA, sampleBytes) + sizeof(int32_t) == 164);
#endif

// Called once per registration, on a thread of the library, with the evaluation's result text.
typedef void (*SpeechCallback)(void* context, const char* data, int32_t length);

ZARVO_VOICE_API int32_t session_new(_SDKNEWPARA* para);
ZARVO_VOICE_API int32_t session_set_notify(int32_t session, void* context, SpeechCallback callback);
ZARVO_VOICE_API int32_t session_start(int32_t session, _SDKSTARTPARA* para);
ZARVO_VOICE_API int32_t start_record();
ZARVO_VOICE_API int32_t stop_record_eval(int32_t session, const char* path);
ZARVO_VOICE_API int32_t session_feed(int32_t session, const char* data, int32_t length);
ZARVO_VOICE_API int32_t session_feed_end(int32_t session);
ZARVO_VOICE_API int32_t session_delete(int32_t session);
ZARVO_VOICE_API void get_error_str(char* buffer, int32_t size);

}  // namespace ZarvoVoice
