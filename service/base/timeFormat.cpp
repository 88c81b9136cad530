#include "base/timeFormat.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace base {

namespace {
// The C++ library's own conversion to local time: its result may lie in a buffer that the library
// shares between threads, so it is taken under a lock and copied.
std::tm localCalendar(std::time_t t) {
    static std::mutex& mu = *new std::mutex;  // immortal: tasks may log while the process ends
    std::lock_guard lk(mu);
    const std::tm* tm = std::localtime(&t);
    return tm ? *tm : std::tm{};
}

struct Parts {
    std::tm tm;
    int ms;
};

Parts split(SysTime t) {
    using namespace std::chrono;
    auto secs = time_point_cast<seconds>(t);
    if (secs > t) secs -= seconds(1);
    int ms = int(duration_cast<milliseconds>(t - secs).count());
    // The calendar conversion is the costly part; busy tasks stamp many lines within one second.
    thread_local std::time_t lastSec = -1;
    thread_local std::tm lastTm{};
    std::time_t sec = system_clock::to_time_t(secs);
    if (sec != lastSec) {
        lastTm = localCalendar(sec);
        lastSec = sec;
    }
    return {lastTm, ms};
}
}  // namespace

std::string logStamp(SysTime t) {
    auto [tm, ms] = split(t);
    char b[40];
    std::snprintf(b, sizeof b, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return b;
}

std::string recordStamp(SysTime t) {
    auto [tm, ms] = split(t);
    char b[48];
    std::snprintf(b, sizeof b, "%04d %02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return b;
}

std::string entryStamp(SysTime t) {
    auto [tm, ms] = split(t);
    char b[40];
    std::snprintf(b, sizeof b, "%02d-%02d %02d:%02d:%02d.%03d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                  tm.tm_sec, ms);
    return b;
}

std::string clientEntryStamp(SysTime t) {
    auto [tm, ms] = split(t);
    char b[40];
    std::snprintf(b, sizeof b, "%d-%d %02d:%02d:%02d.%03d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                  tm.tm_sec, ms);
    return b;
}

int dayOfYear(SysTime t) { return split(t).tm.tm_yday + 1; }

std::string utcStamp(SysTime t) {
    using namespace std::chrono;
    auto ms = floor<milliseconds>(t);
    auto day = floor<days>(ms);
    year_month_day ymd{day};
    hh_mm_ss hms{ms - day};
    char b[40];
    std::snprintf(b, sizeof b, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(ymd.year()), unsigned(ymd.month()),
                  unsigned(ymd.day()), int(hms.hours().count()), int(hms.minutes().count()),
                  int(hms.seconds().count()), int(hms.subseconds().count()));
    return b;
}

}  // namespace base
