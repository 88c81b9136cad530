#pragma once
// Reading the JSON parameters of "StartRecord" and "StopRecord" into a request.
#include <string>

#include "audioTestRequest.h"

namespace voicecheck {

// Each returns nullptr when the parameters were read, else the (GBK) reason of the failure.
const char* ReadStartRecord(const std::string& params, AudioTestRequest& request);
// recordingsFolder ends with its separator; empty when recordings cannot be saved.
const char* ReadStopRecord(const std::string& params, AudioTestRequest& request, const std::string& recordingsFolder);

// The compact reply text {"调用结果ret:":"<result>"} for the given (GBK) result.
std::string BuildReply(const char* result);

}  // namespace voicecheck
