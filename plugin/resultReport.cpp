/*
 * Reads score and answer from the library's result JSON and writes the report sent for a request.
 * ParseResult starts from kNoScore and an empty answer, so text that cannot be parsed yields just
 * these defaults; BuildReport takes the answer from the request, where it must already be stored.
 */
#include "resultReport.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <cstring>
#include <memory>

namespace voicecheck {

namespace {

struct JsonDeleter {
    void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using Json = std::unique_ptr<cJSON, JsonDeleter>;

// Array elements have no name, hence the null test. Case matters here, unlike in the lookup of
// request parameters.
bool named(const cJSON* item, const char* name) { return item->string && std::strcmp(item->string, name) == 0; }

// Cuts off the fraction, so 88.9 gives 88. Values outside the int32_t range are clamped first,
// because converting them would be undefined; true gives 1 and anything else that is no number
// gives 0.
int32_t integerValue(const cJSON* item) {
    if (cJSON_IsTrue(item)) return 1;
    if (!cJSON_IsNumber(item)) return 0;
    double d = std::trunc(item->valuedouble);
    if (std::isnan(d)) return 0;
    if (d >= 2147483647.0) return INT32_MAX;
    if (d <= -2147483648.0) return INT32_MIN;
    return int32_t(d);
}

}  // namespace

// With overall 87.6 and details whose "char" values are "A" and "B", a choice yields score 87 and
// answer "B"; a reading leaves the answer empty.
ParsedResult ParseResult(const char* text, bool choice) {
    ParsedResult out;
    Json root(cJSON_Parse(text));
    if (!root) return out;
    for (const cJSON* member = root->child; member; member = member->next) {
        if (!named(member, "result")) continue;
        for (const cJSON* field = member->child; field; field = field->next) {
            if (named(field, "overall")) {
                out.score = integerValue(field);
                // A zero score ends the parse, so details that come after "overall" are not read
                // and the answer stays as it is.
                if (out.score == 0) return out;
            } else if (named(field, "details") && choice) {
                for (const cJSON* element = field->child; element; element = element->next) {
                    for (const cJSON* m = element->child; m; m = m->next) {
                        if (!named(m, "char")) continue;
                        // A "char" that is no text recognises nothing.
                        if (cJSON_IsString(m)) out.answer = m->valuestring;
                        // Only the first "char" of an element counts; if it is no text, the answer
                        // from an earlier element stays.
                        break;
                    }
                }
            }
        }
    }
    return out;
}

std::string BuildReport(const AudioTestRequest& request, int32_t score) {
    Json report(cJSON_CreateObject());
    cJSON_AddStringToObject(report.get(), "context", request.context.c_str());
    // A double holds each int32_t exactly, so -11 is printed as -11.
    cJSON_AddNumberToObject(report.get(), "score", double(score));
    cJSON_AddStringToObject(report.get(), "activityType", request.activityType.c_str());
    cJSON_AddStringToObject(report.get(), "answer", request.answer.c_str());
    char* printed = cJSON_Print(report.get());
    std::string text = printed ? printed : "";
    cJSON_free(printed);
    return text;
}

}  // namespace voicecheck
