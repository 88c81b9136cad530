#pragma once
// Whole small files of /proc and /sys, read with plain system calls: such a file can fail in the
// middle of a read (a process that ended, the carrier of an interface that is down), which
// reads as empty here.
#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace os::detail {

inline std::string readProcText(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string s;
    char buf[512];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, size_t(n));
    ::close(fd);
    return s;
}

}  // namespace os::detail
