#include "base/log.h"

#include <cstdlib>
#include <mutex>

#include "base/timeFormat.h"

namespace base::log {

namespace {
std::mutex& mu() {
    static auto* m = new std::mutex;  // immortal: tasks may log while the process ends
    return *m;
}
std::FILE* dest = nullptr;
}  // namespace

void line(std::string_view message) {
    std::string s = logStamp(std::chrono::system_clock::now());
    s.push_back(' ');
    s.append(message);
    if (s.empty() || s.back() != '\n') s.push_back('\n');
    std::lock_guard lk(mu());
    std::FILE* f = dest ? dest : stderr;
    std::fwrite(s.data(), 1, s.size(), f);
    std::fflush(f);
}

void setOutput(std::FILE* f) {
    std::lock_guard lk(mu());
    dest = f;
}

void fatal(std::string_view message) {
    line(message);
    std::exit(1);
}

void out(std::string_view text) {
    std::string s(text);
    s.push_back('\n');
    std::lock_guard lk(mu());
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
}

}  // namespace base::log
