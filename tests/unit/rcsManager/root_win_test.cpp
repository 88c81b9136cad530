// The root on Windows: its access list (as asked of the system everywhere, as kept on Windows
// itself: wine keeps no access lists on files); a short 8.3 alias refused after opening; a
// junction whose name ends in a blank, beside an old key folder of the name without it, taken
// for neither. wine 8 makes no junctions, so that case runs on Windows only.
#include <windows.h>

#include <aclapi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "biz/rcsManager/rcsManager.h"
#include "os/beneath.h"
#include "os/beneath_win.h"
#include "os/mappedFile.h"
#include "os/paths.h"
#include "support/files.h"
#include "support/links.h"
#include "support/logCapture.h"

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

fs::path freshBase(const char* what) {
    return fs::temp_directory_path() /
           (std::string("halden-") + what + "-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
}

bool isSid(PSID sid, WELL_KNOWN_SID_TYPE type) {
    BYTE want[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof want;
    return CreateWellKnownSid(type, nullptr, want, &size) && EqualSid(sid, want);
}

// SYSTEM and Administrators full control, Users read and execute, each passed on to folders and
// files inside, none of them inherited from above.
void expectRootList(PACL dacl) {
    ASSERT_NE(dacl, nullptr);
    ASSERT_EQ(dacl->AceCount, 3);
    int system = 0, admins = 0, users = 0;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACE_HEADER* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
        ASSERT_EQ(ace->AceType, ACCESS_ALLOWED_ACE_TYPE);
        EXPECT_EQ(ace->AceFlags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
        auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
        PSID sid = &allowed->SidStart;
        if (isSid(sid, WinBuiltinUsersSid)) {
            ++users;
            EXPECT_EQ(allowed->Mask, DWORD(FILE_GENERIC_READ | FILE_GENERIC_EXECUTE));
        } else {
            system += isSid(sid, WinLocalSystemSid);
            admins += isSid(sid, WinBuiltinAdministratorsSid);
            EXPECT_EQ(allowed->Mask, DWORD(FILE_ALL_ACCESS));
        }
    }
    EXPECT_EQ(system, 1);
    EXPECT_EQ(admins, 1);
    EXPECT_EQ(users, 1);
}

struct SetCall {
    HANDLE h = nullptr;
    SECURITY_INFORMATION info = 0;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    bool ownerOrGroup = false;
    std::vector<BYTE> dacl;
};
std::vector<SetCall> calls;

BOOL WINAPI recordSet(HANDLE h, SECURITY_INFORMATION info, PSECURITY_DESCRIPTOR sd) {
    SetCall c{h, info};
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &c.control, &revision);
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    PSID owner = nullptr, group = nullptr;
    GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    GetSecurityDescriptorOwner(sd, &owner, &defaulted);
    GetSecurityDescriptorGroup(sd, &group, &defaulted);
    c.ownerOrGroup = owner || group;
    if (present && dacl) c.dacl.assign(reinterpret_cast<BYTE*>(dacl), reinterpret_cast<BYTE*>(dacl) + dacl->AclSize);
    calls.push_back(std::move(c));
    return TRUE;
}

}  // namespace

TEST(CacheRootWin, AsksForAProtectedListOnTheFolderAlone) {
    calls.clear();
    HANDLE h = reinterpret_cast<HANDLE>(0x1234);
    auto r = os::win::protectRoot(h, "C:\\Temp\\resource", &recordSet);
    ASSERT_TRUE(r) << r.error().text;
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].h, h);
    EXPECT_EQ(calls[0].info, SECURITY_INFORMATION(DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION));
    EXPECT_TRUE(calls[0].control & SE_DACL_PROTECTED) << std::hex << calls[0].control;
    EXPECT_FALSE(calls[0].ownerOrGroup);
    ASSERT_FALSE(calls[0].dacl.empty());
    expectRootList(reinterpret_cast<PACL>(calls[0].dacl.data()));
}

