// The time stamps at fixed moments: the local ones in the fixed zone that ctest gives this program
// (one hour east of UTC, no daylight saving), the UTC one anywhere.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/timeFormat.h"

namespace {
base::SysTime at(long long ms) { return base::SysTime(std::chrono::milliseconds(ms)); }
}  // namespace

TEST(TimeFormat, LocalStampsAtFixedMoments) {
    const char* zone = std::getenv("TZ");
    ASSERT_EQ(std::string(zone ? zone : ""), "CET-1") << "the expected stamps are those of the zone ctest sets";
    struct Case {
        long long ms;  // since 1970-01-01 UTC
        const char *log, *record, *entry, *clientEntry;
        int day;
    } cases[] = {
        // Every field short enough to need its padding, or to show that it has none.
        {1772697903042, "2026/03/05 09:05:03", "2026 03-05 09:05:03.042", "03-05 09:05:03.042", "3-5 09:05:03.042", 64},
        // Still 30 December in UTC: the local calendar decides, and a leap year's last day is 366.
        {1735601400007, "2024/12/31 00:30:00", "2024 12-31 00:30:00.007", "12-31 00:30:00.007", "12-31 00:30:00.007", 366},
        {1767222000000, "2026/01/01 00:00:00", "2026 01-01 00:00:00.000", "01-01 00:00:00.000", "1-1 00:00:00.000", 1},
        {1797375599999, "2026/12/15 23:59:59", "2026 12-15 23:59:59.999", "12-15 23:59:59.999", "12-15 23:59:59.999", 349},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ms);
        EXPECT_EQ(base::logStamp(at(c.ms)), c.log);
        EXPECT_EQ(base::recordStamp(at(c.ms)), c.record);
        EXPECT_EQ(base::entryStamp(at(c.ms)), c.entry);
        EXPECT_EQ(base::clientEntryStamp(at(c.ms)), c.clientEntry);
        EXPECT_EQ(base::dayOfYear(at(c.ms)), c.day);
    }
}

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
