// Jobs for one file take turns, whatever spelling of its name each job has. Runs on Linux and
// under wine, where letter case and trailing dots and blanks do not tell files apart.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "biz/rcsManager/fileTurn.h"
#include "os/paths.h"

using rcsManager::FileTurn;

namespace {
constexpr bool kWindows = os::kSep == '\\';
}  // namespace

TEST(FileTurn, SpellingsOfOneFileWaitForEachOther) {
    struct Case {
        std::string first, second;
        bool sameOnWindows;
    } cases[] = {
        {"/cache/ch-co/a.png", "/cache/ch-co/a.png", true},
        {"/cache/ch-co/Same.bin", "/cache/ch-co/same.bin", true},
        {"/cache/ch-co/a.png", "/cache/ch-co/a.png.", true},
        {"/cache/ch-co/a.png", "/cache/ch-co/a.png. ", true},
        {"/cache/CH-co/a.png", "/cache/ch-co/a.png", true},
        {"/cache/ch-co/a.png", "/cache/ch-co/a.pn", false},
        {"/cache/ch-co/a.png", "/cache/ch-co/a.png.part", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first + " | " + c.second);
        bool same = c.first == c.second || (kWindows && c.sameOnWindows);
        std::optional<FileTurn> held(std::in_place, c.first);
        std::promise<void> got;
        std::thread other([&] {
            FileTurn turn(c.second);
            got.set_value();
        });
        auto taken = got.get_future();
        if (same) {
            EXPECT_TRUE(FileTurn::waitForWaiting(1, std::chrono::seconds(10)));
            EXPECT_EQ(taken.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
            held.reset();
        }
        EXPECT_EQ(taken.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        other.join();
        held.reset();
    }
}
