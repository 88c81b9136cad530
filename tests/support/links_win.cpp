/*
 * Makes junctions and symbolic links through the Win32 API and recognises them by their reparse
 * attribute. A junction is built in two steps, an empty folder and then the reparse data written
 * onto it, and a failure in the second step removes the folder again.
 */
#include <windows.h>

#include <winioctl.h>

#include <cstddef>
#include <vector>

#include "support/links.h"

namespace fs = std::filesystem;

namespace testing_support {

namespace {
std::string lastError(const char* what) { return std::string(what) + " failed, error " + std::to_string(GetLastError()); }

// The mount-point reparse data of a junction; mingw's headers do not publish the structure.
struct MountPointBuffer {
    DWORD tag;
    WORD dataLength;
    WORD reserved;
    WORD substituteOffset, substituteLength, printOffset, printLength;
    WCHAR path[1];
};
}  // namespace

bool makeFolderLink(const fs::path& link, const fs::path& target, std::string& why) {
    std::wstring substitute = L"\\??\\" + fs::absolute(target).wstring(), print = fs::absolute(target).wstring();
    if (!CreateDirectoryW(link.c_str(), nullptr)) {
        why = lastError("CreateDirectoryW");
        return false;
    }
    // A folder can be opened only with backup semantics; the other flag opens the reparse point
    // itself.
    HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        why = lastError("CreateFileW");
        RemoveDirectoryW(link.c_str());
        return false;
    }
    size_t pathBytes = (substitute.size() + 1 + print.size() + 1) * sizeof(WCHAR);
    std::vector<char> buf(offsetof(MountPointBuffer, path) + pathBytes);
    auto* m = reinterpret_cast<MountPointBuffer*>(buf.data());
    m->tag = IO_REPARSE_TAG_MOUNT_POINT;
    // The 8 bytes are the four offset and length fields. For target C:\t the names have 8 and 4
    // characters, so pathBytes is 28, dataLength 36 and printOffset 18; lengths leave out the
    // terminating zeros.
    m->dataLength = WORD(8 + pathBytes);
    m->substituteOffset = 0;
    m->substituteLength = WORD(substitute.size() * sizeof(WCHAR));
    m->printOffset = WORD((substitute.size() + 1) * sizeof(WCHAR));
    m->printLength = WORD(print.size() * sizeof(WCHAR));
    std::copy(substitute.begin(), substitute.end(), m->path);
    std::copy(print.begin(), print.end(), m->path + substitute.size() + 1);
    m->path[substitute.size()] = 0;
    m->path[substitute.size() + 1 + print.size()] = 0;
    DWORD got = 0;
    BOOL ok = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buf.data(), DWORD(buf.size()), nullptr, 0, &got, nullptr);
    // The error is read before CloseHandle, which could overwrite it.
    if (!ok) why = lastError("FSCTL_SET_REPARSE_POINT");
    CloseHandle(h);
    if (!ok) RemoveDirectoryW(link.c_str());
    return ok;
}

bool makeFileLink(const fs::path& link, const fs::path& target, std::string& why) {
    // Unprivileged creation needs developer mode; without it the test is skipped.
    if (!CreateSymbolicLinkW(link.c_str(), fs::absolute(target).c_str(), 0x2 /* allow unprivileged */)) {
        why = lastError("CreateSymbolicLinkW");
        return false;
    }
    // wine 8 answers success and makes nothing.
    if (isLink(link)) return true;
    why = "CreateSymbolicLinkW reported success but made no link";
    return false;
}

bool isLink(const fs::path& p) {
    // The attributes are those of the link itself, not of its target.
    DWORD a = GetFileAttributesW(p.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace testing_support
