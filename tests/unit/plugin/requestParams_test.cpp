/*
 * Checks how the JSON texts of start and stop requests become an AudioTestRequest, and how a reply
 * text is built. The readers return nullptr when they accept a request and otherwise a reason
 * text, so each table row gives either a reason or the expected fields; after a rejection the
 * fields are not looked at. A start request fills in what to evaluate and how, while a stop
 * request decides whether the recording is saved and under which path.
 */
#include <gtest/gtest.h>

#include "requestParams.h"
#include "voiceTexts.h"

namespace voicecheck {
namespace {

// A StartRecord text with one member replaced or removed (value nullptr).
std::string startParams(const char* name = nullptr, const char* value = nullptr) {
    struct Member {
        const char* name;
        const char* value;
    } members[] = {{"context", R"("c1")"},       {"activityType", R"("act")"},        {"audioEvalType", R"("engSent")"},
                   {"audioTestType", R"("MerrowOnline")"}, {"stems", R"(["hello world"])"}};
    std::string out = "{";
    bool replaced = false;
    for (auto& m : members) {
        const char* v = m.value;
        if (name && std::string(name) == m.name) {
            replaced = true;
            if (!value) continue;
            v = value;
        }
        // More than the opening brace means a member was already written, so removing the first
        // one, context, leaves no stray comma.
        if (out.size() > 1) out += ",";
        out += std::string("\"") + m.name + "\":" + v;
    }
    if (name && !replaced && value) out += std::string(",\"") + name + "\":" + value;
    return out + "}";
}

// A rejected row needs just its first three values, as the test returns before it reads the
// others.
struct StartCase {
    const char* name;
    std::string params;
    const char* reason;  // nullptr: accepted
    int32_t engine = kOnline;
    int32_t evalType = kReading;
    const char* refText = "";
    std::vector<std::string> stems = {};
    // The scale expected when the request gives no number for it.
    float rateScale = 1.5f;
};

class ReadStartRecordTest : public testing::TestWithParam<StartCase> {};

TEST_P(ReadStartRecordTest, ReadsInTableOrder) {
    const StartCase& c = GetParam();
    AudioTestRequest r;
    const char* reason = ReadStartRecord(c.params, r);
    if (c.reason) {
        // Stops here if the request was wrongly accepted, before the reason is compared as text.
        ASSERT_NE(reason, nullptr);
        EXPECT_STREQ(reason, c.reason);
        return;
    }
    ASSERT_EQ(reason, nullptr);
    EXPECT_EQ(r.context, "c1");
    EXPECT_EQ(r.activityType, "act");
    EXPECT_EQ(r.engine, c.engine);
    EXPECT_EQ(r.evalType, c.evalType);
    EXPECT_EQ(r.refText, c.refText);
    EXPECT_EQ(r.stems, c.stems);
    EXPECT_FLOAT_EQ(r.rateScale, c.rateScale);
    // Saving is settled by the stop request, so a start leaves it off.
    EXPECT_FALSE(r.isSaveFile);
}

// Member names match in any case and the first match wins: "CONTEXT":"c1" beats a later
// "context":"second". Values must match exactly, so "merrowonline" selects the offline engine and
// "engcldpcha" a reading. A reading moves its first stem to refText and leaves stems empty; a
// choice keeps all stems in order, with an empty text for the 3 in ["a",3,"b"] so that the
// positions hold. Stems given as an object count by their values. A rateScale sent as text is
// ignored and 1.5 stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadStartRecordTest,
    testing::Values(
        StartCase{"Plain", startParams(), nullptr, kOnline, kReading, "hello world", {}, 1.5f},
        StartCase{"NoJson", "{context", texts::kParseError},
        StartCase{"Empty", "{}", texts::kContextError},
        StartCase{"ContextNotText", startParams("context", "5"), texts::kContextError},
        StartCase{"ContextAnyCase",
                  R"({"CONTEXT":"c1","context":"second","activityType":"act","audioEvalType":"x","audioTestType":"MerrowOnline","stems":["a"]})",
                  nullptr, kOnline, kReading, "a", {}, 1.5f},
        StartCase{"NoActivityType", startParams("activityType", nullptr), texts::kActivityTypeError},
        StartCase{"EvalTypeNotText", startParams("audioEvalType", "1"), texts::kAudioEvalTypeError},
        StartCase{"TestTypeMissing", startParams("audioTestType", nullptr), texts::kAudioTestTypeError},
        StartCase{"OfflineOtherCase", startParams("audioTestType", R"("merrowonline")"), nullptr, kOffline, kReading,
                  "hello world", {}, 1.5f},
        StartCase{"OfflineAnyText", startParams("audioTestType", R"("Local")"), nullptr, kOffline, kReading,
                  "hello world", {}, 1.5f},
        StartCase{"StemsEmpty", startParams("stems", "[]"), texts::kStemsError},
        StartCase{"StemsMissing", startParams("stems", nullptr), texts::kStemsError},
        StartCase{"StemsText", startParams("stems", R"("abc")"), texts::kStemsError},
        StartCase{"StemsObject", startParams("stems", R"({"k":"v"})"), nullptr, kOnline, kReading, "v", {}, 1.5f},
        StartCase{"ReadingTakesFirst", startParams("stems", R"(["a","b"])"), nullptr, kOnline, kReading, "a", {}, 1.5f},
        StartCase{"ChoiceKeepsOrder",
                  R"({"context":"c1","activityType":"act","audioEvalType":"engCldPcha","audioTestType":"x","stems":["c","a","b"]})",
                  nullptr, kOffline, kChoice, "", {"c", "a", "b"}, 1.5f},
        StartCase{"ChoiceOtherCaseIsReading", startParams("audioEvalType", R"("engcldpcha")"), nullptr, kOnline,
                  kReading, "hello world", {}, 1.5f},
        StartCase{"ChoiceNonTextStem",
                  R"({"context":"c1","activityType":"act","audioEvalType":"engCldPcha","audioTestType":"MerrowOnline","stems":["a",3,"b"]})",
                  nullptr, kOnline, kChoice, "", {"a", "", "b"}, 1.5f},
        StartCase{"RateScaleNumber", startParams("rateScale", "2"), nullptr, kOnline, kReading, "hello world", {}, 2.0f},
        StartCase{"RateScaleText", startParams("rateScale", R"("2")"), nullptr, kOnline, kReading, "hello world", {}, 1.5f}),
    [](const testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

struct StopCase {
    const char* name;
    const char* params;
    const char* reason;
    bool isSaveFile = false;
};

class ReadStopRecordTest : public testing::TestWithParam<StopCase> {};

TEST_P(ReadStopRecordTest, ReadsContextAndSaving) {
    const StopCase& c = GetParam();
    AudioTestRequest r;
    const char* reason = ReadStopRecord(c.params, r, "/data/stuAudios/");
    if (c.reason) {
        ASSERT_NE(reason, nullptr);
        EXPECT_STREQ(reason, c.reason);
        return;
    }
    ASSERT_EQ(reason, nullptr);
    EXPECT_EQ(r.isSaveFile, c.isSaveFile);
    // The path is filled in even when nothing is to be saved, so isSaveFile has to be looked at
    // before wavPath is used.
    EXPECT_EQ(r.wavPath, "/data/stuAudios/" + r.context + ".wav");
}

// The context becomes a file name, so a slash, backslash or colon in it, or a context of just "."
// or "..", turns saving off while the request is still accepted; "a..b" is an ordinary name and
// saves. The flag must be a text, and only "true" in lower case saves. A JSON boolean or a missing
// flag is rejected with the context reason.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadStopRecordTest,
    testing::Values(StopCase{"Save", R"({"context":"c1-l2","isSaveFile":"true"})", nullptr, true},
                    StopCase{"NoSave", R"({"context":"c1","isSaveFile":"false"})", nullptr, false},
                    StopCase{"SaveOtherCase", R"({"context":"c1","ISSAVEFILE":"True"})", nullptr, false},
                    StopCase{"NoJson", "]", texts::kParseError},
                    StopCase{"NoContext", R"({"isSaveFile":"true"})", texts::kContextError},
                    StopCase{"BooleanSaveFlag", R"({"context":"c1","isSaveFile":true})", texts::kContextError},
                    StopCase{"MissingSaveFlag", R"({"context":"c1"})", texts::kContextError},
                    StopCase{"Slash", R"({"context":"../x","isSaveFile":"true"})", nullptr, false},
                    StopCase{"Backslash", R"({"context":"a\\b","isSaveFile":"true"})", nullptr, false},
                    StopCase{"Colon", R"({"context":"C:x","isSaveFile":"true"})", nullptr, false},
                    StopCase{"Dot", R"({"context":".","isSaveFile":"true"})", nullptr, false},
                    StopCase{"DotDot", R"({"context":"..","isSaveFile":"true"})", nullptr, false},
                    StopCase{"DotsInName", R"({"context":"a..b","isSaveFile":"true"})", nullptr, true}),
    [](const testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// With an empty folder the request is still accepted, but its "true" has no effect, since there is
// nowhere to write.
TEST(ReadStopRecordTest, NoRecordingsFolderNeverSaves) {
    AudioTestRequest r;
    ASSERT_EQ(ReadStopRecord(R"({"context":"c1","isSaveFile":"true"})", r, ""), nullptr);
    EXPECT_FALSE(r.isSaveFile);
}

TEST(BuildReplyTest, CompactGbk) {
    // {"调用结果ret:":"开始录音"}
    EXPECT_EQ(BuildReply(texts::kRecordStarted),
              "{\"\xb5\xf7\xd3\xc3\xbd\xe1\xb9\xfb" "ret:\":\"\xbf\xaa\xca\xbc\xc2\xbc\xd2\xf4\"}");
}

}  // namespace
}  // namespace voicecheck
