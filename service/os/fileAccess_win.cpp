#include "os/fileAccess_win.h"

#include "os/fileAccess.h"
#include "os/winText.h"

namespace os {

namespace win {

base::Result<> restrictToAdmins(const std::string& path, SetNamedSecurityInfoFn set) {
    auto fail = [&](DWORD code) { return base::fail("restrict access to " + path + ": " + errorText(code)); };
    BYTE systemSid[SECURITY_MAX_SID_SIZE], adminsSid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof systemSid;
    if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, systemSid, &size)) return fail(GetLastError());
    size = sizeof adminsSid;
    if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, adminsSid, &size)) return fail(GetLastError());

    EXPLICIT_ACCESSW entries[2] = {};
    PSID sids[2] = {systemSid, adminsSid};
    for (int i = 0; i < 2; ++i) {
        entries[i].grfAccessPermissions = FILE_ALL_ACCESS;
        entries[i].grfAccessMode = SET_ACCESS;
        entries[i].grfInheritance = NO_INHERITANCE;
        entries[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
        entries[i].Trustee.TrusteeType = i == 0 ? TRUSTEE_IS_USER : TRUSTEE_IS_GROUP;
        entries[i].Trustee.ptstrName = static_cast<LPWSTR>(sids[i]);
    }
    PACL acl = nullptr;
    if (DWORD e = SetEntriesInAclW(2, entries, nullptr, &acl); e != ERROR_SUCCESS) return fail(e);
    std::wstring wide = win::widen(path);
    // Protected: the folder's entries (Users may read Program Files) are not inherited.
    DWORD e = set(wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                  nullptr, nullptr, acl, nullptr);
    LocalFree(acl);
    if (e != ERROR_SUCCESS) return fail(e);
    return {};
}

}  // namespace win

base::Result<> restrictToAdmins(const std::string& path) { return win::restrictToAdmins(path, &SetNamedSecurityInfoW); }

}  // namespace os
