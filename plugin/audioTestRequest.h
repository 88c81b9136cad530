#pragma once
// One StartRecord or StopRecord request, or the stop of an interrupted recording.
// Requests cross threads as raw pointers and belong to whoever holds them.
#include <cstdint>
#include <string>
#include <vector>

namespace voicecheck {

enum Engine : int32_t { kOnline = 0, kOffline = 1 };
enum EvalType : int32_t { kReading = 0, kChoice = 1 };

struct AudioTestRequest {
    std::string context;
    std::string activityType;
    int32_t engine = kOnline;
    int32_t evalType = kReading;
    std::string refText;
    std::vector<std::string> stems;
    const uint8_t* audioData = nullptr;
    int32_t audioSize = 0;
    std::string answer;
    std::string wavPath;
    bool isSaveFile = false;
    float rateScale = 1.0f;
};

}  // namespace voicecheck
