// Events on Linux: priority-prefixed lines on standard error when, and only when, standard error
// is the journal's stream, as systemd names it in JOURNAL_STREAM.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "os/adminEvents.h"
#include "support/journalCapture.h"

using testing_support::JournalCapture;
using testing_support::streamName;

TEST(JournalStream, EveryLineOfAnEventCarriesThePriorityOfItsKind) {
    JournalCapture journal;
    ASSERT_TRUE(journal.ok());
    struct Case {
        os::EventKind kind;
        std::string text, want;
    } cases[] = {
        {os::EventKind::error, "LoadConfiguration: Error: Could not open \"/x/setting.ini\" for reading: gone",
         "<3>LoadConfiguration: Error: Could not open \"/x/setting.ini\" for reading: gone\n"},
        {os::EventKind::warning, "长时间没有检测到进程\n1001--2002--3--math", "<4>长时间没有检测到进程\n<4>1001--2002--3--math\n"},
        {os::EventKind::info, "one\r\n\r\nthree\n", "<6>one\n<6>\n<6>three\n"},
    };
    std::string want;
    for (auto& c : cases) {
        os::reportEvent(c.kind, c.text);
        want += c.want;
    }
    EXPECT_EQ(journal.text(), want);
}

TEST(JournalStream, NothingWhenStandardErrorIsNotTheJournalOrNoSourceIsNamed) {
    JournalCapture journal;
    ASSERT_TRUE(journal.ok());
    const std::string mine = journal.stream();
    // Another file: what a program started from a service's shell with its output redirected has.
    std::string other;
    {
        JournalCapture elsewhere;
        other = elsewhere.stream();
    }
    ::setenv("JOURNAL_STREAM", mine.c_str(), 1);
    os::setEventSource("VerdaneProtect");

    struct Case {
        const char* name;
        std::optional<std::string> stream;  // none: unset
        std::string source;
    } cases[] = {
        {"no JOURNAL_STREAM", std::nullopt, "VerdaneProtect"},
        {"the stream of another file", other, "VerdaneProtect"},
        {"device and inode with more after them", mine + "x", "VerdaneProtect"},
        {"not a stream name", "journal", "VerdaneProtect"},
        {"no source named", mine, ""},
    };
    for (auto& c : cases) {
        if (c.stream) ::setenv("JOURNAL_STREAM", c.stream->c_str(), 1);
        else ::unsetenv("JOURNAL_STREAM");
        os::setEventSource(c.source);
        os::reportEvent(os::EventKind::error, c.name);
        EXPECT_EQ(journal.text(), "") << c.name;
    }
    // Its own stream again, with the source named: the event is there.
    ::setenv("JOURNAL_STREAM", mine.c_str(), 1);
    os::setEventSource("VerdaneProtect");
    os::reportEvent(os::EventKind::error, "back");
    EXPECT_EQ(journal.text(), "<3>back\n");
}
