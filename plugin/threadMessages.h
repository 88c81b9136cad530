#pragma once
// Threads that receive messages by thread id, and auto-reset events: the two signalling
// facilities the plug-in's threads use with each other and with the speech library's threads.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace voicecheck {

inline constexpr uint32_t WM_QUIT_MESSAGE = 0x0012;
inline constexpr uint32_t WM_USER_BASE = 0x0400;

struct ThreadMessage {
    uint32_t id = 0;
    uintptr_t wParam = 0;
    intptr_t lParam = 0;
};

// An event that wakes one waiter and clears itself.
class AutoResetEvent {
public:
    explicit AutoResetEvent(bool signalled) : signalled_(signalled) {}
    void Set();
    void Wait();

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool signalled_;
};

class MessageQueue;

// A thread with its own message queue. The queue exists before the thread runs, so nothing posted
// right after Start is lost. The id is never 0 and is not reused within the process.
class MessageThread {
public:
    MessageThread() = default;
    MessageThread(const MessageThread&) = delete;
    MessageThread& operator=(const MessageThread&) = delete;
    ~MessageThread();

    // Starts body on a new thread; body reads its messages with TakeMessage.
    bool Start(std::function<void()> body);
    bool Started() const { return id_ != 0; }
    uint32_t Id() const { return id_; }
    // Posts the quit message and waits for the thread to end.
    void QuitAndJoin();

private:
    std::thread thread_;
    uint32_t id_ = 0;
};

// Takes the calling message thread's next message, waiting for one. False once the quit message
// arrives or when the caller has no queue.
bool TakeMessage(ThreadMessage& msg);

// Posts to the queue of a message thread; false when no thread with that id exists (any more).
bool PostToThread(uint32_t threadId, uint32_t id, uintptr_t wParam, intptr_t lParam);

// Returns once every message posted to threadId before the call has been handled.
// For tests; false when no thread with that id exists.
bool WaitUntilHandled(uint32_t threadId);

}  // namespace voicecheck
