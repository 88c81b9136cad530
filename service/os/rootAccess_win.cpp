/*
 * Replaces the access list of an already open folder with inheritable grants: full control for the
 * system account and administrators, read and execute for ordinary users. The grants table becomes
 * access entries, then an access list, then a protected descriptor that the caller's set function
 * applies. A failing step returns an error naming the folder as shown.
 */
#include <windows.h>

#include <aclapi.h>

#include "os/beneath_win.h"
#include "os/winText.h"

namespace os::win {

base::Result<> protectRoot(HANDLE folder, const std::string& shown, SetKernelObjectSecurityFn set) {
    auto fail = [&](DWORD code) { return base::fail("protect " + shown + ": " + errorText(code)); };
    struct Grant {
        WELL_KNOWN_SID_TYPE sid;
        DWORD rights;
        TRUSTEE_TYPE type;
    } grants[] = {
        {WinLocalSystemSid, FILE_ALL_ACCESS, TRUSTEE_IS_USER},
        {WinBuiltinAdministratorsSid, FILE_ALL_ACCESS, TRUSTEE_IS_GROUP},
        // The classroom client reads the materials over HTTP; nobody else writes here.
        {WinBuiltinUsersSid, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE, TRUSTEE_IS_GROUP},
    };
    constexpr int n = sizeof grants / sizeof grants[0];
    BYTE sids[n][SECURITY_MAX_SID_SIZE];
    EXPLICIT_ACCESSW entries[n] = {};
    for (int i = 0; i < n; ++i) {
        DWORD size = sizeof sids[i];
        if (!CreateWellKnownSid(grants[i].sid, nullptr, sids[i], &size)) return fail(GetLastError());
        entries[i].grfAccessPermissions = grants[i].rights;
        entries[i].grfAccessMode = SET_ACCESS;
        entries[i].grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
        entries[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
        entries[i].Trustee.TrusteeType = grants[i].type;
        // With TRUSTEE_IS_SID this field carries a SID pointer, so sids must outlive the
        // SetEntriesInAclW call.
        entries[i].Trustee.ptstrName = static_cast<LPWSTR>(static_cast<PSID>(sids[i]));
    }
    PACL acl = nullptr;
    // No old list is passed in, so the new one holds these grants alone.
    if (DWORD e = SetEntriesInAclW(n, entries, nullptr, &acl); e != ERROR_SUCCESS) return fail(e);
    SECURITY_DESCRIPTOR sd{};
    DWORD err = ERROR_SUCCESS;
    // Protected: the entries of the temp folder above, where pupils may write, are not inherited.
    if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) || !SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED) ||
        !set(folder, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, &sd))
        err = GetLastError();
    // The descriptor only points at acl, so the list is freed after set has used it.
    LocalFree(acl);
    if (err != ERROR_SUCCESS) return fail(err);
    return {};
}

}  // namespace os::win
