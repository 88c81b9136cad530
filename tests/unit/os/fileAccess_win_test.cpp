// The access list that setting.ini gets. Wine keeps no access lists on files (it maps them to Unix
// mode bits), so there the list is looked at as it is handed to the system; on Windows it is also
// read back as the system keeps it.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <vector>

#include "os/fileAccess.h"
#include "os/fileAccess_win.h"
#include "support/files.h"

namespace fs = std::filesystem;

namespace {

bool isSid(PSID sid, WELL_KNOWN_SID_TYPE type) {
    BYTE want[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof want;
    return CreateWellKnownSid(type, nullptr, want, &size) && EqualSid(sid, want);
}

// Full control for SYSTEM and Administrators, each exactly once, and no other entry.
void expectAdminsOnly(PACL dacl) {
    ASSERT_NE(dacl, nullptr);
    ASSERT_EQ(dacl->AceCount, 2);
    int system = 0, admins = 0;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACE_HEADER* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
        ASSERT_EQ(ace->AceType, ACCESS_ALLOWED_ACE_TYPE);
        EXPECT_EQ(ace->AceFlags, 0);  // neither inherited nor passed on
        auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
        EXPECT_EQ(allowed->Mask, DWORD(FILE_ALL_ACCESS));
        system += isSid(&allowed->SidStart, WinLocalSystemSid);
        admins += isSid(&allowed->SidStart, WinBuiltinAdministratorsSid);
    }
    EXPECT_EQ(system, 1);
    EXPECT_EQ(admins, 1);
}

struct SetCall {
    std::wstring path;
    SE_OBJECT_TYPE type{};
    SECURITY_INFORMATION info = 0;
    bool ownerOrGroup = false, sacl = false;
    std::vector<BYTE> dacl;  // a copy, the caller frees its own
};
std::vector<SetCall> calls;

DWORD WINAPI recordSet(LPWSTR path, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID owner, PSID group, PACL dacl,
                       PACL sacl) {
    SetCall c{path, type, info, owner || group, sacl != nullptr, {}};
    if (dacl) c.dacl.assign(reinterpret_cast<BYTE*>(dacl), reinterpret_cast<BYTE*>(dacl) + dacl->AclSize);
    calls.push_back(std::move(c));
    return ERROR_SUCCESS;
}

bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

fs::path tempIni() {
    return fs::temp_directory_path() / ("halden-acl-" + std::to_string(std::random_device{}()) + ".ini");
}

}  // namespace

TEST(FileAccess, AsksForAProtectedListOfSystemAndAdministrators) {
    calls.clear();
    auto r = os::win::restrictToAdmins("C:\\Program Files\\Zarvo\\halden-client\\setting.ini", &recordSet);
    ASSERT_TRUE(r) << r.error().text;
    ASSERT_EQ(calls.size(), 1u);
    const SetCall& c = calls[0];
    EXPECT_EQ(c.path, L"C:\\Program Files\\Zarvo\\halden-client\\setting.ini");
    EXPECT_EQ(c.type, SE_FILE_OBJECT);
    // Protected: nothing is inherited from the folder, where Users may read.
    EXPECT_EQ(c.info, SECURITY_INFORMATION(DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION));
    EXPECT_FALSE(c.ownerOrGroup);
    EXPECT_FALSE(c.sacl);
    ASSERT_FALSE(c.dacl.empty());
    expectAdminsOnly(reinterpret_cast<PACL>(const_cast<BYTE*>(c.dacl.data())));
}

TEST(FileAccess, TheSystemKeepsOnlySystemAndAdministrators) {
    const fs::path file = tempIni();
    testing_support::writeFile(file, "[storage]\naccessKeySecret = s\n");
    auto r = os::restrictToAdmins(file.string());
    ASSERT_TRUE(r) << r.error().text;
    if (underWine()) {
        fs::remove(file);
        GTEST_SKIP() << "wine keeps no access lists on files";
    }
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(file.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                    nullptr, &dacl, nullptr, &sd),
              DWORD(ERROR_SUCCESS));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED) << std::hex << control;
    expectAdminsOnly(dacl);
    LocalFree(sd);
    fs::remove(file);
}

TEST(FileAccess, AMissingFileIsAnError) {
    auto r = os::restrictToAdmins((fs::temp_directory_path() / "halden-acl-missing" / "setting.ini").string());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find("setting.ini"), std::string::npos) << r.error().text;
}
