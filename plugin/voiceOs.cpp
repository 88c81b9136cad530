// The plug-in's one file with operating-system calls.
#include "voiceOs.h"

#include <atomic>
#include <cstdlib>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace voicecheck::os {

#ifdef _WIN32

char pathSeparator() { return '\\'; }
size_t driveLength() { return 2; }

std::string hostExecutablePath() {
    std::string buf(MAX_PATH, '\0');
    for (;;) {
        DWORD n = GetModuleFileNameA(nullptr, buf.data(), DWORD(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) {
            buf.resize(n);
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

std::optional<std::string> environment(const char* name) {
    DWORD n = GetEnvironmentVariableA(name, nullptr, 0);
    if (n == 0) return std::nullopt;
    std::string value(n, '\0');
    n = GetEnvironmentVariableA(name, value.data(), n);
    value.resize(n);
    return value;
}

std::string localAppData() { return environment("localappdata").value_or(""); }

bool fileExists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

void createFolder(const std::string& path) { CreateDirectoryA(path.c_str(), nullptr); }

unsigned logicalProcessors() {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors;
}

namespace {
std::atomic<bool> ending{false};
}  // namespace

bool processEnding() { return ending.load(); }

}  // namespace voicecheck::os

// Unloaded because the process ends (reserved is then not null): Windows has already ended the
// other threads, wherever they stood, so no lock they held is ever released again.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved) voicecheck::os::ending.store(true);
    return TRUE;
}

namespace voicecheck::os {

#else

char pathSeparator() { return '/'; }
size_t driveLength() { return 0; }

std::string hostExecutablePath() {
    std::string buf(4096, '\0');
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n <= 0 || size_t(n) >= buf.size()) return {};
    buf.resize(size_t(n));
    return buf;
}

std::optional<std::string> environment(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

namespace {

std::string dataFolder() {
    if (auto v = environment("localappdata"); v && !v->empty()) return *v;
    if (auto v = environment("LOCALAPPDATA"); v && !v->empty()) return *v;
    if (auto home = environment("HOME"); home && !home->empty()) return *home + "/.local/share";
    return {};
}

}  // namespace

// The folders below it are created level by level from the root, so a relative value is taken
// from the current folder here, once, as the module loads.
std::string localAppData() {
    std::string folder = dataFolder();
    if (folder.empty() || folder.front() == '/') return folder;
    std::string cwd(4096, '\0');
    if (!getcwd(cwd.data(), cwd.size())) return {};
    cwd.resize(std::char_traits<char>::length(cwd.c_str()));
    return cwd + (cwd.back() == '/' ? "" : "/") + folder;
}

bool fileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

void createFolder(const std::string& path) { mkdir(path.c_str(), 0755); }

unsigned logicalProcessors() { return std::thread::hardware_concurrency(); }

// Threads keep running while a Linux process ends, so a lock they hold is released in time.
bool processEnding() { return false; }

#endif

}  // namespace voicecheck::os
