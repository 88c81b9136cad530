#include "base/log.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/timeFormat.h"

namespace base::log {

namespace {
std::mutex& mu() {
    static auto* m = new std::mutex;  // immortal: tasks may log while the process ends
    return *m;
}
std::FILE* dest = nullptr;
bool destFailing = false;  // the daily file refused the last line; under mu()
std::atomic<void (*)(std::string_view)> fatalHook{nullptr};

void writeLine(std::FILE* f, const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), f);
    std::fflush(f);
}

// The daily file refuses lines (a full disk, a size limit): standard error gets them instead, and
// why, once until the file takes lines again.
void fileFailed(const std::string& s, int err) {
    std::clearerr(dest);
    if (!destFailing) {
        destFailing = true;
        writeLine(stderr, logStamp(std::chrono::system_clock::now()) + " " + kFileError + std::strerror(err) + "\n");
    }
    writeLine(stderr, s);
}
}  // namespace

void line(std::string_view message) { lines({message}); }

void lines(std::initializer_list<std::string_view> messages) {
    const std::string stamp = logStamp(std::chrono::system_clock::now());
    std::string s;
    for (std::string_view message : messages) {
        s += stamp;
        s.push_back(' ');
        s.append(message);
        if (s.back() != '\n') s.push_back('\n');
    }
    if (s.empty()) return;
    std::lock_guard lk(mu());
    if (!dest) {
        writeLine(stderr, s);
        return;
    }
    errno = 0;
    bool ok = std::fwrite(s.data(), 1, s.size(), dest) == s.size();
    ok = std::fflush(dest) == 0 && ok;
    if (ok) {
        destFailing = false;
        return;
    }
    fileFailed(s, errno);
}

void setOutput(std::FILE* f) {
    std::lock_guard lk(mu());
    dest = f;
    destFailing = false;
}

void fatal(std::string_view message) {
    line(message);
    if (auto hook = fatalHook.load()) hook(message);
    std::exit(1);
}

void onFatal(void (*hook)(std::string_view message)) { fatalHook.store(hook); }

void out(std::string_view text) {
    std::string s(text);
    s.push_back('\n');
    std::lock_guard lk(mu());
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
}

}  // namespace base::log
