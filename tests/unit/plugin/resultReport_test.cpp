/*
 * Checks both ends of a result's way: ParseResult takes a score and an answer out of the speech
 * library's JSON, and BuildReport prints the request's fields with a score as the JSON sent back.
 * Parsing does not fail on bad input but yields the score -11 and an empty answer.
 */
#include <gtest/gtest.h>

#include "resultReport.h"

namespace voicecheck {
namespace {

struct ParseCase {
    const char* name;
    const char* text;
    // Tells whether details are searched for an answer; a reading leaves it empty.
    bool choice;
    int32_t score;
    const char* answer;
};

class ParseResultTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseResultTest, ReadsScoreAndAnswer) {
    const ParseCase& c = GetParam();
    ParsedResult r = ParseResult(c.text, c.choice);
    EXPECT_EQ(r.score, c.score);
    EXPECT_EQ(r.answer, c.answer);
}

// Scores are cut toward zero, 85.9 to 85 and -3.7 to -3, and 1e20 is held at the int32 maximum.
// Across details the last "char" text wins, but within one element the first does. Reading follows
// the order of the text and ends at a score of 0, so details count only if they come before it.
// Names must match in case, unlike those in requests.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseResultTest,
    testing::Values(
        ParseCase{"Fraction", R"({"result":{"overall":85.9}})", false, 85, ""},
        ParseCase{"NegativeTowardZero", R"({"result":{"overall":-3.7}})", false, -3, ""},
        ParseCase{"LeadingBlanks", " \n\t{\"result\":{\"overall\":70}}", false, 70, ""},
        ParseCase{"ChoiceLastCharWins",
                  R"({"result":{"details":[{"char":"A"},{"x":1},{"char":"B"}],"overall":90}})", true, 90, "B"},
        ParseCase{"FirstCharOfElementCounts", R"({"result":{"details":[{"char":"A","char":"C"}],"overall":60}})",
                  true, 60, "A"},
        ParseCase{"ZeroStopsBeforeDetails", R"({"result":{"overall":0,"details":[{"char":"A"}]}})", true, 0, ""},
        ParseCase{"DetailsBeforeZero", R"({"result":{"details":[{"char":"A"}],"overall":0}})", true, 0, "A"},
        ParseCase{"ReadingIgnoresDetails", R"({"result":{"details":[{"char":"A"}],"overall":77}})", false, 77, ""},
        ParseCase{"ResultOtherCase", R"({"Result":{"overall":85}})", false, -11, ""},
        ParseCase{"OverallOtherCase", R"({"result":{"Overall":85}})", false, -11, ""},
        ParseCase{"NoJson", "not json", false, -11, ""},
        ParseCase{"Empty", "", false, -11, ""},
        ParseCase{"TrueCountsOne", R"({"result":{"overall":true}})", false, 1, ""},
        ParseCase{"TextCountsZero", R"({"result":{"overall":"85"}})", false, 0, ""},
        ParseCase{"ArrayElementsHaveNoName", R"([{"result":{"overall":85}}])", false, -11, ""},
        ParseCase{"CharNotText", R"({"result":{"details":[{"char":"A"},{"char":5}],"overall":50}})", true, 50, "A"},
        ParseCase{"Huge", R"({"result":{"overall":1e20}})", false, 2147483647, ""}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(BuildReportTest, PrintsFormattedWithTabsAndEscapes) {
    AudioTestRequest r;
    r.context = "c1-l2";
    r.activityType = "read";
    EXPECT_EQ(BuildReport(r, 85), "{\n\t\"context\":\t\"c1-l2\",\n\t\"score\":\t85,\n\t\"activityType\":\t\"read\",\n"
                                  "\t\"answer\":\t\"\"\n}");
    // The -11 of an unreadable result is printed like any other score.
    EXPECT_EQ(BuildReport(r, -11), "{\n\t\"context\":\t\"c1-l2\",\n\t\"score\":\t-11,\n\t\"activityType\":\t\"read\",\n"
                                   "\t\"answer\":\t\"\"\n}");

    r.context = "a\"b\\c";
    r.activityType = std::string("\b\f\n\r\t\x01\x1f", 7);
    r.answer = "\xbf\xaa\xca\xbc";  // GBK bytes pass unchanged
    EXPECT_EQ(BuildReport(r, 0),
              "{\n\t\"context\":\t\"a\\\"b\\\\c\",\n\t\"score\":\t0,\n"
              "\t\"activityType\":\t\"\\b\\f\\n\\r\\t\\u0001\\u001f\",\n\t\"answer\":\t\"\xbf\xaa\xca\xbc\"\n}");
}

}  // namespace
}  // namespace voicecheck
