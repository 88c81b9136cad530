#pragma once
// Standard error goes to a file for the life of the object, JOURNAL_STREAM names that file as
// systemd names a service's journal stream, and the event source is named: what the service
// reports for the administrators is then in text().
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "os/adminEvents.h"
#include "support/files.h"

namespace testing_support {

// "<device>:<inode>" of an open file, as JOURNAL_STREAM names a stream.
inline std::string streamName(int fd) {
    struct stat st{};
    if (fstat(fd, &st) != 0) return "";
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

class JournalCapture {
public:
    JournalCapture() {
        path_ = std::filesystem::temp_directory_path() /
                ("halden-journal-" + std::to_string(getpid()) + "-" + std::to_string(reinterpret_cast<uintptr_t>(this)));
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(fd_, STDERR_FILENO);
        ::setenv("JOURNAL_STREAM", stream().c_str(), 1);
        os::setEventSource("VerdaneProtect");
    }
    ~JournalCapture() {
        os::setEventSource("");
        ::unsetenv("JOURNAL_STREAM");
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        ::close(fd_);
        std::filesystem::remove(path_);
    }
    JournalCapture(const JournalCapture&) = delete;
    JournalCapture& operator=(const JournalCapture&) = delete;

    bool ok() const { return fd_ >= 0 && saved_ >= 0; }
    std::string stream() const { return streamName(fd_); }
    std::string text() const { return readFile(path_); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    int fd_ = -1, saved_ = -1;
};

}  // namespace testing_support
