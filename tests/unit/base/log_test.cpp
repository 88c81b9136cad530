/*
 * Tests the log's line format, its behaviour with many writers, and reading it while it is
 * written. The first two tests point the log at a temporary file and reset the output before they
 * read and close it, so the log never holds a closed handle; the last leaves that to LogCapture.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "support/logCapture.h"

TEST(Log, LineHasLocalStampAndMessage) {
    std::FILE* f = std::tmpfile();
    base::log::setOutput(f);
    base::log::println("Args[1]:", "v", 42, base::Error("boom"));
    base::log::setOutput(nullptr);
    std::rewind(f);
    char buf[256] = {};
    ASSERT_TRUE(std::fgets(buf, sizeof buf, f));
    std::fclose(f);
    EXPECT_TRUE(std::regex_match(std::string(buf), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Args\[1\]: v 42 boom\n)")))
        << buf;
}

TEST(Log, ConcurrentLinesAreWrittenWhole) {
    std::FILE* f = std::tmpfile();
    base::log::setOutput(f);
    constexpr int kThreads = 8, kLines = 400;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([t] {
            // A letter for each task, 200 times over: a piece of another task's line inside this
            // one breaks the run of equal letters.
            std::string payload(200, char('a' + t));
            for (int i = 0; i < kLines; ++i) base::log::println("task", t, "line", i, payload);
        });
    for (auto& t : ts) t.join();
    base::log::setOutput(nullptr);

    std::rewind(f);
    // The back reference asks for 199 more of the captured letter, which makes the full 200.
    std::regex shape(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d task (\d) line (\d+) ([a-z])\3{199})");
    std::vector<int> next(kThreads, 0);
    char buf[512];
    int lines = 0;
    while (std::fgets(buf, sizeof buf, f)) {
        std::string s(buf);
        ASSERT_FALSE(s.empty());
        ASSERT_EQ(s.back(), '\n') << s;
        s.pop_back();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(s, m, shape)) << s;
        int t = std::stoi(m[1]);
        EXPECT_EQ(m[3].str()[0], char('a' + t));
        EXPECT_EQ(std::stoi(m[2]), next[t]++);  // each task's lines in its own order
        ++lines;
    }
    std::fclose(f);
    EXPECT_EQ(lines, kThreads * kLines);
}

// Tests read the captured log while the service's tasks still write it: no line written meanwhile
// may be lost or land over another.
TEST(Log, CaptureReadWhileTasksWriteLosesNoLine) {
    testing_support::LogCapture log;
    constexpr int kLines = 2000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < kLines; ++i) base::log::println("line", i, "end");
        done = true;
    });
    while (!done) (void)log.text();
    writer.join();
    // Read once more after the join, since the last read in the loop may have ended before the
    // final lines.
    const std::string text = log.text();
    for (int i = 0; i < kLines; ++i)
        ASSERT_NE(text.find(" line " + std::to_string(i) + " end\n"), std::string::npos) << "line " << i << " lost";
}