TEST(CacheRootWin, TheSystemKeepsTheList) {
    fs::path root = freshBase("rootacl");
    {
        auto held = os::BeneathRoot::Open(os::fromPath(root));
        ASSERT_TRUE(held) << held.error().text;
    }
    if (underWine()) {
        fs::remove_all(root);
        GTEST_SKIP() << "wine keeps no access lists on files";
    }
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(root.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    &dacl, nullptr, &sd),
              DWORD(ERROR_SUCCESS));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED) << std::hex << control;
    expectRootList(dacl);
    LocalFree(sd);
    fs::remove_all(root);
}

// While the service holds the root, nobody renames or removes it.
TEST(CacheRootWin, TheHeldRootCannotBeMovedOrRemoved) {
    fs::path root = freshBase("rootheld");
    {
        auto held = os::BeneathRoot::Open(os::fromPath(root));
        ASSERT_TRUE(held) << held.error().text;
        EXPECT_FALSE(MoveFileExW(root.c_str(), (root.wstring() + L"-moved").c_str(), 0));
        EXPECT_FALSE(RemoveDirectoryW(root.c_str()));
        EXPECT_TRUE(fs::is_directory(root));
    }
    fs::remove_all(root);
}

// The short 8.3 name of a working file reaches the file under another name: opened, it shows its
// own name, and is refused.
TEST(CacheRootWin, AShortAliasIsRefused) {
    fs::path root = freshBase("rootalias");
    writeFile(root / "k" / "lesson.partial", "half a lesson");
    wchar_t shortPath[MAX_PATH] = {};
    DWORD n = GetShortPathNameW((root / "k" / "lesson.partial").c_str(), shortPath, MAX_PATH);
    std::wstring shortName = n ? fs::path(shortPath).filename().wstring() : L"";
    if (shortName.empty() || shortName == L"lesson.partial") {
        fs::remove_all(root);
        GTEST_SKIP() << "no short names on this volume";
    }
    std::string alias = os::fromPath(fs::path(shortName));
    {
        auto held = os::BeneathRoot::Open(os::fromPath(root));
        ASSERT_TRUE(held) << held.error().text;
        EXPECT_TRUE(os::MappedFile::OpenBeneath(*held, "k/lesson.partial"));
        auto viaAlias = os::MappedFile::OpenBeneath(*held, "k/" + alias);
        ASSERT_FALSE(viaAlias) << alias << " served the file";
        EXPECT_NE(viaAlias.error().text.find("another entry"), std::string::npos) << viaAlias.error().text;
        EXPECT_FALSE(os::removeFileBeneath(*held, "k/" + alias));
        EXPECT_TRUE(fs::exists(root / "k" / "lesson.partial"));

        rcsManager::RcsMng rcs;
        ASSERT_TRUE(rcs.OpenRoot(os::fromPath(root)));
        net::LocalRequest req;
        req.query = {{"rcsKey", "k"}, {"rcsName", alias}};
        net::LocalResponse res;
        rcs.GetResource(req, res);
        EXPECT_EQ(res.status, 404) << alias;
    }
    fs::remove_all(root);
}

// "K " seen through a path that ends in it is "K"; through a path that goes on below it, it is
// the junction "K ". Beside an old key folder "K", the junction and what it leads to stay.
TEST(CacheRootWin, AJunctionWhoseNameEndsInABlankIsLeftAlone) {
    fs::path base = freshBase("rootblank"), root = base / "resource", outside = base / "outside";
    writeFile(outside / "victim.txt", "keep");
    writeFile(root / "K" / "old.txt", "old");
    std::string why;
    fs::path junction = L"\\\\?\\" + fs::absolute(root).wstring() + L"\\K ";
    if (!testing_support::makeFolderLink(junction, outside, why)) {
        fs::remove_all(base);
        GTEST_SKIP() << "no junction can be made here (wine 8 makes none): " << why;
    }
    {
        auto held = os::BeneathRoot::Open(os::fromPath(root));
        ASSERT_TRUE(held) << held.error().text;
        testing_support::LogCapture log;
        int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        rcsManager::scanOverdueRcs(*held, now + 20 * 86400);
        EXPECT_TRUE(log.has("not a plain name")) << log.text();
    }
    EXPECT_EQ(readFile(outside / "victim.txt"), "keep");
    EXPECT_FALSE(fs::exists(root / "K" / "old.txt"));
    RemoveDirectoryW(junction.c_str());
    fs::remove_all(base);
}
