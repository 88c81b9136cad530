/*
 * Builds an access list for SYSTEM and Administrators and either sets it on an existing file or
 * creates a file with it. Both paths get the list from one helper, own it, and must release it
 * with LocalFree on success and failure alike. The system call that applies the list comes in as a
 * parameter, and the public functions at the end pass the real one. A created file goes from
 * handle to descriptor to stream, each taking over ownership from the one before.
 */
#include "os/fileAccess_win.h"

#include <fcntl.h>
#include <io.h>

#include "os/fileAccess.h"
#include "os/winText.h"

namespace os {

namespace win {

namespace {

// Full control for SYSTEM and Administrators, no other entry; freed with LocalFree.
base::Result<PACL> adminsOnlyAcl(const std::string& path) {
    auto fail = [&](DWORD code) { return base::fail("restrict access to " + path + ": " + errorText(code)); };
    BYTE systemSid[SECURITY_MAX_SID_SIZE], adminsSid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof systemSid;
    if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, systemSid, &size)) return fail(GetLastError());
    // CreateWellKnownSid overwrote size with the length of the first SID, so it is set back to the
    // full buffer.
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
        // With TRUSTEE_IS_SID this field carries a SID pointer, not a name. The SIDs may live on
        // the stack because the finished list holds copies of them.
        entries[i].Trustee.ptstrName = static_cast<LPWSTR>(sids[i]);
    }
    PACL acl = nullptr;
    // No old list is passed in, so the result holds these two entries alone.
    if (DWORD e = SetEntriesInAclW(2, entries, nullptr, &acl); e != ERROR_SUCCESS) return fail(e);
    return acl;
}

}  // namespace

base::Result<> restrictToAdmins(const std::string& path, SetNamedSecurityInfoFn set) {
    auto acl = adminsOnlyAcl(path);
    if (!acl) return std::unexpected(acl.error());
    std::wstring wide = win::widen(path);
    // Protected: the folder's entries (Users may read Program Files) are not inherited.
    DWORD e = set(wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                  nullptr, nullptr, *acl, nullptr);
    // Released before the result is tested, so both outcomes free it.
    LocalFree(*acl);
    if (e != ERROR_SUCCESS) return base::fail("restrict access to " + path + ": " + errorText(e));
    return {};
}

base::Result<std::FILE*> createForAdmins(const std::string& path, CreateFileWFn create) {
    auto acl = adminsOnlyAcl(path);
    if (!acl) return std::unexpected(acl.error());
    // For use only while the list is still held, as it frees it. The error code is an argument so
    // that GetLastError() is read before LocalFree can change it.
    auto fail = [&](const std::string& what, DWORD code) {
        LocalFree(*acl);
        return base::fail(what + " " + path + ": " + errorText(code));
    };
    // The list goes with the creation itself, protected so that the folder's entries are not
    // added to it.
    SECURITY_DESCRIPTOR sd;
    if (!InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION)) return fail("create", GetLastError());
    // The descriptor only points to the list, which therefore has to outlive the create call. TRUE
    // marks the list as present; without it the file would get a default one.
    if (!SetSecurityDescriptorDacl(&sd, TRUE, *acl, FALSE)) return fail("create", GetLastError());
    if (!SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) return fail("create", GetLastError());
    // FALSE keeps child processes from inheriting the handle.
    SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
    std::wstring wide = win::widen(path);
    // Not shared while it is written; CREATE_NEW refuses a file or link already there.
    HANDLE h = create(wide.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail("create", GetLastError());
    LocalFree(*acl);
    int fd = _open_osfhandle(intptr_t(h), _O_BINARY | _O_WRONLY);
    // From here the list is gone, so errors no longer go through fail(). The handle is still ours,
    // and must be closed before the delete because it was opened without sharing.
    if (fd < 0) {
        CloseHandle(h);
        DeleteFileW(wide.c_str());
        return base::fail("open " + path + ": no descriptor");
    }
    std::FILE* f = _fdopen(fd, "wb");
    if (!f) {
        // The descriptor now owns the handle, so closing it closes both; a separate CloseHandle
        // would be a second close.
        _close(fd);
        DeleteFileW(wide.c_str());
        return base::fail("open " + path + ": no stream");
    }
    return f;
}

}  // namespace win

base::Result<> restrictToAdmins(const std::string& path) { return win::restrictToAdmins(path, &SetNamedSecurityInfoW); }

base::Result<std::FILE*> createForAdmins(const std::string& path) { return win::createForAdmins(path, &CreateFileW); }

}  // namespace os
