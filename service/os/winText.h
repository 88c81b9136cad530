#pragma once
// UTF-8 <-> UTF-16 and system error texts for the Windows side of the seam.
#include <windows.h>

#include <string>

namespace os::win {

std::wstring widen(const std::string& s);
std::string narrow(const std::wstring& s);
// The system's text for an error code, without the trailing line break.
std::string errorText(DWORD code);

}  // namespace os::win
