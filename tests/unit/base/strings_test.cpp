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
    };
    for (auto& c : cases) EXPECT_EQ(base::quote(c.in), c.out) << c.in;
}

TEST(Strings, CatAndJoin) {
    EXPECT_EQ(base::cat("reborn--", "", 12, 'x'), "reborn--12x");
    EXPECT_EQ(base::join("notifyQomoNetCheckError code:", 2), "notifyQomoNetCheckError code: 2");
}
