// The access list that setting.ini gets, set on a file or given at its creation. Wine keeps no
// access lists on files (it maps them to Unix mode bits), so there the list is looked at as it is
// handed to the system; on Windows it is also read back as the system keeps it.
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

namespace {

struct CreateCall {
    std::wstring path;
    DWORD access = 0, share = 0, disposition = 0;
    bool hasSd = false, inherit = true, protectedDacl = false;
    std::vector<BYTE> dacl;
};
std::vector<CreateCall> creates;

HANDLE WINAPI recordCreate(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition,
                           DWORD flags, HANDLE templ) {
    CreateCall c;
    c.path = path;
    c.access = access;
    c.share = share;
    c.disposition = disposition;
    if (sa && sa->lpSecurityDescriptor) {
        c.hasSd = true;
        c.inherit = sa->bInheritHandle;
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        if (GetSecurityDescriptorControl(sa->lpSecurityDescriptor, &control, &revision))
            c.protectedDacl = control & SE_DACL_PROTECTED;
        BOOL present = FALSE, defaulted = FALSE;
        PACL dacl = nullptr;
        if (GetSecurityDescriptorDacl(sa->lpSecurityDescriptor, &present, &dacl, &defaulted) && present && dacl)
            c.dacl.assign(reinterpret_cast<BYTE*>(dacl), reinterpret_cast<BYTE*>(dacl) + dacl->AclSize);
    }
    creates.push_back(std::move(c));
    return CreateFileW(path, access, share, sa, disposition, flags, templ);
}

std::string readAll(HANDLE h) {
    std::string out;
    char buf[256];
    DWORD n = 0;
    SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
    return out;
}

}  // namespace

// The list goes with the creation: the file never exists with the folder's entries.
TEST(FileAccess, CreatesNewWithTheProtectedListAtOnce) {
    creates.clear();
    const fs::path file = tempIni();
    auto f = os::win::createForAdmins(file.string(), &recordCreate);
    ASSERT_TRUE(f) << f.error().text;
    ASSERT_GE(std::fputs("[storage]\n", *f), 0);
    std::fclose(*f);
    ASSERT_EQ(creates.size(), 1u);
    const CreateCall& c = creates[0];
    EXPECT_EQ(c.path, file.wstring());
    EXPECT_EQ(c.disposition, DWORD(CREATE_NEW));
    EXPECT_EQ(c.share, 0u);
    ASSERT_TRUE(c.hasSd);
    EXPECT_FALSE(c.inherit);
    EXPECT_TRUE(c.protectedDacl);
    ASSERT_FALSE(c.dacl.empty());
    expectAdminsOnly(reinterpret_cast<PACL>(const_cast<BYTE*>(c.dacl.data())));
    EXPECT_EQ(testing_support::readFile(file), "[storage]\n");

    // An existing name is refused, and what is there stays as it was.
    auto again = os::createForAdmins(file.string());
    EXPECT_FALSE(again);
    if (again) std::fclose(*again);
    EXPECT_EQ(testing_support::readFile(file), "[storage]\n");
    fs::remove(file);
}

// A temporary file that another program holds open is not written into: the run fails while it
// is held, and the holder never reads the text.
TEST(FileAccess, AHeldTemporaryFileIsNeverWrittenInto) {
    const fs::path target = tempIni(), temp = fs::path(target.wstring() + L".new");
    testing_support::writeFile(target, "old");
    testing_support::writeFile(temp, "");
    HANDLE held = CreateFileW(temp.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    auto r = os::replaceForAdmins(target.string(), "[storage]\naccessKeySecret = s\n");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text.find(".new"), std::string::npos) << r.error().text;
    EXPECT_EQ(readAll(held), "");
    EXPECT_EQ(testing_support::readFile(target), "old");
    CloseHandle(held);

    // Once it is let go, a leftover goes and the settings are replaced.
    auto ok = os::replaceForAdmins(target.string(), "[storage]\naccessKeySecret = s\n");
    ASSERT_TRUE(ok) << ok.error().text;
    EXPECT_EQ(testing_support::readFile(target), "[storage]\naccessKeySecret = s\n");
    EXPECT_FALSE(fs::exists(temp));
    fs::remove(target);
}
