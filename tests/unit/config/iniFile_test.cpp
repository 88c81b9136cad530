/*
 * Pins down the INI dialect that IniFile::Parse accepts and how String and Get resolve values from
 * it. A parameterized table covers one lookup after a successful parse, and separate tests cover
 * the limit on references and the texts that Parse refuses. Format errors come from Parse, whereas
 * a bad reference shows up when its key is looked up.
 */
#include <gtest/gtest.h>

#include "config/iniFile.h"

using config::IniFile;

namespace {
struct Lookup {
    const char* name;
    std::string text;
    std::string section, key;
    std::string want;  // expected value; empty also when the lookup fails
};

class IniLookup : public ::testing::TestWithParam<Lookup> {};
}  // namespace

TEST_P(IniLookup, FindsTheValue) {
    const auto& c = GetParam();
    auto ini = IniFile::Parse(c.text);
    // Stops here on a parse error, since ini then holds no value to look into.
    ASSERT_TRUE(ini) << ini.error().text;
    EXPECT_EQ(ini->String(c.section, c.key), c.want);
}

// A semicolon or hash starts a trailing comment only after a blank, so a;b stays whole. A line
// without a separator continues the previous value, even unindented, joined by a newline. A line
// that starts with rem is a comment, which is why the key remark is not found. A reference looks
// in its own section first, and an empty value there does not fall back to the default section.
// The first member becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rules, IniLookup,
    ::testing::Values(
        Lookup{"equals", "[system]\nclientType = student\n", "system", "clientType", "student"},
        Lookup{"colon", "[system]\nclientType: student\n", "system", "clientType", "student"},
        Lookup{"crlf_and_blanks", "  [system]  \r\n\t clientType=student \r\n", "system", "clientType", "student"},
        Lookup{"section_and_key_case", "[SYSTEM]\nClientType=teacher\n", "system", "clientType", "teacher"},
        Lookup{"lookup_case", "[system]\nclienttype=teacher\n", "System", "CLIENTTYPE", "teacher"},
        Lookup{"trailing_comment_semicolon", "[Server]\ndomain = http://h:8080 ; the test box\n", "Server",
               "domain", "http://h:8080"},
        Lookup{"trailing_comment_hash_tab", "[Server]\ndomain = http://h\t# x\n", "Server", "domain", "http://h"},
        Lookup{"hash_inside_value", "[Server]\ndomain = http://h/#frag\n", "Server", "domain", "http://h/#frag"},
        Lookup{"semicolon_inside_value", "[s]\nk = a;b\n", "s", "k", "a;b"},
        Lookup{"first_separator_wins", "[s]\nk = a=b:c\n", "s", "k", "a=b:c"},
        Lookup{"colon_before_equals", "[s]\nk:v=w\n", "s", "k", "v=w"},
        Lookup{"comments", "# c\n; c\n[s]\n#k=1\n;k=2\nk=3\n", "s", "k", "3"},
        Lookup{"rem_line", "[s]\nremark = 1\nREM x=2\nk=3\n", "s", "remark", ""},
        Lookup{"later_line_replaces", "[s]\nk=1\nk=2\n", "s", "k", "2"},
        Lookup{"section_twice_is_one", "[s]\na=1\n[t]\nb=2\n[S]\nc=3\n", "s", "a", "1"},
        Lookup{"continuation", "[s]\nk = one\n  two ; note\nthree\n", "s", "k", "one\ntwo\nthree"},
        Lookup{"default_section", "top = x\n[s]\nk=1\n", "default", "top", "x"},
        Lookup{"reference_same_section", "[s]\nhost=h\nurl=http://%(host)s/api\n", "s", "url", "http://h/api"},
        Lookup{"reference_default", "host = h\n[s]\nurl=%(host)s:%(host)s\n", "s", "url", "h:h"},
        Lookup{"reference_chain", "a=%(b)s\nb=%(c)s\nc=end\n", "default", "a", "end"},
        Lookup{"reference_missing", "[s]\nurl=%(nohost)s\n", "s", "url", ""},
        Lookup{"reference_empty", "host=\n[s]\nurl=%(host)s\n", "s", "url", ""},
        Lookup{"reference_empty_in_section_hides_default", "host=h\n[s]\nhost=\nurl=%(host)s\n", "s", "url", ""},
        Lookup{"reference_cycle", "[s]\na=%(a)s\n", "s", "a", ""},
        Lookup{"not_a_reference", "[s]\nk=100%(x)\n", "s", "k", "100%(x)"},
        Lookup{"missing_section", "[s]\nk=1\n", "t", "k", ""},
        Lookup{"missing_key", "[s]\nk=1\n", "s", "j", ""},
        Lookup{"ideographic_space_after_value", "[system]\nclientType = student\u3000\n", "system", "clientType", "student"},
        Lookup{"no_break_space_around", "[system]\n\u00a0clientType\u00a0=\u00a0student\u00a0\n", "system", "clientType", "student"},
        Lookup{"wide_space_before_comment", "[Server]\ndomain = http://h\u3000 ; x\n", "Server", "domain", "http://h"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IniFile, ReferenceLimitIs200Replacements) {
    // A chain k0 -> k1 -> ... -> kN needs N replacements.
    auto chain = [](int n) {
        // For n = 1 this gives k0=%(k1)s and k1=end. No section header precedes the keys, so they
        // belong to default.
        std::string t;
        for (int i = 0; i < n; ++i) t += "k" + std::to_string(i) + "=%(k" + std::to_string(i + 1) + ")s\n";
        t += "k" + std::to_string(n) + "=end\n";
        return t;
    };
    auto ok = IniFile::Parse(chain(199));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->String("default", "k0"), "end");
    // One link more than the chain that works: 199 replacements succeed, and needing 200 already
    // fails. Get is asked because String returns an empty text for a failed lookup, just as for an
    // empty value.
    auto tooDeep = IniFile::Parse(chain(200));
    ASSERT_TRUE(tooDeep);
    EXPECT_FALSE(tooDeep->Get("default", "k0"));
}

// A bare word is an error when no key precedes it in its section; after [t], the k of the section
// before does not count. An empty section name is reported once a line with content follows, so
// comments and blank lines may come between. A byte order mark is not skipped: it becomes part of
// the first line, which then no longer reads as a header.
TEST(IniFile, RejectsWhatTheFormatDoesNotAllow) {
    struct Case {
        std::string text, error;
    } cases[] = {
        {"[s]\njustaword\n", "could not parse line: justaword"},
        {"  =value\n", "could not parse line: =value"},
        {"[s]\nk=1\n[t]\n  loose line  \n", "could not parse line: loose line"},
        {"[]\nk=1\n", "empty section name not allowed"},
        {"[ ]\n# fine\n\nk=1\n", "empty section name not allowed"},
        {"k=1\n[]\ncontinued\n", "empty section name not allowed"},
        {"\xEF\xBB\xBF[system]\nclientType=student\n", "could not parse line: \xEF\xBB\xBF[system]"},
    };
    for (auto& c : cases) {
        auto r = IniFile::Parse(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().text, c.error) << c.text;
    }
}

// Nothing belongs to the unnamed section here, so the next header replaces it without an error.
TEST(IniFile, EmptySectionHeaderAloneIsFine) {
    auto r = IniFile::Parse("[]\n[s]\nk=1\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->String("s", "k"), "1");
}
