#include <cctype>
#include <filesystem>

#include "os/processes.h"
#include "os/procText_posix.h"

namespace os {

namespace fs = std::filesystem;

namespace {

// The kernel cuts comm at this length.
constexpr size_t kCommMax = 15;

// A process that ends meanwhile reads as empty.
std::string readText(const fs::path& p) { return detail::readProcText(p.c_str()); }

std::string baseName(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The process's image name: comm, or where comm may have been cut, the full file name that
// begins with it (the executable's, else the first word of the command line).
std::string imageName(const fs::path& proc) {
    std::string comm = readText(proc / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm.size() < kCommMax) return comm;
    std::error_code ec;
    auto exe = fs::read_symlink(proc / "exe", ec);
    if (!ec) {
        std::string b = baseName(exe.string());
        if (b.starts_with(comm)) return b;
    }
    std::string cmdline = readText(proc / "cmdline");
    std::string first = baseName(cmdline.substr(0, cmdline.find('\0')));
    if (first.starts_with(comm)) return first;
    return comm;
}

}  // namespace

base::Result<bool> processRunning(std::string_view name) {
    std::error_code ec;
    fs::directory_iterator it("/proc", ec);
    if (ec) return base::fail("read /proc: " + ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const std::string pid = it->path().filename().string();
        if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
        if (imageName(it->path()) == name) return true;
    }
    if (ec) return base::fail("read /proc: " + ec.message());
    return false;
}

}  // namespace os
