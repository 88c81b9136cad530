// The parameters of "StopRecord": the recording's file name comes from the client.
#include <cstdint>
#include <string>

#include "fuzzSupport.h"
#include "requestParams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string params(reinterpret_cast<const char*>(data), size);
    const std::string folder = "C:\\data\\skivclient\\skivroom\\stuAudios\\";
    voicecheck::AudioTestRequest request;
    if (voicecheck::ReadStopRecord(params, request, folder)) return 0;
    FUZZ_CHECK(request.wavPath == folder + request.context + ".wav");
    if (request.isSaveFile) {
        // A file that is saved lies in the recordings folder itself.
        std::string name = request.wavPath.substr(folder.size());
        FUZZ_CHECK(name.find_first_of("\\/:") == std::string::npos);
        FUZZ_CHECK(request.context != "." && request.context != "..");
    }
    voicecheck::AudioTestRequest unsaved;
    if (!voicecheck::ReadStopRecord(params, unsaved, "")) FUZZ_CHECK(!unsaved.isSaveFile);
    return 0;
}
