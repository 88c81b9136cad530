#pragma once
// Waits on several queues at once and takes one value. When several queues have a value, one of
// them is chosen at random with equal chance, so no queue can starve the others.
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "base/chan.h"

namespace base {

class Select {
public:
    // Adds a receive case: when this queue is chosen, fn gets its value.
    template <class T, class Fn>
    Select& recv(Chan<T>& ch, Fn fn) {
        auto st = ch.s_;
        Case c;
        c.ready = [st] {
            std::lock_guard lk(st->m);
            return st->closed || st->readyLocked();
        };
        c.take = [st, fn = std::move(fn)]() mutable {
            std::optional<T> v;
            {
                std::lock_guard lk(st->m);
                if (!st->readyLocked()) return st->closed ? Outcome::closed : Outcome::missed;
                v = st->takeLocked();
            }
            fn(std::move(*v));
            return Outcome::done;
        };
        c.attach = [st](detail::Waiter* w) {
            std::lock_guard lk(st->m);
            st->waiters.push_back(w);
            ++st->receivers;
        };
        c.detach = [st](detail::Waiter* w) {
            std::lock_guard lk(st->m);
            std::erase(st->waiters, w);
            --st->receivers;
        };
        cases_.push_back(std::move(c));
        return *this;
    }

    // Blocks until one case is ready and runs it. False when the chosen queue was closed.
    bool wait();

private:
    enum class Outcome { done, missed, closed };
    struct Case {
        std::function<bool()> ready;
        std::function<Outcome()> take;
        std::function<void(detail::Waiter*)> attach;
        std::function<void(detail::Waiter*)> detach;
    };

    // Tries the ready cases in random order; nullopt when none was ready.
    std::optional<bool> tryOnce();

    std::vector<Case> cases_;
    std::vector<size_t> order_;
};

}  // namespace base
