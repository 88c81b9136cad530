/*
 * Starts detached threads and turns a failed start into a false result and a log line.
 * startDetached catches the system_error of std::thread and passes its text to logStartFailure,
 * which keeps the time of the last line for each kind.
 */
#include "base/task.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "base/log.h"

namespace base::task {

namespace {

std::atomic<bool> failing{false};

constexpr auto kLogEvery = std::chrono::minutes(1);

}  // namespace

void logStartFailure(std::string_view kind, std::string_view reason) {
    static std::mutex mu;
    // Not deleted, so detached threads can still use it while static objects are destroyed at
    // exit.
    static auto* last = new std::map<std::string, std::chrono::steady_clock::time_point, std::less<>>;
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lk(mu);
        auto it = last->find(kind);
        // A suppressed failure leaves the time as it was: failures at 0, 40 and 70 seconds give
        // lines at 0 and 70.
        if (it != last->end() && now - it->second < kLogEvery) return;
        (*last)[std::string(kind)] = now;
    }
    base::log::println("cannot start a thread for", kind, "work dropped:", reason);
}

bool startDetached(std::string_view kind, std::function<void()> fn) {
    try {
        // Throws what a real failure throws, so tests pass through the same handler.
        if (failing.load()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        std::thread(std::move(fn)).detach();
        return true;
    } catch (const std::system_error& e) {
        logStartFailure(kind, e.what());
        return false;
    }
}

void failStartsForTest(bool fail) { failing.store(fail); }

}  // namespace base::task
