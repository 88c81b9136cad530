/*
 * Tests startDetached both ways: a start that works runs the function on another thread, and a
 * start made to fail returns false, drops the function and logs one line for each kind.
 */
#include <gtest/gtest.h>

#include <future>

#include "base/task.h"
#include "../../support/logCapture.h"

TEST(StartDetached, RunsTheWorkOnAThreadOfItsOwn) {
    std::promise<std::thread::id> ran;
    auto id = ran.get_future();
    ASSERT_TRUE(base::task::startDetached("test work", [&] { ran.set_value(std::this_thread::get_id()); }));
    EXPECT_NE(id.get(), std::this_thread::get_id());
}

TEST(StartDetached, AFailedStartDropsTheWorkAndLogsOncePerKind) {
    testing_support::LogCapture log;
    base::task::failStartsForTest(true);
    bool ran = false;
    EXPECT_FALSE(base::task::startDetached("kind one", [&] { ran = true; }));
    EXPECT_FALSE(base::task::startDetached("kind one", [&] { ran = true; }));
    EXPECT_FALSE(base::task::startDetached("kind two", [&] { ran = true; }));
    // Switched back before the ASSERT below, which leaves the test when it fails and would
    // otherwise leave later starts failing too.
    base::task::failStartsForTest(false);
    EXPECT_FALSE(ran);
    auto lines = log.messages();
    // Three failed starts of two kinds give two lines: the second "kind one" adds none.
    ASSERT_EQ(lines.size(), 2u) << log.text();
    EXPECT_TRUE(lines[0].starts_with("cannot start a thread for kind one work dropped:")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("cannot start a thread for kind two work dropped:")) << lines[1];
}
