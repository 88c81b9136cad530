// The UTC stamp of documents that tools read, at fixed moments (a leap day, the epoch).
#include <gtest/gtest.h>

#include "base/timeFormat.h"

TEST(TimeFormat, UtcStampIsRfc3339WithMilliseconds) {
    struct Case {
        long long ms;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {951782400999, "2000-02-29T00:00:00.999Z"},
        {1797318303042, "2026-12-15T07:05:03.042Z"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(base::utcStamp(base::SysTime(std::chrono::milliseconds(c.ms))), c.text) << c.ms;
}
