// The speech library's result text through ParseResult, and the report built from what it found.
// The first byte chooses the kind of evaluation; the rest is the result text.
#include <cjson/cJSON.h>

#include <cstdint>
#include <string>

#include "fuzzSupport.h"
#include "resultReport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    bool choice = data[0] & 1;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    voicecheck::ParsedResult parsed = voicecheck::ParseResult(text.c_str(), choice);
    if (!choice) FUZZ_CHECK(parsed.answer.empty());

    voicecheck::AudioTestRequest request;
    request.context = "ctx-1";
    request.activityType = "reading";
    request.answer = parsed.answer;
    std::string report = voicecheck::BuildReport(request, parsed.score);

    // The client reads the report back: it must give the same values.
    cJSON* back = cJSON_Parse(report.c_str());
    FUZZ_CHECK(back != nullptr);
    const cJSON* score = cJSON_GetObjectItemCaseSensitive(back, "score");
    const cJSON* answer = cJSON_GetObjectItemCaseSensitive(back, "answer");
    FUZZ_CHECK(cJSON_IsNumber(score) && score->valuedouble == double(parsed.score));
    FUZZ_CHECK(cJSON_IsString(answer) && parsed.answer == answer->valuestring);
    cJSON_Delete(back);
    return 0;
}
