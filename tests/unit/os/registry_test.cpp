/*
 * Checks how exported registry files are parsed and how keys are then opened and read through the
 * 32-bit and 64-bit views. The parser tests hand file bytes to Parse and look at two results: the
 * values found by key path and name, and the numbers of the lines skipped. ViewPath links the two
 * halves, turning a path and a view into the lower-case path under which the parsed keys are
 * looked up. The RegKey tests depend on the platform: on Linux they point HALDEN_REGISTRY at a
 * file before opening and unset it afterwards, on Windows they write a key of their own into the
 * live registry, read it back and delete it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>

#ifdef _WIN32
#include <windows.h>
#endif

#include "os/regFile.h"
#include "os/registry.h"
#include "support/logCapture.h"

namespace {

using os::RegView;
namespace rf = os::regfile;

// Opened in binary so that line ends and UTF-16 bytes reach the parser unchanged. A missing
// fixture is recorded as a failure under its name, and the caller goes on with no content.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(HALDEN_REG_FIXTURES) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The value as the service sees it: text, or nullopt for a missing value or one of another type.
std::optional<std::string> text(const rf::Contents& c, const std::string& key, const std::string& name) {
    auto k = c.keys.find(key);
    if (k == c.keys.end()) return std::nullopt;
    auto v = k->second.values.find(name);
    // A value of another type is present with its text flag unset, and gives the same nullopt as a
    // missing one; the tests cannot tell the two apart through this helper.
    if (v == k->second.values.end() || !v->second.text) return std::nullopt;
    return v->second.data;
}

// The key path as ViewPath writes it for the 32-bit view: lower case, with the wow6432node step
// after software.
constexpr const char* kWarden32 = "software\\wow6432node\\zarvo\\warden";

}  // namespace

// Exports that wine's registry editor wrote (32-bit view), as written (UTF-16LE) and converted to
// UTF-8 with a byte-order mark: the same values either way.
TEST(RegFile, ReadsWineExportInBothEncodings) {
    struct Want {
        const char* name;
        // Holds nullopt both for values of a type that is not text and for a name the file does
        // not have.
        std::optional<std::string> value;
    } wants[] = {
        {"temp path", "C:\\Zarvo\\temp\\"},
        {"update path", "C:\\Zarvo\\warden\\update.exe"},
        {"", "warden default"},
        {"odd", "a \"q\" b\\\\x\\"},
        {"empty", ""},
        {"install path", "%ProgramFiles%\\Zarvo\\warden"},  // expandable, not expanded
        {"long", "%SystemRoot%\\一个很长的路径\\that\\wraps\\over\\several\\lines\\of\\the\\export\\file\\课堂"},
        {"count", std::nullopt},  // dword
        {"big", std::nullopt},    // qword
        {"list", std::nullopt},   // multi-string
        {"blob", std::nullopt},   // binary
        {"absent", std::nullopt},
    };
    for (const char* file : {"wine32.reg", "wine32_utf8.reg"}) {
        SCOPED_TRACE(file);
        rf::Contents c = rf::Parse(fixture(file));
        // gtest evaluates the streamed message only when the check fails, so front() is reached
        // only with at least one skipped line.
        EXPECT_TRUE(c.skipped.empty()) << c.skipped.front().line << ": " << c.skipped.front().reason;
        for (const auto& w : wants) EXPECT_EQ(text(c, kWarden32, w.name), w.value) << '"' << w.name << '"';
        EXPECT_EQ(text(c, "software\\wow6432node\\zarvo\\mordal-student", "update path"), "C:\\Zarvo\\Pelmora.exe --silent");
        EXPECT_EQ(text(c, "software\\wow6432node\\zarvo\\mordal-student", "update cycle"), std::nullopt);
        EXPECT_EQ(text(c, "software\\wow6432node\\zarvo\\mordal-teacher", "update cycle"), "20");
        EXPECT_TRUE(c.keys.contains("software\\wow6432node\\zarvo"));
        // The 32-bit export must not show up under the plain path, which belongs to the 64-bit
        // view.
        EXPECT_FALSE(c.keys.contains("software\\zarvo\\warden"));
    }
    // Keys of the 64-bit export stand directly below software, without the wow6432node step.
    rf::Contents c64 = rf::Parse(fixture("wine64.reg"));
    EXPECT_EQ(text(c64, "software\\zarvo\\warden", "temp path"), "D:\\sixtyfour");
    EXPECT_EQ(text(c64, "software\\zarvo\\mordal-student", "update cycle"), "64");
}

// The sample that make run stages reads whole, with its keys where the service looks for them.
TEST(RegFile, SampleReadsWhole) {
    std::ifstream in(HALDEN_REG_SAMPLE, std::ios::binary);
    ASSERT_TRUE(in);
    rf::Contents c = rf::Parse(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    EXPECT_TRUE(c.skipped.empty()) << c.skipped.front().line << ": " << c.skipped.front().reason;
    // The parser leaves the @RUN@ mark as it stands; replacing it is not its work.
    EXPECT_EQ(text(c, kWarden32, "temp path"), "@RUN@/temp/");
    EXPECT_EQ(text(c, "software\\wow6432node\\zarvo\\mordal-student", "update cycle"), "5");
    // Goes through ViewPath instead of a literal, so the lookup also shows that the mixed-case
    // path becomes the lower-case one the parser stores.
    EXPECT_EQ(text(c, rf::ViewPath("SOFTWARE\\skivclient\\skivroom\\HALDEN", RegView::Bit64), "temp path"), "@RUN@/temp/");
}

// The 32-bit view lowers the case and puts wow6432node after software: SOFTWARE\Zarvo\warden
// becomes software\wow6432node\zarvo\warden. A path that already has that step does not get a
// second one, bare SOFTWARE and paths below SYSTEM get none, and a trailing backslash is dropped.
// The default view gives the same path as the 64-bit one.
TEST(RegFile, ViewPath) {
    struct Case {
        const char* path;
        RegView view;
        const char* want;
    } cases[] = {
        {"SOFTWARE\\Zarvo\\warden", RegView::Bit32, "software\\wow6432node\\zarvo\\warden"},
        {"SOFTWARE\\Zarvo\\warden", RegView::Bit64, "software\\zarvo\\warden"},
        {"SOFTWARE\\Zarvo\\warden", RegView::Default, "software\\zarvo\\warden"},
        {"SOFTWARE\\WOW6432Node\\Zarvo", RegView::Bit32, "software\\wow6432node\\zarvo"},
        {"SOFTWARE", RegView::Bit32, "software"},
        {"SYSTEM\\CurrentControlSet", RegView::Bit32, "system\\currentcontrolset"},
        {"Software\\Zarvo\\", RegView::Bit32, "software\\wow6432node\\zarvo"},
    };
    for (const auto& c : cases) EXPECT_EQ(rf::ViewPath(c.path, c.view), c.want) << c.path;
}

// Short files for the rules a real export seldom shows. Each names the value it expects in
// HKLM\SOFTWARE\Z under "v" (nullopt: none) and the lines it expects to be skipped.
TEST(RegFile, FormatRules) {
    struct Case {
        const char* what;
        // A std::string, not a plain pointer, because the NUL case has a zero byte inside. Its
        // length is given by hand as 51: 9 bytes for the header line, 32 for the key line and 10
        // for the value line. Changing that text means counting again.
        std::string file;
        // In the version 5 format the hex bytes are UTF-16LE, so 41,00,42,00 reads as AB, while
        // under REGEDIT4 each byte is a character and 41,42,00 gives the same AB. Value names are
        // matched without regard to case, which is why a later "V" replaces "v".
        std::optional<std::string> v;
        std::vector<int> skipped;
    } cases[] = {
        {"old header", "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Z]\r\n\"v\"=\"x\"\r\n", "x", {}},
        {"no header", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Z]\n\"v\"=\"x\"\n", std::nullopt, {1}},
        {"empty file", "", std::nullopt, {1}},
        {"later line wins", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Z]\n\"v\"=\"a\"\n\"V\"=\"b\"\n", "b", {}},
        {"deleted value", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Z]\n\"v\"=\"a\"\n\"v\"=-\n", std::nullopt, {}},
        {"deleted key", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Z]\n\"v\"=\"a\"\n[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Z]\n",
         std::nullopt, {}},
        {"blanks around =", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Z]\n  \"v\" = \"x\"  \n", "x", {}},
        {"comment", "REGEDIT4\n; [HKEY_LOCAL_MACHINE\\SOFTWARE\\Z]\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Z]\n\"v\"=\"x\"\n", "x", {}},
        {"broken lines skipped", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Z]\nv=x\n\"w\"\n\"u\"=\"open\n\"v\"=\"x\"\n", "x",
         {3, 4, 5}},
        {"text after a string", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Z]\n\"v\"=\"x\" y\n", std::nullopt, {3}},
        {"value before any key", "REGEDIT4\n\"v\"=\"x\"\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Z]\n", std::nullopt, {2}},
        {"header without bracket", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Z\n\"v\"=\"x\"\n", std::nullopt, {2}},
        {"other hive", "REGEDIT4\n[HKEY_CURRENT_USER\\SOFTWARE\\Z]\n\"v\"=\"x\"\n", std::nullopt, {}},
        {"hive name prefix only", "REGEDIT4\n[HKEY_LOCAL_MACHINEX\\SOFTWARE\\Z]\n\"v\"=\"x\"\n", std::nullopt, {}},
        {"wrapped hex(2)",
         "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Z]\n\"v\"=hex(2):41,00,\\\n  42,00,\\\n  00,00\n",
         "AB", {}},
        // A bad byte costs the whole wrapped value, reported at its first line, and nothing after it.
        {"bad byte in wrapped hex",
         "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Z]\n\"v\"=\"x\"\n\"v\"=hex(2):41,00,\\\n  4z,00\n"
         "\"w\"=\"y\"\n",
         "x", {4}},
        {"hex(2) without terminator", "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Z]\n\"v\"=hex(2):41,00,42,00\n",
         "AB", {}},
        {"hex(1) is text", "Windows Registry Editor Version 5.00\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Z]\n\"v\"=hex(1):41,00,00,00\n", "A",
         {}},
        {"hex(2) in the old format is single-byte", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Z]\n\"v\"=hex(2):41,42,00\n", "AB", {}},
        {"bad dword", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Z]\n\"v\"=dword:xyz\n", std::nullopt, {3}},
        {"unknown form", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Z]\n\"v\"=str:x\n", std::nullopt, {3}},
        {"NUL inside the quotes ends the text",
         std::string("REGEDIT4\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Z]\n\"v\"=\"a\0b\"\n", 51), "a", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rf::Contents got = rf::Parse(c.file);
        EXPECT_EQ(text(got, "software\\z", "v"), c.v);
        // Compares the whole list, so an extra report, a missing one or a changed order fails as
        // well as a wrong value.
        std::vector<int> lines;
        for (const auto& s : got.skipped) lines.push_back(s.line);
        EXPECT_EQ(lines, c.skipped);
    }
}

TEST(RegFile, Utf16WithoutMarkAndLoneSurrogate) {
    // The hex escape takes every hex digit that follows, so the letter after D800 must not be one;
    // z ends it and leaves an unpaired high surrogate in the value.
    std::u16string src = u"Windows Registry Editor Version 5.00\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Z]\r\n\"v\"=\"a\xD800z\"\r\n";
    std::string bytes;
    for (char16_t u : src) {
        // Low byte first, as UTF-16LE, and no byte-order mark in front: the parser has to tell the
        // encoding from the bytes alone.
        bytes.push_back(char(u & 0xFF));
        bytes.push_back(char(u >> 8));
    }
    // The unpaired surrogate comes out as U+FFFD, bytes EF BF BD in UTF-8, and the letters around
    // it survive.
    EXPECT_EQ(text(rf::Parse(bytes), "software\\z", "v"), "a\xEF\xBF\xBDz");
}

#ifndef _WIN32
// The Linux registry: the file HALDEN_REGISTRY names, read in the views the service asks for.
TEST(RegKey, ReadsTheNamedFileInItsViews) {
    // Must exist before the first open, since reading the file is what logs the skipped line.
    testing_support::LogCapture log;
    const std::string file = std::string(HALDEN_REG_FIXTURES) + "/both_views.reg";
    ::setenv("HALDEN_REGISTRY", file.c_str(), 1);
    auto k32 = os::RegKey::Open("SOFTWARE\\Zarvo\\warden", RegView::Bit32);
    auto k64 = os::RegKey::Open("SOFTWARE\\Zarvo\\warden", RegView::Bit64);
    // Written in another case on purpose: the path must match anyway, and the default view must
    // answer like the 64-bit one.
    auto kDefault = os::RegKey::Open("software\\zarvo\\WARDEN", RegView::Default);
    ASSERT_TRUE(k32 && k64 && kDefault);
    EXPECT_EQ(k32->String("temp path"), "/srv/thirtytwo");
    EXPECT_EQ(k32->String("Update Path"), "/opt/zarvo/Pelmora.exe --silent");
    EXPECT_EQ(k32->String("version"), std::nullopt);  // only in another hive
    EXPECT_EQ(k64->String("temp path"), "/srv/sixtyfour");
    EXPECT_EQ(kDefault->String("temp path"), "/srv/sixtyfour");
    // The 32-bit key has this value, so an answer here would mean that the views run into each
    // other.
    EXPECT_EQ(k64->String("update path"), std::nullopt);
    EXPECT_TRUE(os::RegKey::Open("SOFTWARE\\Zarvo", RegView::Bit32));  // a parent without a header of its own
    EXPECT_FALSE(os::RegKey::Open("SOFTWARE\\Zarvo\\sci-plume", RegView::Bit32));
    ::unsetenv("HALDEN_REGISTRY");
    // Five opens have gone before, yet exactly one message is expected: a bad line is reported
    // once, not at each open.
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"registry file " + file + " line 9 skipped: neither a key header nor a value"});
}

TEST(RegKey, MissingFileHasNoKeys) {
    testing_support::LogCapture log;
    ::setenv("HALDEN_REGISTRY", "/nonexistent/registry.reg", 1);
    // The variable is unset right after this open and before the checks, so later tests do not
    // inherit the path.
    auto k = os::RegKey::Open("SOFTWARE\\Zarvo\\warden", RegView::Bit32);
    ::unsetenv("HALDEN_REGISTRY");
    EXPECT_FALSE(k);
    EXPECT_EQ(log.text(), "");
}
#endif

#ifdef _WIN32
// The live registry: values as stored, with or without their terminator, each in its view.
TEST(RegKey, ReadsTheLiveRegistryInItsViews) {
    // The process id in the name keeps runs at the same time from sharing a key.
    const std::wstring path = L"SOFTWARE\\HaldenRegistryTest" + std::to_wstring(GetCurrentProcessId());
    // Creates the key in the given view if needed and stores one text. An ASSERT inside returns
    // from the lambda only, not from the test. Writing below HKEY_LOCAL_MACHINE usually needs
    // administrator rights.
    auto put = [&](REGSAM view, const wchar_t* name, DWORD type, const std::wstring& data, bool terminated) {
        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE | view, nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        // The size decides whether the terminator is stored: "no terminator" has 13 units, so it
        // is written as 26 bytes and not 28. The registry keeps such data as given, and the reader
        // has to cope with both.
        DWORD bytes = DWORD((data.size() + (terminated ? 1 : 0)) * sizeof(wchar_t));
        ASSERT_EQ(RegSetValueExW(k, name, 0, type, reinterpret_cast<const BYTE*>(data.c_str()), bytes), ERROR_SUCCESS);
        RegCloseKey(k);
    };
    put(KEY_WOW64_32KEY, L"temp path", REG_SZ, L"C:\\thirty-two\\", true);
    put(KEY_WOW64_32KEY, L"open", REG_SZ, L"no terminator", false);
    put(KEY_WOW64_32KEY, L"exp", REG_EXPAND_SZ, L"%TEMP%\\\u8bfe", true);
    put(KEY_WOW64_32KEY, L"", REG_SZ, L"default", true);
    // The explicit length keeps the zeros between the parts; the added terminator then makes the
    // double zero that ends a multi-string.
    put(KEY_WOW64_32KEY, L"multi", REG_MULTI_SZ, std::wstring(L"a\0b\0", 4), true);
    put(KEY_WOW64_64KEY, L"temp path", REG_SZ, L"D:\\sixty-four", true);
    DWORD n = 42;
    HKEY k = nullptr;
    // The count is a number, which put cannot write. This call opens without creating, so it
    // relies on the key made by the calls above.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE | KEY_WOW64_32KEY, &k), ERROR_SUCCESS);
    RegSetValueExW(k, L"count", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), sizeof n);
    RegCloseKey(k);

    // Narrowing unit by unit is enough because the path is plain ASCII.
    std::string narrowPath(path.begin(), path.end());
    auto k32 = os::RegKey::Open(narrowPath, RegView::Bit32);
    auto k64 = os::RegKey::Open(narrowPath, RegView::Bit64);
    ASSERT_TRUE(k32 && k64);
    EXPECT_EQ(k32->String("temp path"), "C:\\thirty-two\\");
    EXPECT_EQ(k32->String("TEMP PATH"), "C:\\thirty-two\\");
    EXPECT_EQ(k32->String("open"), "no terminator");
    // The variable stays unexpanded, and U+8BFE arrives as its three UTF-8 bytes.
    EXPECT_EQ(k32->String("exp"), "%TEMP%\\\xe8\xaf\xbe");
    EXPECT_EQ(k32->String(""), "default");
    // Multi-string and number exist in the key but are not text, so they read like the absent name
    // below.
    EXPECT_EQ(k32->String("multi"), std::nullopt);
    EXPECT_EQ(k32->String("count"), std::nullopt);
    EXPECT_EQ(k32->String("absent"), std::nullopt);
    EXPECT_EQ(k64->String("temp path"), "D:\\sixty-four");
    EXPECT_FALSE(os::RegKey::Open(narrowPath + "\\absent", RegView::Bit32));

    // Each view has a key of its own under SOFTWARE, so both must be deleted.
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), KEY_WOW64_32KEY, 0);
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), KEY_WOW64_64KEY, 0);
}
#endif
