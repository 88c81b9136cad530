/*
 * Converts text between UTF-8 and UTF-16 by asking Windows for the length first and then filling a
 * string of exactly that size, and turns system error codes into UTF-8 messages through the same
 * conversion.
 */
#include "os/winText.h"

namespace os::win {

std::wstring widen(const std::string& s) {
    // MultiByteToWideChar reports a length of zero as an error, so empty text never reaches it.
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
    std::wstring w(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
    return w;
}

std::string narrow(const std::wstring& w) {
    if (w.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

std::string errorText(DWORD code) {
    wchar_t* buf = nullptr;
    // The system allocates the message buffer, which is why LocalFree must release it below.
    // Inserts are ignored because no arguments are passed for them.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text;
    if (n && buf) {
        text = narrow(std::wstring(buf, n));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    } else {
        text = "error " + std::to_string(code);
    }
    if (buf) LocalFree(buf);
    return text;
}

}  // namespace os::win
