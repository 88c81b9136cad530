#pragma once
// Queues that join the tasks of the service. A capacity of 0 makes a rendezvous: send returns only
// after a receiver has taken the value. Several queues are waited on together with Select.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace base {

namespace detail {

// A task waiting in Select on several queues; each queue pokes it when a value may be there.
struct Waiter {
    std::mutex m;
    std::condition_variable cv;
    bool poked = false;

    void poke() {
        std::lock_guard lk(m);
        poked = true;
        cv.notify_one();
    }
};

}  // namespace detail

template <class T>
class Chan {
public:
    explicit Chan(size_t capacity = 0) : s_(std::make_shared<State>()) { s_->cap = capacity; }

    // Queues share their state when copied, so a queue can be handed to the task that feeds it.
    Chan(const Chan&) = default;
    Chan& operator=(const Chan&) = default;

    size_t capacity() const { return s_->cap; }

    // Blocks until the value is queued (buffered queue) or taken (rendezvous). False when closed.
    bool send(T v) {
        State& s = *s_;
        std::unique_lock lk(s.m);
        if (s.cap > 0) {
            s.cv.wait(lk, [&] { return s.closed || s.buf.size() < s.cap; });
            if (s.closed) return false;
            s.buf.push_back(std::move(v));
            s.pokeWaiters();
            s.cv.notify_all();
            return true;
        }
        Offer o{&v};
        s.offers.push_back(&o);
        s.pokeWaiters();
        s.cv.notify_all();
        s.cv.wait(lk, [&] { return s.closed || o.taken; });
        if (!o.taken) {
            std::erase(s.offers, &o);
            return false;
        }
        return true;
    }

    // Queues the value only when that needs no wait: room in the buffer, or for a rendezvous a
    // receiver waiting right now (in recv, or in a Select that may still take another case; the
    // value then waits for the next receiver).
    bool trySend(T v) {
        State& s = *s_;
        std::lock_guard lk(s.m);
        if (s.closed) return false;
        if (s.cap > 0) {
            if (s.buf.size() >= s.cap) return false;
            s.buf.push_back(std::move(v));
        } else {
            if (s.receivers == 0 || !s.offers.empty()) return false;
            s.handoff = std::move(v);
        }
        s.pokeWaiters();
        s.cv.notify_all();
        return true;
    }

    // Blocks until a value arrives; empty once the queue is closed and drained.
    std::optional<T> recv() {
        State& s = *s_;
        std::unique_lock lk(s.m);
        ++s.receivers;
        s.cv.wait(lk, [&] { return s.closed || s.readyLocked(); });
        --s.receivers;
        return s.takeLocked();
    }

    std::optional<T> tryRecv() {
        std::lock_guard lk(s_->m);
        return s_->takeLocked();
    }

    // Wakes every sender and receiver; used by tests to end tasks. Production never closes.
    void close() {
        State& s = *s_;
        std::lock_guard lk(s.m);
        s.closed = true;
        s.pokeWaiters();
        s.cv.notify_all();
    }

    bool closed() const {
        std::lock_guard lk(s_->m);
        return s_->closed;
    }

    // Values waiting in the buffer or offered by blocked senders.
    size_t pending() const {
        std::lock_guard lk(s_->m);
        return s_->buf.size() + s_->offers.size() + (s_->handoff ? 1 : 0);
    }

private:
    template <class>
    friend class SelectCase;
    friend class Select;

    struct Offer {
        T* value;
        bool taken = false;
        detail::Waiter* waiter = nullptr;  // a Select with a send case waits on this
    };

    struct State {
        mutable std::mutex m;
        std::condition_variable cv;
        size_t cap = 0;
        std::deque<T> buf;
        std::deque<Offer*> offers;
        std::optional<T> handoff;  // a trySend to a waiting receiver of a rendezvous
        std::vector<detail::Waiter*> waiters;
        int receivers = 0;
        bool closed = false;

        bool readyLocked() const { return !buf.empty() || !offers.empty() || handoff.has_value(); }

        std::optional<T> takeLocked() {
            std::optional<T> v;
            if (handoff) {
                v = std::move(handoff);
                handoff.reset();
            } else if (!buf.empty()) {
                v = std::move(buf.front());
                buf.pop_front();
            } else if (!offers.empty()) {
                Offer* o = offers.front();
                offers.pop_front();
                v = std::move(*o->value);
                o->taken = true;
                if (o->waiter) o->waiter->poke();
            } else {
                return v;
            }
            cv.notify_all();
            return v;
        }

        void pokeWaiters() {
            for (auto* w : waiters) w->poke();
        }
    };

    std::shared_ptr<State> s_;
};

}  // namespace base
