#pragma once
// Reading the speech library's result text and writing the "speechDataReport" text.
#include <cstdint>
#include <string>

#include "audioTestRequest.h"

namespace voicecheck {

inline constexpr int32_t kNoScore = -11;

struct ParsedResult {
    int32_t score = kNoScore;
    std::string answer;
};

// Score: integer part of "overall" in "result" (kNoScore when missing or no JSON). Answer, for
// choice evaluations only: the "char" of the last element of "details" that has one.
ParsedResult ParseResult(const char* text, bool choice);

// The report: context, score, activityType and answer, printed in the JSON library's formatted style.
std::string BuildReport(const AudioTestRequest& request, int32_t score);

}  // namespace voicecheck
