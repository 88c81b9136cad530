// The parts of a file's answer that the socket tests of the material routes cannot reach easily:
// HTTP dates at their edges, Range values with extreme numbers, an empty file.
#include <gtest/gtest.h>

#include <limits>

#include "net/byteRanges.h"

using net::ByteRange;
using net::RangeSet;

// Each row is formatted and parsed back. The rows include a second before the epoch, which must
// stay negative, and the leap day of 2000, a century year that has one.
TEST(ByteRanges, HttpDatesBothWays) {
    struct Row {
        int64_t seconds;
        const char* text;
    } rows[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"},
        {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(net::httpDate(r.seconds), r.text);
        EXPECT_EQ(net::parseHttpDate(r.text), r.seconds);
    }
    // The two older date forms that HTTP still accepts. The two-digit year 94 is read as 1994, and
    // the second form pads a one-digit day with a space.
    EXPECT_EQ(net::parseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), 784111777);
    EXPECT_EQ(net::parseHttpDate("Sun Nov  6 08:49:37 1994"), 784111777);
    // Ten days later, 784975777. That day was a Wednesday, so the day name is not checked against
    // the date.
    EXPECT_EQ(net::parseHttpDate("Sun Nov 16 08:49:37 1994"), 784111777 + 10 * 86400);
    for (const char* bad : {"", "Sun, 30 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT", "Sun, 06 Nov 1994 08:49:37 UTC",
                            "Sun, 6 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT x", "1994-11-06T08:49:37Z",
                            "Sun Nov  6 08:49:37 94"}) {
        EXPECT_EQ(net::parseHttpDate(bad), std::nullopt) << bad;
    }
}

// Numbers too large for 64 bits are clamped, not refused: with size 10, a huge end becomes 9, a
// huge suffix means all ten bytes, and a huge start lies past the end.
TEST(ByteRanges, RangeValues) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    struct Row {
        const char* value;
        uint64_t size;
        // Whole stands for a value that is ignored, such as a malformed one or one whose ranges
        // overlap: 0-5 and 5-9 share byte 5, while 0-4 and 5-9 only touch and stay two parts.
        RangeSet::Kind kind;
        std::vector<ByteRange> ranges;
    } rows[] = {
        {"bytes=0-99999999999999999999999", 10, RangeSet::Parts, {{0, 9}}},
        {"bytes=99999999999999999999999-", 10, RangeSet::Unsatisfiable, {}},
        {"bytes=-99999999999999999999999", 10, RangeSet::Parts, {{0, 9}}},
        {"bytes=, ,0-1,", 10, RangeSet::Parts, {{0, 1}}},
        {"bytes=,", 10, RangeSet::Whole, {}},
        {"bytes=0-", 0, RangeSet::Unsatisfiable, {}},
        {"bytes=-1", 0, RangeSet::Unsatisfiable, {}},
        {"bytes=1-2-3", 10, RangeSet::Whole, {}},
        {"bytes=+1-2", 10, RangeSet::Whole, {}},
        {"bytes 0-1", 10, RangeSet::Whole, {}},
        {"bytes=0-4,5-9", 10, RangeSet::Parts, {{0, 4}, {5, 9}}},
        {"bytes=0-5,5-9", 10, RangeSet::Whole, {}},
        {"bytes=0-", kMax, RangeSet::Parts, {{0, kMax - 1}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.value);
        auto got = net::parseRange(r.value, r.size);
        EXPECT_EQ(got.kind, r.kind);
        EXPECT_EQ(got.ranges, r.ranges);
    }
}

TEST(ByteRanges, EntityTagsOfVersionsDiffer) {
    auto a = net::fileEtag(100, 1'767'323'045'500'000'000);
    EXPECT_NE(a, net::fileEtag(101, 1'767'323'045'500'000'000));
    // The same size with a second argument only 100 higher must still give another tag.
    EXPECT_NE(a, net::fileEtag(100, 1'767'323'045'500'000'100));
    // The comma inside the first quoted tag does not separate tags, so the list holds two and the
    // second one matches.
    EXPECT_TRUE(net::noneMatchNames("\"a,b\", " + a, a));
    // Replacing the opening quote of a makes one longer tag with a comma inside. Splitting at that
    // comma would leave a tail that resembles a.
    EXPECT_FALSE(net::noneMatchNames("\"a," + a.substr(1), a));
}
