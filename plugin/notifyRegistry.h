#pragma once
// The registrations a worker hands to the speech library with session_set_notify.
//
// The library gets a number, never a pointer: the context behind the number has one owner, this
// table, and leaves it exactly once. A registration leaves when its result arrives, or when its
// worker's session is deleted. A registration that the library never answers (its recording did not
// start, or a later registration replaced it) stays until the worker has more than kKept of them;
// then the oldest goes. Whatever the library hands back late, or twice, finds nothing and is ignored.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace voicecheck {

struct AudioTestRequest;
class AutoResetEvent;

// Registered with each session_set_notify; a new one per registration. It does not own the request.
struct NotifyContext {
    AudioTestRequest* request = nullptr;
    uint32_t dispatcherThreadId = 0;
    AutoResetEvent* resultEvent = nullptr;
};

class NotifyRegistry {
public:
    static constexpr size_t kKept = 16;  // per worker; a recording has at most one outstanding

    // Takes context into the table for owner and returns the value to register with the library.
    void* Add(const void* owner, std::unique_ptr<NotifyContext> context);
    // The registration that token names, out of the table; null when it is not (or no longer) there.
    std::unique_ptr<NotifyContext> Take(void* token);
    // Frees every registration of owner; the library must no longer call back for them.
    void Drop(const void* owner);
    size_t Count(const void* owner);

private:
    struct Entry {
        const void* owner;
        std::unique_ptr<NotifyContext> context;
    };
    std::mutex m_;
    uintptr_t next_ = 1;
    std::map<uintptr_t, Entry> entries_;  // in registration order
};

// The process's table: library callbacks may come while the process ends, so it is never destroyed.
NotifyRegistry& Registrations();

}  // namespace voicecheck
