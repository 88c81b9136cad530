/*
 * Gives each started thread a message queue, found by a numeric id. PostToThread looks up the
 * queue in the registry and appends to it; the thread's body takes messages in posting order with
 * TakeMessage until the quit message. The registry's lock guards only the lookup, and each queue
 * has its own lock, so a thread waiting for messages does not hold up posts to others.
 */
#include "threadMessages.h"

#include <atomic>
#include <unordered_map>

namespace voicecheck {

namespace {

// Handled inside TakeMessage: when it is taken, every earlier message has been handled.
constexpr uint32_t kBarrier = 0xFFFF0001u;

}  // namespace

class MessageQueue {
public:
    void Post(const ThreadMessage& msg) {
        {
            std::lock_guard lock(m_);
            q_.push_back(msg);
        }
        cv_.notify_one();
    }
    ThreadMessage Take() {
        std::unique_lock lock(m_);
        // The condition is tested before sleeping, so a message posted earlier is taken at once
        // and a wake-up without one goes back to waiting.
        cv_.wait(lock, [&] { return !q_.empty(); });
        ThreadMessage msg = q_.front();
        q_.pop_front();
        return msg;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<ThreadMessage> q_;
};

namespace {

struct Registry {
    std::mutex m;
    std::unordered_map<uint32_t, std::shared_ptr<MessageQueue>> queues;
    uint32_t nextId = 1;
};

// Immortal: library threads may post to it while the process ends.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// Set only in threads begun by MessageThread::Start; in others TakeMessage returns false at once.
thread_local std::shared_ptr<MessageQueue> ownQueue;

// Returns a shared pointer so that a queue found here outlives its removal by QuitAndJoin while a
// post is still under way.
std::shared_ptr<MessageQueue> findQueue(uint32_t threadId) {
    Registry& r = registry();
    std::lock_guard lock(r.m);
    auto it = r.queues.find(threadId);
    return it == r.queues.end() ? nullptr : it->second;
}

}  // namespace

void AutoResetEvent::Set() {
    // Notified under the lock: the waiter may destroy the event as soon as it wakes.
    std::lock_guard lock(m_);
    signalled_ = true;
    cv_.notify_one();
}

// A Set that comes before Wait is not lost, but several Sets before one Wait count as one.
void AutoResetEvent::Wait() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return signalled_; });
    signalled_ = false;
}

MessageThread::~MessageThread() {
    // Production threads run until the process ends; their owners are never destroyed.
    if (thread_.joinable()) QuitAndJoin();
}

bool MessageThread::Start(std::function<void()> body) {
    auto queue = std::make_shared<MessageQueue>();
    Registry& r = registry();
    uint32_t id;
    {
        std::lock_guard lock(r.m);
        id = r.nextId++;
        // Registered before the thread exists, so messages posted as soon as Start returns are
        // kept until the body takes them. If the thread cannot be created, the entry is removed
        // again.
        r.queues[id] = queue;
    }
    try {
        thread_ = std::thread([queue, body = std::move(body)] {
            ownQueue = queue;
            body();
            ownQueue.reset();
        });
    } catch (const std::system_error&) {
        std::lock_guard lock(r.m);
        r.queues.erase(id);
        return false;
    }
    id_ = id;
    return true;
}

// Call it from another thread, since a thread cannot join itself. The queue leaves the registry
// only after the join, because the quit post needs to find it; messages queued behind the quit are
// not handled.
void MessageThread::QuitAndJoin() {
    if (!thread_.joinable()) return;
    PostToThread(id_, WM_QUIT_MESSAGE, 0, 0);
    thread_.join();
    Registry& r = registry();
    std::lock_guard lock(r.m);
    r.queues.erase(id_);
}

bool TakeMessage(ThreadMessage& msg) {
    if (!ownQueue) return false;
    for (;;) {
        msg = ownQueue->Take();
        if (msg.id != kBarrier) return msg.id != WM_QUIT_MESSAGE;
        // lParam points to the event on the waiter's stack in WaitUntilHandled. The loop then
        // takes the next message, so the body never sees a barrier.
        reinterpret_cast<AutoResetEvent*>(msg.lParam)->Set();
    }
}

bool PostToThread(uint32_t threadId, uint32_t id, uintptr_t wParam, intptr_t lParam) {
    auto queue = findQueue(threadId);
    if (!queue) return false;
    queue->Post(ThreadMessage{id, wParam, lParam});
    return true;
}

// Works because the queue keeps its order: the barrier is reached after everything posted before
// it. Do not call it from the target thread, which would wait for itself, and only while that
// thread still takes messages, as a barrier behind the quit is never answered.
bool WaitUntilHandled(uint32_t threadId) {
    AutoResetEvent handled(false);
    if (!PostToThread(threadId, kBarrier, 0, reinterpret_cast<intptr_t>(&handled))) return false;
    handled.Wait();
    return true;
}

}  // namespace voicecheck
