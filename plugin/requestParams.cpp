/*
 * Turns the JSON parameters of a command into request fields and builds the JSON reply. Both
 * readers check members in a fixed order and stop at the first one that fails, returning its
 * reason; fields read before that keep their new values. The parsed tree is freed on each return,
 * so texts are copied into the request.
 */
#include "requestParams.h"

#include <cjson/cJSON.h>

#include <memory>

#include "recordings.h"
#include "voiceTexts.h"

namespace voicecheck {

namespace {

struct JsonDeleter {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// Member lookup ignores the case of ASCII letters; the first match in document order counts.
const cJSON* member(const cJSON* root, const char* name) { return cJSON_GetObjectItem(root, name); }

bool readString(const cJSON* root, const char* name, std::string& out) {
    const cJSON* item = member(root, name);
    // A missing member and one of another type both fail here, and out keeps its old value.
    if (!cJSON_IsString(item)) return false;
    out = item->valuestring;
    return true;
}

// An element that is no text contributes an empty text, so later stems keep their positions.
std::string stringValue(const cJSON* item) { return cJSON_IsString(item) ? item->valuestring : ""; }

}  // namespace

const char* ReadStartRecord(const std::string& params, AudioTestRequest& request) {
    Json root(cJSON_Parse(params.c_str()));
    if (!root) return texts::kParseError;
    if (!readString(root.get(), "context", request.context)) return texts::kContextError;
    if (!readString(root.get(), "activityType", request.activityType)) return texts::kActivityTypeError;
    std::string value;
    if (!readString(root.get(), "audioEvalType", value)) return texts::kAudioEvalTypeError;
    // Any other text counts as reading and is not reported as an error; the engine below falls
    // back to offline in the same way.
    request.evalType = value == "engCldPcha" ? kChoice : kReading;
    if (!readString(root.get(), "audioTestType", value)) return texts::kAudioTestTypeError;
    request.engine = value == "MerrowOnline" ? kOnline : kOffline;
    const cJSON* stems = member(root.get(), "stems");
    // An empty list has no child and fails here, as does a plain text in place of the list.
    if (!stems || !stems->child) return texts::kStemsError;
    // For ["cat","dog"] a choice keeps both as stems, while reading takes only "cat" as its
    // reference text.
    if (request.evalType == kChoice) {
        for (const cJSON* e = stems->child; e; e = e->next) request.stems.push_back(stringValue(e));
    } else {
        request.refText = stringValue(stems->child);
    }
    const cJSON* rate = member(root.get(), "rateScale");
    // Without a number the rate is 1.5, not the 1.0 that a new request starts with.
    request.rateScale = cJSON_IsNumber(rate) ? float(rate->valuedouble) : 1.5f;
    return nullptr;
}

const char* ReadStopRecord(const std::string& params, AudioTestRequest& request, const std::string& recordingsFolder) {
    Json root(cJSON_Parse(params.c_str()));
    if (!root) return texts::kParseError;
    if (!readString(root.get(), "context", request.context)) return texts::kContextError;
    // Built even when nothing will be saved; the worker uses it only if isSaveFile is set.
    request.wavPath = recordingsFolder + request.context + ".wav";
    std::string save;
    // The value must be the text "true" to save: a JSON boolean is no string and fails here, and
    // any other text means not saving.
    if (!readString(root.get(), "isSaveFile", save)) return texts::kContextError;
    // A context that is no plain file name, or no folder to save in, never writes a file.
    request.isSaveFile = save == "true" && IsPlainFileName(request.context) && !recordingsFolder.empty();
    return nullptr;
}

std::string BuildReply(const char* result) {
    Json reply(cJSON_CreateObject());
    cJSON_AddStringToObject(reply.get(), texts::kReplyKey, result);
    char* printed = cJSON_PrintUnformatted(reply.get());
    // The printed text is the library's own memory, so it is copied before it is freed; if
    // printing failed, the reply is empty.
    std::string text = printed ? printed : "";
    cJSON_free(printed);
    return text;
}

}  // namespace voicecheck
