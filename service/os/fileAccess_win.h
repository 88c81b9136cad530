#pragma once
// The Windows side of os::restrictToAdmins and os::createForAdmins, with the call that sets the
// access list or creates the file as a parameter so that tests can see what is asked of it: wine keeps no access lists on files (it maps them to
// Unix mode bits), so reading one back there shows nothing of it.
#include <windows.h>
#include <aclapi.h>

#include <cstdio>
#include <string>

#include "base/error.h"

namespace os::win {

using SetNamedSecurityInfoFn = DWORD(WINAPI*)(LPWSTR, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID, PSID, PACL, PACL);

base::Result<> restrictToAdmins(const std::string& path, SetNamedSecurityInfoFn set);

using CreateFileWFn = HANDLE(WINAPI*)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);

base::Result<std::FILE*> createForAdmins(const std::string& path, CreateFileWFn create);

}  // namespace os::win
