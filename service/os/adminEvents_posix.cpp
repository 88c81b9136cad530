#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "os/adminEvents.h"

namespace os {

namespace {

std::mutex mu;
std::string source;  // under mu

// systemd connects a service's standard error to the journal and names that stream in
// JOURNAL_STREAM as "<device>:<inode>". Only then does a "<N>" prefix mean a priority: a console,
// a file or a pipe that inherited the variable gets no prefixed lines.
bool stderrIsJournal() {
    const char* v = std::getenv("JOURNAL_STREAM");
    if (!v || !*v) return false;
    unsigned long long dev = 0, ino = 0;
    char rest = 0;
    if (std::sscanf(v, "%llu:%llu%c", &dev, &ino, &rest) != 2) return false;
    struct stat st{};
    if (fstat(STDERR_FILENO, &st) != 0) return false;
    return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

char priority(EventKind kind) {
    switch (kind) {
        case EventKind::error: return '3';
        case EventKind::warning: return '4';
        case EventKind::info: return '6';
    }
    return '6';
}

}  // namespace

void setEventSource(std::string_view name) {
    std::lock_guard lk(mu);
    source = name;
}

void reportEvent(EventKind kind, std::string_view text) {
    std::lock_guard lk(mu);
    if (source.empty() || !stderrIsJournal()) return;
    // The journal reads a stream line by line: every line of the text carries the priority.
    std::string out;
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty() || end < text.size()) {
            out += '<';
            out += priority(kind);
            out += '>';
            out += line;
            out += '\n';
        }
        start = end + 1;
    }
    // One write for the whole event, so log lines written at the same time stay apart from it.
    for (size_t done = 0; done < out.size();) {
        ssize_t n = ::write(STDERR_FILENO, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += size_t(n);
    }
}

}  // namespace os
