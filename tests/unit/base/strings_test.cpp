#include <gtest/gtest.h>

#include "base/strings.h"

TEST(Strings, QuoteEscapesLikeTheLogExpects) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {R"(C:\halden\setting.ini)", R"("C:\\halden\\setting.ini")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"a\tb\nc", R"("a\tb\nc")"},
        {"\x01", R"("\x01")"},
        {"设置.ini", "\"设置.ini\""},
        {"\xff", R"("\xff")"},
        {"a\u00a0b", R"("a\u00a0b")"},       // no-break space
        {"set\u3000ting", R"("set\u3000ting")"}, // ideographic space
        {"\u200bx\u2028", R"("\u200bx\u2028")"},
        {"\ufeff[s]", R"("\ufeff[s]")"},      // byte-order mark
        {"\u00adsoft", R"("\u00adsoft")"},
        {"\ue000", R"("\ue000")"},            // private use
        {"\U000e0041", R"("\U000e0041")"},    // tag character
        {"\u0085", R"("\u0085")"},
        {"caf\u00e9 \u00b7 \U0001f600", "\"caf\u00e9 \u00b7 \U0001f600\""},
    };
    for (auto& c : cases) EXPECT_EQ(base::quote(c.in), c.out) << c.in;
}

TEST(Strings, CatAndJoin) {
    EXPECT_EQ(base::cat("reborn--", "", 12, 'x'), "reborn--12x");
    EXPECT_EQ(base::join("notifyQomoNetCheckError code:", 2), "notifyQomoNetCheckError code: 2");
}

TEST(Strings, TrimTakesEveryUnicodeWhiteSpaceButNotTheByteOrderMark) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {" \t student \r\n", "student"},
        {"student\u3000", "student"},
        {"\u00a0student\u00a0", "student"},
        {"\u2003student\u2009\u202f\u205f\u0085\u1680", "student"},
        {"stu dent\u3000 ", "stu dent"},
        {"\ufeffstudent", "\ufeffstudent"},
        {"\u3000\u3000", ""},
        {"\u5b66\u751f", "\u5b66\u751f"},
        // A byte that is no UTF-8 is kept, and the bytes before it are not taken for white space.
        {"\xe3\x80", "\xe3\x80"},
        {"x\xa0", "x\xa0"},
    };
    for (auto& c : cases) EXPECT_EQ(base::trim(c.in), c.out) << base::quote(c.in);
}

// Values from outside in a log line: a line break cannot start a forged line, and a long value is
// cut at a character's start with its whole length told.
TEST(Strings, LoggableEscapesAndCuts) {
    struct Case {
        std::string in;
        size_t max;
        std::string out;
    } cases[] = {
        {"k1-c2", 256, "k1-c2"},
        {"a.mp4\r\n2026/01/01 00:00:00 forged", 256, R"(a.mp4\r\n2026/01/01 00:00:00 forged)"},
        {std::string(300, 'x'), 256, std::string(256, 'x') + "... (300 bytes)"},
        {"ab设置", 4, "ab... (8 bytes)"},  // the cut falls inside a character: it goes whole
        {"ab设置", 5, "ab设... (8 bytes)"},
        {"", 256, ""},
    };
    for (auto& c : cases) EXPECT_EQ(base::loggable(c.in, c.max), c.out) << base::quote(c.in);
}
