// The parameters of "StartRecord" as the client hands them to the plug-in.
#include <cstdint>
#include <string>

#include "fuzzSupport.h"
#include "requestParams.h"

// Treats the input bytes as the parameter text: a refusal must still yield a non-empty reply, and
// an accepted request must name one of two engines and carry stems exactly when its type is
// kChoice.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string params(reinterpret_cast<const char*>(data), size);
    voicecheck::AudioTestRequest request;
    if (const char* failure = voicecheck::ReadStartRecord(params, request)) {
        FUZZ_CHECK(!voicecheck::BuildReply(failure).empty());
        return 0;
    }
    FUZZ_CHECK(request.engine == voicecheck::kOnline || request.engine == voicecheck::kOffline);
    if (request.evalType == voicecheck::kChoice) FUZZ_CHECK(!request.stems.empty());
    else FUZZ_CHECK(request.stems.empty());
    return 0;
}
