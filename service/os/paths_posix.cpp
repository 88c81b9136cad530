/*
 * Implements the path helpers on POSIX calls, /proc and std::filesystem. Failures come back as a
 * text naming the operation, the path and the system's reason, except in programFolder, which
 * falls back to the path it was given. Texts and paths share the same bytes here, so the
 * conversions change nothing.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "os/paths.h"

namespace os {

namespace {
std::string errText(const std::string& op, const std::string& path, int err) {
    return op + " " + path + ": " + std::strerror(err);
}

// flags and mode must agree: open alone creates or empties the file, and fdopen only wraps the
// descriptor. O_CLOEXEC keeps the file out of programs the service starts; the umask may narrow
// 0644.
base::Result<std::FILE*> openWith(const std::string& path, int flags, const char* mode) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) return base::fail(errText("open", path, errno));
    std::FILE* f = ::fdopen(fd, mode);
    if (!f) {
        // close may overwrite errno, so the reason is saved first.
        int e = errno;
        ::close(fd);
        return base::fail(errText("open", path, e));
    }
    return f;
}
}  // namespace

base::Result<std::string> executablePath() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return base::fail("readlink /proc/self/exe: " + ec.message());
    return p.string();
}

std::string programFolder(const std::string& argv0) {
    std::filesystem::path dir = std::filesystem::path(argv0).parent_path();
    if (dir.empty()) dir = ".";
    std::error_code ec;
    auto abs = std::filesystem::absolute(dir, ec);
    auto norm = (ec ? dir : abs).lexically_normal();
    // Normalizing can leave a trailing separator, which is dropped here except for the root.
    // Started as "svc" in /opt/app, the folder goes from "." to "/opt/app/." to "/opt/app/" and
    // ends as "/opt/app".
    if (!norm.has_filename() && norm.has_parent_path() && norm != norm.root_path()) norm = norm.parent_path();
    return norm.string();
}

std::filesystem::path toPath(const std::string& utf8) { return std::filesystem::path(utf8); }
std::string fromPath(const std::filesystem::path& p) { return p.string(); }

base::Result<std::FILE*> openAppend(const std::string& path) {
    return openWith(path, O_WRONLY | O_CREAT | O_APPEND, "a");
}

base::Result<std::FILE*> openTruncate(const std::string& path) {
    return openWith(path, O_WRONLY | O_CREAT | O_TRUNC, "w");
}

}  // namespace os

namespace os {
std::vector<std::string> commandLine(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }
}  // namespace os

#include <sys/stat.h>

namespace os {
base::Result<int64_t> creationTime(const std::string& path) {
    struct statx st {};
    // For a symbolic link the times are those of the link itself, not of its target.
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &st) != 0)
        return base::fail(errText("statx", path, errno));
    // The returned mask tells which fields the file system really filled in.
    if (st.stx_mask & STATX_BTIME) return int64_t(st.stx_btime.tv_sec);
    return int64_t(st.stx_mtime.tv_sec);
}

std::string samePathKey(const std::string& path) { return path; }

base::Result<std::string> finalPath(const std::string& path) {
    // Given a null buffer, realpath allocates the result with malloc, hence the free below.
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return base::fail(errText("realpath", path, errno));
    std::string out = real;
    std::free(real);
    return out;
}

base::Result<> replaceFile(const std::string& from, const std::string& to) {
    // rename works only within one file system; across two it fails and leaves both files as they
    // were.
    if (::rename(from.c_str(), to.c_str()) != 0) return base::fail(errText("rename", from + " " + to, errno));
    return {};
}
}  // namespace os
