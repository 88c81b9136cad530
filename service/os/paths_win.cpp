/*
 * Converts between the UTF-8 paths of the program and the wide strings that Win32 takes, and wraps
 * the file and path calls built on them. Text is widened just before a system call and narrowed
 * again on the way out. Operations that report failure return a result with an error text, mostly
 * the system's own. No state is kept between calls.
 */
#include <windows.h>

#include <cstdio>

#include "os/paths.h"
#include "os/winText.h"

namespace os {

base::Result<std::string> executablePath() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
        if (n == 0) return base::fail(win::errorText(GetLastError()));
        // A result equal to the buffer size means the path was cut, so only a smaller one is
        // accepted. Otherwise the buffer doubles, 260 to 520 to 1040, and the call is repeated.
        if (n < buf.size()) {
            buf.resize(n);
            return win::narrow(buf);
        }
        buf.resize(buf.size() * 2);
    }
}

std::string programFolder(const std::string& argv0) {
    std::filesystem::path dir = toPath(argv0).parent_path();
    // A bare program name such as x.exe has no parent, so the current folder stands in.
    if (dir.empty()) dir = L".";
    std::error_code ec;
    auto abs = std::filesystem::absolute(dir, ec);
    auto norm = (ec ? dir : abs).lexically_normal();
    if (!norm.has_filename() && norm.has_parent_path() && norm != norm.root_path()) norm = norm.parent_path();
    return fromPath(norm);
}

std::filesystem::path toPath(const std::string& utf8) { return std::filesystem::path(win::widen(utf8)); }
std::string fromPath(const std::filesystem::path& p) { return win::narrow(p.wstring()); }

namespace {
// Opens twice: the Win32 call creates or empties the file and yields the system's error text, then
// the C runtime opens it again for the stream. The caller owns the returned stream and must close
// it.
base::Result<std::FILE*> openWith(const std::string& path, DWORD disposition, bool append) {
    HANDLE h = CreateFileW(win::widen(path).c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return base::fail("open " + path + ": " + win::errorText(GetLastError()));
    CloseHandle(h);
    std::FILE* f = _wfopen(win::widen(path).c_str(), append ? L"ab" : L"wb");
    if (!f) return base::fail("open " + path + ": cannot open");
    return f;
}
}  // namespace

base::Result<std::FILE*> openAppend(const std::string& path) { return openWith(path, OPEN_ALWAYS, true); }

base::Result<std::FILE*> openTruncate(const std::string& path) { return openWith(path, CREATE_ALWAYS, false); }

}  // namespace os

#include <shellapi.h>

namespace os {
std::vector<std::string> commandLine(int argc, char** argv) {
    int n = 0;
    LPWSTR* w = CommandLineToArgvW(GetCommandLineW(), &n);
    if (!w) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(win::narrow(w[i]));
    // The strings lie inside this one system allocation, so it can be released only after they
    // have been converted.
    LocalFree(w);
    return out;
}
}  // namespace os

namespace os {
base::Result<int64_t> creationTime(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA d{};
    if (!GetFileAttributesExW(win::widen(path).c_str(), GetFileExInfoStandard, &d))
        return base::fail("stat " + path + ": " + win::errorText(GetLastError()));
    FILETIME t = d.ftCreationTime;
    // A file system that stores no creation time reports zero; the last write time then takes its
    // place.
    if (t.dwHighDateTime == 0 && t.dwLowDateTime == 0) t = d.ftLastWriteTime;
    // 100-nanosecond units since 1601-01-01; 11644473600 s lie between 1601 and 1970.
    int64_t units = int64_t((uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime);
    // 116444736010000000 units leave 10000000 past 1970, which is 1000000000 ns and so 1 s.
    int64_t ns = (units - 116444736000000000LL) * 100;
    return ns / 1000000000;
}

// Works on the text alone, without the disk: ".." is not resolved and a relative path stays
// relative. C:/pics/a.png and C:\PICS\A.PNG. both give C:\PICS\A.PNG.
std::string samePathKey(const std::string& path) {
    std::wstring w = win::widen(path), out;
    size_t at = 0;
    for (;;) {
        size_t sep = w.find_first_of(L"/\\", at);
        std::wstring name = w.substr(at, sep == std::wstring::npos ? std::wstring::npos : sep - at);
        // "." and ".." keep their dots; "a.png. " is the file "a.png".
        if (name.find_first_not_of(L'.') != std::wstring::npos) {
            size_t end = name.find_last_not_of(L". ");
            name.resize(end == std::wstring::npos ? 0 : end + 1);
        }
        out += name;
        if (sep == std::wstring::npos) break;
        out += L'\\';
        at = sep + 1;
    }
    if (!out.empty()) CharUpperBuffW(out.data(), DWORD(out.size()));
    return win::narrow(out);
}

base::Result<std::string> finalPath(const std::string& path) {
    // No access asked for: the handle only names the file, so a program that runs or a folder in
    // use opens as well.
    HANDLE h = CreateFileW(win::widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return base::fail("open " + path + ": " + win::errorText(GetLastError()));
    std::wstring out(32768, L'\0');
    DWORD n = GetFinalPathNameByHandleW(h, out.data(), DWORD(out.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    // Read before CloseHandle, which may overwrite the thread's last error.
    DWORD err = GetLastError();
    CloseHandle(h);
    if (n == 0 || n >= out.size()) return base::fail("final path of " + path + ": " + win::errorText(err));
    out.resize(n);
    // The system's long form: \\?\C:\... and \\?\UNC\server\share\...
    if (out.starts_with(L"\\\\?\\UNC\\")) out = L"\\\\" + out.substr(8);
    else if (out.starts_with(L"\\\\?\\")) out = out.substr(4);
    return win::narrow(out);
}

base::Result<> replaceFile(const std::string& from, const std::string& to) {
    // The flags do not allow copying, so a move to another volume fails.
    if (!MoveFileExW(win::widen(from).c_str(), win::widen(to).c_str(), MOVEFILE_REPLACE_EXISTING))
        return base::fail("rename " + from + " " + to + ": " + win::errorText(GetLastError()));
    return {};
}
}  // namespace os
