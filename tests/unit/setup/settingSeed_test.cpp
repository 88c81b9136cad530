/*
 * Checks how a settings file is first made at install time. One half feeds small ini texts through
 * setIniValue and compares the whole result, then parses it again to see that the reader finds the
 * new value. The other half runs seedSettings in a folder of its own: the starting text is the
 * sample, or a site file if one is named, the given role and domain are put on top, and the result
 * lands in the target. A target that is already there wins over both, and a refused value or
 * unreadable source must leave no target behind. checkSeedValues and checkSiteFile give the same
 * refusals ahead of the writing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/strings.h"
#include "config/iniFile.h"
#include "settingSeed.h"
#include "support/files.h"

namespace fs = std::filesystem;
using setup::SeedOutcome;
using setup::SeedValues;

namespace {

// One row of the table: the text before, where the key is, its new value, and the whole text
// wanted after. The name becomes part of the test's name, so googletest needs it to be unique and
// made of letters, digits and underscores.
struct Edit {
    const char* name;
    std::string text, section, key, value;
    std::string want;
};

class SetIniValue : public ::testing::TestWithParam<Edit> {};

using testing_support::readFile;
using testing_support::writeFile;

// Gives every test a fresh folder holding the sample but no setting.ini, so a test that needs the
// kept-file case has to write the target itself.
class SeedSettings : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("halden-setup-" + std::to_string(std::random_device{}()));
        // A folder left by an earlier run under the same number would bring its old setting.ini
        // along and turn a first install into a kept file.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        writeFile(dir_ / "sample.ini", kSample);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string sample() const { return (dir_ / "sample.ini").string(); }
    std::string target() const { return (dir_ / "setting.ini").string(); }

    // Holds both keys that seeding can set, plus comments, blank lines and two other keys, so that
    // a loss of anything around the edited lines shows.
    static constexpr const char* kSample =
        "# sample\n[system]\n# role\nclientType = student\nlistenAddress = 127.0.0.1\n\n"
        "[Server]\ndomain = http://127.0.0.1:18080\n\n[storage]\njobTime = 10\n";
    fs::path dir_;
};

}  // namespace

TEST_P(SetIniValue, EditsOnlyTheKey) {
    const auto& c = GetParam();
    std::string got = setup::setIniValue(c.text, c.section, c.key, c.value);
    EXPECT_EQ(got, c.want);
    // The text comparison pins the layout; parsing the result shows that the reader also takes the
    // edited line as the value, whatever case the section or key was written in.
    auto ini = config::IniFile::Parse(got);
    ASSERT_TRUE(ini) << ini.error().text;
    EXPECT_EQ(ini->String(c.section, c.key), c.value);
}

// A replaced line is written anew as "key = value" in the caller's spelling, so "CLIENTTYPE:
// student" becomes "clientType = teacher" under an unchanged [SYSTEM]. An indented line after the
// key is part of its old value and goes with it. A missing key goes right after the section's last
// key, before the blank line and the comment that lead to the next section. An added or changed
// line takes the line ends of the text, and a last line without one gets it first.
INSTANTIATE_TEST_SUITE_P(
    Rules, SetIniValue,
    ::testing::Values(
        Edit{"replaces_keeping_comments", "# c\n[system]\n# role\nclientType = student\nx = 1\n", "system",
             "clientType", "teacher", "# c\n[system]\n# role\nclientType = teacher\nx = 1\n"},
        Edit{"names_match_without_case", "[SYSTEM]\nCLIENTTYPE: student\n", "system", "clientType", "teacher",
             "[SYSTEM]\nclientType = teacher\n"},
        Edit{"same_key_in_other_section_untouched", "[a]\ndomain = x\n[Server]\ndomain = y\n", "Server", "domain",
             "http://h", "[a]\ndomain = x\n[Server]\ndomain = http://h\n"},
        Edit{"continuation_lines_go_with_old_value", "[Server]\ndomain = a\n  more\n[b]\nk = 1\n", "Server",
             "domain", "http://h", "[Server]\ndomain = http://h\n[b]\nk = 1\n"},
        Edit{"missing_key_after_last_key_of_section", "[system]\nx = 1\n\n# next\n[Server]\ndomain = y\n", "system",
             "clientType", "student", "[system]\nx = 1\nclientType = student\n\n# next\n[Server]\ndomain = y\n"},
        Edit{"missing_key_in_last_section_without_line_end", "[Server]\nk = 1", "Server", "domain", "http://h",
             "[Server]\nk = 1\ndomain = http://h\n"},
        Edit{"missing_section_appended", "[system]\nx = 1\n", "Server", "domain", "http://h",
             "[system]\nx = 1\n[Server]\ndomain = http://h\n"},
        Edit{"keeps_crlf", "[system]\r\nclientType = student\r\nx = 1\r\n", "system", "clientType", "teacher",
             "[system]\r\nclientType = teacher\r\nx = 1\r\n"},
        Edit{"empty_text", "", "system", "clientType", "student", "[system]\nclientType = student\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SeedSettings, FirstInstallWritesTheGivenValuesIntoTheSample) {
    auto r = setup::seedSettings(sample(), target(), SeedValues{"teacher", "http://10.0.0.5:8080"});
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, SeedOutcome::Created);
    auto ini = config::IniFile::Load(target());
    ASSERT_TRUE(ini) << ini.error().text;
    EXPECT_EQ(ini->String("system", "clientType"), "teacher");
    EXPECT_EQ(ini->String("Server", "domain"), "http://10.0.0.5:8080");
    // These two keys are not among the given values, so they must come through from the sample.
    EXPECT_EQ(ini->String("storage", "jobTime"), "10");
    EXPECT_EQ(ini->String("system", "listenAddress"), "127.0.0.1");
    // The text is first written beside the target under this name; after a success nothing of it
    // may remain.
    EXPECT_FALSE(fs::exists(target() + ".new"));
}

TEST_F(SeedSettings, NoValuesGiveTheSampleAsItIs) {
    ASSERT_TRUE(setup::seedSettings(sample(), target(), SeedValues{}));
    EXPECT_EQ(readFile(target()), kSample);
}

// The values given here are valid and differ from the file's own, so an unchanged text shows that
// the existing file decides, not that there was nothing to change.
TEST_F(SeedSettings, AnExistingFileIsTheSitesAndStaysUntouched) {
    const std::string edited = "[system]\nclientType = teacher\n[Server]\ndomain = http://site\n";
    writeFile(target(), edited);
    auto r = setup::seedSettings(sample(), target(), SeedValues{"student", "http://10.0.0.5:8080"});
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, SeedOutcome::Kept);
    EXPECT_EQ(readFile(target()), edited);
}

TEST_F(SeedSettings, RefusedValuesWriteNothing) {
    // Roles are matched with their case, so "Student" is refused. A line break in the domain would
    // let a value add lines of its own: the third one would open a second [system] section and set
    // another role there.
    for (const SeedValues& v : {SeedValues{"Student", ""}, SeedValues{"admin", ""},
                                SeedValues{"student", "http://h\n[system]\nclientType = teacher"},
                                SeedValues{"student", "http://h\r"}}) {
        auto r = setup::seedSettings(sample(), target(), v);
        ASSERT_FALSE(r) << v.role << " " << v.domain;
        EXPECT_FALSE(fs::exists(target()));
    }
    // The same check can be asked for without any paths, before a file is touched, and its message
    // quotes the role it refuses.
    auto r = setup::checkSeedValues(SeedValues{"admin", ""});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "ROLE must be student or teacher, not \"admin\"");
}

TEST_F(SeedSettings, MissingSampleIsAnErrorAndWritesNothing) {
    fs::remove(dir_ / "sample.ini");
    auto r = setup::seedSettings(sample(), target(), SeedValues{"student", ""});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find("sample.ini"), std::string::npos) << r.error().text;
    EXPECT_FALSE(fs::exists(target()));
}

TEST_F(SeedSettings, ASiteFileIsTakenAsItIsWithTheGivenValuesOnTop) {
    // The site file takes the place of the sample and is not merged with it: the sample's comment,
    // listenAddress and jobTime are absent from the text wanted below, while the site's storage
    // keys pass through unchanged.
    const std::string site =
        "# site\n[system]\nclientType = student\n[Server]\ndomain = http://old\n"
        "[storage]\naccessKeyId = LTAIsiteKey00001\naccessKeySecret = siteSecret0123456789abcdefghij\n";
    writeFile(dir_ / "site.ini", site);
    const std::string siteFile = (dir_ / "site.ini").string();
    // The target is passed as well because the answer depends on it: with a target already in
    // place, even a broken site file passes.
    ASSERT_TRUE(setup::checkSiteFile(siteFile, target()));
    auto r = setup::seedSettings(sample(), target(), SeedValues{"teacher", "http://10.0.0.5", siteFile});
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, SeedOutcome::Created);
    EXPECT_EQ(readFile(target()),
              "# site\n[system]\nclientType = teacher\n[Server]\ndomain = http://10.0.0.5\n"
              "[storage]\naccessKeyId = LTAIsiteKey00001\naccessKeySecret = siteSecret0123456789abcdefghij\n");
}

TEST_F(SeedSettings, ASiteFileThatDoesNotLoadFailsWithTheReadersMessage) {
    writeFile(dir_ / "broken.ini", "[system]\nclientType = student\n[]\nk = v\n");
    // The byte order mark stands before the bracket, so the reader does not see a section header
    // in the first line and stops there.
    writeFile(dir_ / "bom.ini", "\xEF\xBB\xBF[system]\nclientType = student\n");
    fs::create_directories(dir_ / "folder.ini");
    struct Case {
        const char* file;
        std::string why;
    } cases[] = {
        {"broken.ini", "empty section name not allowed"},
        {"bom.ini", "could not parse line: \xEF\xBB\xBF[system]"},
        {"missing.ini", "missing.ini"},
        {"folder.ini", "is a directory"},
    };
    for (const auto& c : cases) {
        const std::string siteFile = (dir_ / c.file).string();
        const std::string want = "SETTINGS: Could not open " + base::quote(siteFile) + " for reading: ";
        auto check = setup::checkSiteFile(siteFile, target());
        ASSERT_FALSE(check) << c.file;
        // Searching backwards from position 0 can match only at the very start, so this asks
        // whether the message begins with the wanted text.
        EXPECT_EQ(check.error().text.rfind(want, 0), 0u) << check.error().text;
        EXPECT_NE(check.error().text.find(c.why), std::string::npos) << check.error().text;
        auto r = setup::seedSettings(sample(), target(), SeedValues{"student", "", siteFile});
        ASSERT_FALSE(r) << c.file;
        EXPECT_EQ(r.error().text, check.error().text);
        // Later rows need this too: once a target existed, checkSiteFile would accept their files
        // and the refusals would no longer be tested.
        EXPECT_FALSE(fs::exists(target())) << c.file;
        EXPECT_FALSE(fs::exists(target() + ".new")) << c.file;
    }
}

TEST_F(SeedSettings, AnExistingFileIsKeptWhateverSiteFileIsGiven) {
    const std::string edited = "[system]\nclientType = teacher\n";
    writeFile(target(), edited);
    writeFile(dir_ / "broken.ini", "[]\nk = v\n");
    const std::string siteFile = (dir_ / "broken.ini").string();
    // This file has the empty section name that is refused when no target exists; here it passes,
    // since it will not be used.
    EXPECT_TRUE(setup::checkSiteFile(siteFile, target()));
    auto r = setup::seedSettings(sample(), target(), SeedValues{"student", "", siteFile});
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, SeedOutcome::Kept);
    EXPECT_EQ(readFile(target()), edited);
}
