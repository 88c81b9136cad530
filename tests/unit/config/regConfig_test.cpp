/*
 * Checks how ReadRegConfs fills config::RegConfs from a registry export file, and for which roles
 * Apply reads the registry. writeRegistry turns a map of keys into such a file, readWith points
 * the HALDEN_REGISTRY environment variable at it for one read and then deletes it, and recordNames
 * lists the records that came out. The results live in a global, so they must be checked before
 * the next read. Captured log messages show which keys were asked for and in what order.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "config/config.h"
#include "config/regConfig.h"
#include "support/logCapture.h"

namespace {

using Keys = std::map<std::string, std::vector<std::string>>;  // application key -> value lines

// A registry file with the given keys in the 32-bit view (or the 64-bit one), each read from a
// file of its own: the reader keeps what it parsed per file.
std::string writeRegistry(const Keys& keys, bool bit32 = true) {
    // The process id keeps parallel test processes apart, and the counter keeps the files of one
    // process apart.
    static int n = 0;
    auto path = std::filesystem::temp_directory_path() /
                ("regconf-" + std::to_string(::getpid()) + "-" + std::to_string(++n) + ".reg");
    std::ofstream out(path, std::ios::binary);
    out << "Windows Registry Editor Version 5.00\r\n\r\n";
    for (const auto& [app, lines] : keys) {
        // WOW6432Node is where 64-bit Windows keeps the 32-bit view of SOFTWARE, so this one path
        // part decides which view a key belongs to.
        out << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\" << (bit32 ? "WOW6432Node\\" : "") << "Zarvo\\" << app << "]\r\n";
        for (const auto& l : lines) out << l << "\r\n";
        out << "\r\n";
    }
    return path.string();
}

void readWith(const std::string& file, bool teacher) {
    ::setenv("HALDEN_REGISTRY", file.c_str(), 1);
    // RegConfs is not cleared first: the read itself has to drop what an earlier one left. The
    // case without a client key relies on this, expecting an empty update path after cases that
    // set one.
    config::ReadRegConfs(teacher);
    ::unsetenv("HALDEN_REGISTRY");
    // Removing a file that does not exist is no error, so the path of a missing file can be passed
    // in as well.
    std::filesystem::remove(file);
}

std::vector<std::string> recordNames() {
    std::vector<std::string> out;
    for (const auto& [k, _] : config::RegConfs.RegM) out.push_back(k);
    return out;
}

// Holds the keys of both the student and the teacher client, so the tests can tell that the role
// picks one of them. Some paths end in a separator and some do not, which shows where one gets
// added.
const Keys kStudentPc = {
    {"warden",
     {R"("temp path"="/srv/classroom/")", R"("update path"="/opt/zarvo/warden-update")", R"("install path"="/opt/zarvo/warden")",
      R"("version"="2.4.1")", R"("install date"="2026-09-01")"}},
    {"Mordal-Student", {R"("update path"="/opt/zarvo/Pelmora.exe --silent")", R"("update cycle"="30")",
                        R"("install path"="/opt/zarvo/student/")", R"("version"="5.0.3")"}},
    {"Mordal-Teacher", {R"("update path"="/opt/zarvo/teacher-update")", R"("update cycle"="20")"}},
    {"eng-plume", {R"("install path"="/opt/zarvo/eng")"}},
    {"chn-plume", {R"("install path"="/opt/zarvo/chn")"}},
    {"sci-plume", {R"("install path"="/opt/zarvo/sci")"}},
    {"rewindo", {R"("install path"="/opt/zarvo/rewindo")"}},
};

}  // namespace

TEST(RegConfs, StudentReadsItsKeysInOrder) {
    testing_support::LogCapture log;
    readWith(writeRegistry(kStudentPc), false);
    const auto& c = config::RegConfs;
    EXPECT_EQ(c.TempPath, "/srv/classroom/");
    // The warden key has an update path too and is read first; the client's own value then
    // replaces it. The argument after the program stays, and no separator is added as it is for
    // folders.
    EXPECT_EQ(c.UpdatePath, "/opt/zarvo/Pelmora.exe --silent");
    EXPECT_EQ(c.Updatecycle, 30);
    EXPECT_EQ(recordNames(), (std::vector<std::string>{"Mordal-Student", "chn-plume", "eng-plume", "rewindo", "sci-plume",
                                                       "warden"}));
    const auto& w = c.RegM.at("warden");
    EXPECT_EQ(w.installDate, "2026-09-01");
    // The registry value has no trailing separator and the record gets one. The student path
    // checked below already ends in one, which is not doubled.
    EXPECT_EQ(w.InstallPath, "/opt/zarvo/warden/");
    EXPECT_EQ(w.Version, "2.4.1");
    EXPECT_EQ(w.ExePath, "");
    EXPECT_EQ(c.GetInstallPath("Mordal-Student"), "/opt/zarvo/student/");
    EXPECT_EQ(c.GetVersion("Mordal-Student"), "5.0.3");
    // The key exists in the file but gets no record for this role, and asking for a name without a
    // record gives an empty text.
    EXPECT_EQ(c.GetVersion("Mordal-Teacher"), "");
    EXPECT_EQ(c.GetExePath("warden"), "");
    // The order is part of the check: warden's update path, then the client key for its update
    // data, then the client and the five applications for their records. Paths are logged as read,
    // before the separator is added, so warden's install path appears here without it.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "获取注册表升级数据,update path /opt/zarvo/warden-update",
                                  "获取注册表升级数据,注册表path SOFTWARE\\Zarvo\\Mordal-Student",
                                  "获取注册表升级数据,update path /opt/zarvo/Pelmora.exe --silent",
                                  "获取注册表数据,注册表path SOFTWARE\\Zarvo\\Mordal-Student",
                                  "获取注册表升级数据,install path /opt/zarvo/student/",
                                  "获取注册表数据,注册表path SOFTWARE\\Zarvo\\eng-plume",
                                  "获取注册表升级数据,install path /opt/zarvo/eng",
                                  "获取注册表数据,注册表path SOFTWARE\\Zarvo\\chn-plume",
                                  "获取注册表升级数据,install path /opt/zarvo/chn",
                                  "获取注册表数据,注册表path SOFTWARE\\Zarvo\\sci-plume",
                                  "获取注册表升级数据,install path /opt/zarvo/sci",
                                  "获取注册表数据,注册表path SOFTWARE\\Zarvo\\rewindo",
                                  "获取注册表升级数据,install path /opt/zarvo/rewindo",
                                  "获取注册表数据,注册表path SOFTWARE\\Zarvo\\warden",
                                  "获取注册表升级数据,install path /opt/zarvo/warden",
                              }));
}

TEST(RegConfs, TeacherReadsTheTeacherClient) {
    testing_support::LogCapture log;
    readWith(writeRegistry(kStudentPc), true);
    const auto& c = config::RegConfs;
    EXPECT_EQ(c.UpdatePath, "/opt/zarvo/teacher-update");
    EXPECT_EQ(c.Updatecycle, 20);
    EXPECT_EQ(c.TempPath, "/srv/classroom/");
    EXPECT_EQ(recordNames(), (std::vector<std::string>{"Mordal-Teacher", "warden"}));
    // This key has no install path, and the separator is still added to the empty text, giving a
    // bare slash.
    EXPECT_EQ(c.RegM.at("Mordal-Teacher").InstallPath, "/");
    EXPECT_TRUE(log.has("获取注册表升级数据,注册表path SOFTWARE\\Zarvo\\Mordal-Teacher"));
}

// One change to the student PC per case, and what it does to the records.
TEST(RegConfs, Cases) {
    // The defaults match the unchanged sample, so a case can stop after what it changes. Members
    // are filled by position, though, so a case that wants an installPath has to spell out those
    // before it.
    struct Case {
        const char* what;
        std::string app;                      // the key changed; its lines replace the sample's
        std::vector<std::string> lines;       // no lines and drop: the key is missing
        bool drop = false;
        std::string tempPath = "/srv/classroom/";
        std::string updatePath = "/opt/zarvo/Pelmora.exe --silent";
        int64_t cycle = 30;
        std::string installPath = {};         // wanted InstallPath of app, when set
    } cases[] = {
        {"temp path without its separator", "warden", {R"("temp path"="/srv/classroom")"}},
        {"temp path with doubled separators", "warden", {R"("temp path"="/srv//classroom/")"}},
        {"temp path as a network path keeps its two leading separators", "warden", {R"("temp path"="//nas/share/up")"},
         false, "//nas/share/up/"},
        {"no temp path", "warden", {R"("install path"="/opt/w")"}, false, ""},
        {"temp path of another type", "warden", {R"("temp path"=hex:2f,00)"}, false, ""},
        {"temp path as an expandable string", "warden",
         {R"("temp path"=hex(2):2f,00,74,00,6d,00,70,00,00,00)"}, false, "/tmp/"},
        {"no warden key", "warden", {}, true, ""},
        {"install path missing", "eng-plume", {R"("version"="1")"}, false, "/srv/classroom/",
         "/opt/zarvo/Pelmora.exe --silent", 30, "/"},
        {"install path empty", "eng-plume", {R"("install path"="")"}, false, "/srv/classroom/",
         "/opt/zarvo/Pelmora.exe --silent", 30, "/"},
        {"install path as a network path", "eng-plume", {R"("install path"="//nas/eng")"}, false, "/srv/classroom/",
         "/opt/zarvo/Pelmora.exe --silent", 30, "//nas/eng/"},
        {"update cycle as a number value", "Mordal-Student",
         {R"("update path"="/opt/zarvo/Pelmora.exe --silent")", R"("update cycle"=dword:0000001e)"}, false,
         "/srv/classroom/", "/opt/zarvo/Pelmora.exe --silent", 0},
        {"update cycle with a sign", "Mordal-Student",
         {R"("update path"="/opt/zarvo/Pelmora.exe --silent")", R"("update cycle"="+45")"}, false, "/srv/classroom/",
         "/opt/zarvo/Pelmora.exe --silent", 45},
        {"negative update cycle", "Mordal-Student",
         {R"("update path"="/opt/zarvo/Pelmora.exe --silent")", R"("update cycle"="-5")"}, false, "/srv/classroom/",
         "/opt/zarvo/Pelmora.exe --silent", -5},
        {"update cycle not a number", "Mordal-Student",
         {R"("update path"="/opt/zarvo/Pelmora.exe --silent")", R"("update cycle"="15m")"}, false, "/srv/classroom/",
         "/opt/zarvo/Pelmora.exe --silent", 0},
        {"no client key", "Mordal-Student", {}, true, "/srv/classroom/", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing_support::LogCapture log;
        Keys keys = kStudentPc;
        if (c.drop) keys.erase(c.app);
        else keys[c.app] = c.lines;
        readWith(writeRegistry(keys), false);
        const auto& r = config::RegConfs;
        EXPECT_EQ(r.TempPath, c.tempPath);
        EXPECT_EQ(r.UpdatePath, c.updatePath);
        EXPECT_EQ(r.Updatecycle, c.cycle);
        EXPECT_EQ(r.RegM.contains(c.app), !c.drop);
        // A key that is present gives a record even when most of its values are missing. The six
        // are the student client, the three plume keys, rewindo and warden; the teacher key in the
        // sample is not counted.
        EXPECT_EQ(r.RegM.size(), c.drop ? 5u : 6u);
        if (!c.installPath.empty()) {
            EXPECT_EQ(r.GetInstallPath(c.app), c.installPath);
        }
    }
}

// The service reads the 32-bit view only; a missing file leaves every record empty.
TEST(RegConfs, OnlyThe32BitViewCounts) {
    {
        testing_support::LogCapture log;
        readWith(writeRegistry(kStudentPc, false), false);
        EXPECT_EQ(config::RegConfs.TempPath, "");
        EXPECT_EQ(config::RegConfs.UpdatePath, "");
        EXPECT_EQ(config::RegConfs.Updatecycle, 0);
        EXPECT_TRUE(config::RegConfs.RegM.empty());
    }
    testing_support::LogCapture log;
    readWith("/nonexistent/registry.reg", false);
    EXPECT_TRUE(config::RegConfs.RegM.empty());
    // The full student read logs 15 messages. The 8 absent here are the two update paths and the
    // six install paths, for which there is no key to read.
    EXPECT_EQ(log.messages().size(), 7u);  // the client key and the six application keys are named
}

// The settings decide whether the registry is read at all: a role other than the two exact words
// runs as a teacher with no records, on a PC whose registry has them.
TEST(RegConfs, OnlyTheTwoRolesReadTheRegistry) {
    struct Case {
        const char* role;
        std::vector<std::string> records;
    } cases[] = {
        {"student", {"Mordal-Student", "chn-plume", "eng-plume", "rewindo", "sci-plume", "warden"}},
        {"teacher", {"Mordal-Teacher", "warden"}},
        {"Student", {}},
        {"", {}},
        {"admin", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.role);
        auto ini = config::IniFile::Parse(std::string("[system]\nclientType=") + c.role + "\n");
        ASSERT_TRUE(ini);
        // Apply leaves RegConfs untouched for the other roles, so records from the case before
        // would look like a read.
        config::RegConfs = config::RegConfigs{};
        testing_support::LogCapture log;
        std::string file = writeRegistry(kStudentPc);
        ::setenv("HALDEN_REGISTRY", file.c_str(), 1);
        config::Apply(*ini);
        ::unsetenv("HALDEN_REGISTRY");
        std::filesystem::remove(file);
        EXPECT_EQ(recordNames(), c.records);
        if (c.records.empty()) {
            EXPECT_EQ(config::RegConfs.TempPath, "");
            EXPECT_EQ(config::RegConfs.UpdatePath, "");
            EXPECT_EQ(config::RegConfs.Updatecycle, 0);
            EXPECT_EQ(log.text(), "");  // not one key was opened
        }
    }
}
