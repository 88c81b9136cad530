/*
 * Loads modules with LoadLibraryA, finds their exports by name, and converts GBK to UTF-8 by way
 * of UTF-16.
 */
#include <windows.h>

#include "hostOs.h"

namespace voicecheck_host {

void* LoadModule(const std::string& path, std::string& error) {
    HMODULE module = LoadLibraryA(path.c_str());
    if (!module) error = "LoadLibrary failed, error " + std::to_string(GetLastError());
    return reinterpret_cast<void*>(module);
}

void* FindSymbol(void* module, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

std::string GbkToUtf8(const std::string& gbk) {
    // MultiByteToWideChar fails on a length of zero, so empty text returns early.
    if (gbk.empty()) return {};
    // Each conversion runs twice, first to get the size, then to fill: b5 f7 gives n = 1, then m =
    // 3.
    int n = MultiByteToWideChar(936, 0, gbk.data(), int(gbk.size()), nullptr, 0);
    std::wstring wide(size_t(n), L'\0');
    MultiByteToWideChar(936, 0, gbk.data(), int(gbk.size()), wide.data(), n);
    int m = WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, nullptr, 0, nullptr, nullptr);
    std::string out(size_t(m), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), n, out.data(), m, nullptr, nullptr);
    return out;
}

}  // namespace voicecheck_host
