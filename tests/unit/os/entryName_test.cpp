// Which names mean one entry, and the same one, on both systems. The same table runs on Linux and
// under wine.
#include <gtest/gtest.h>

#include <string>

#include "os/entryName.h"

TEST(EntryName, PlainNamesAndTheOthers) {
    struct Case {
        std::string name;
        bool plain;
    } cases[] = {
        {"a.png", true},
        {"lesson 1.mp4", true},
        {"ch-co", true},
        {".hidden", true},
        {"a..b", true},
        {"CONSOLE", true},
        {"COM10", true},
        {"LPT0.txt", true},
        {"xnul", true},
        {"nul_x.txt", true},
        {"COM", true},
        {"课件.mp3", true},
        {"a.png?x=1", true},
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"a\\b", false},
        {"C:", false},
        {"a.txt:stream", false},
        {std::string("a\0b", 3), false},
        {"a.", false},
        {"a ", false},
        {"a. ", false},
        {"a .", false},
        {"...", false},
        {"CON", false},
        {"con", false},
        {"Prn.txt", false},
        {"AUX.tar.gz", false},
        {"NUL", false},
        {"nul .txt", false},
        {"CONIN$", false},
        {"conout$.log", false},
        {"COM1", false},
        {"com9.mp4", false},
        {"LPT1", false},
        {"lpt5.doc", false},
        {"COM\xC2\xB9", false},
        {"lpt\xC2\xB3.txt", false},
    };
    // The quotes make an empty name or a trailing space visible in the failure text.
    for (const auto& c : cases) EXPECT_EQ(os::isPlainName(c.name), c.plain) << '"' << c.name << '"';
}
