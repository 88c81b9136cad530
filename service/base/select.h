#pragma once
// Waits on several queues at once and takes one value, or hands one over. When several queues are
// ready, one of them is chosen at random with equal chance, so no queue can starve the others.
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <vector>

#include "base/chan.h"

namespace base {

class Select {
public:
    // Adds a receive case: when this queue is chosen, fn gets its value.
    template <class T, class Fn>
    Select& recv(Chan<T>& ch, Fn fn) {
        cases_.push_back(std::make_unique<RecvCase<T, Fn>>(ch.s_, std::move(fn)));
        return *this;
    }

    // Adds a send case: the value is offered on the queue; fn runs once a receiver took it.
    // At most one send case per Select: two offers could both be taken.
    template <class T, class Fn>
    Select& send(Chan<T>& ch, T value, Fn fn) {
        if (!sends_.empty()) throw std::logic_error("Select holds one send case at most");
        sends_.push_back(std::make_unique<SendCase<T, Fn>>(ch.s_, std::move(value), std::move(fn)));
        return *this;
    }

    // Blocks until one case has happened and runs its function. False when the chosen queue was
    // closed.
    bool wait();

private:
    enum class Outcome { done, missed, closed };

    struct RecvBase {
        virtual ~RecvBase() = default;
        virtual bool ready() = 0;
        virtual Outcome take() = 0;
        virtual void attach(detail::Waiter* w) = 0;
        virtual void detach(detail::Waiter* w) = 0;
    };

    template <class T, class Fn>
    struct RecvCase final : RecvBase {
        using State = typename Chan<T>::State;
        RecvCase(std::shared_ptr<State> s, Fn f) : st(std::move(s)), fn(std::move(f)) {}
        bool ready() override {
            std::lock_guard lk(st->m);
            return st->closed || st->readyLocked();
        }
        Outcome take() override {
            std::optional<T> v;
            {
                std::lock_guard lk(st->m);
                if (!st->readyLocked()) return st->closed ? Outcome::closed : Outcome::missed;
                v = st->takeLocked();
            }
            fn(std::move(*v));
            return Outcome::done;
        }
        void attach(detail::Waiter* w) override {
            std::lock_guard lk(st->m);
            st->waiters.push_back(w);
            ++st->receivers;
        }
        void detach(detail::Waiter* w) override {
            std::lock_guard lk(st->m);
            std::erase(st->waiters, w);
            --st->receivers;
        }
        std::shared_ptr<State> st;
        Fn fn;
    };

    struct SendBase {
        virtual ~SendBase() = default;
        // Offers the value; true when it was delivered at once (room in a buffer).
        virtual Outcome post(detail::Waiter* w) = 0;
        virtual bool taken() = 0;
        // Takes the offer back; true when a receiver had already taken it.
        virtual bool withdraw() = 0;
        virtual void done() = 0;
    };

    template <class T, class Fn>
    struct SendCase final : SendBase {
        using State = typename Chan<T>::State;
        using Offer = typename Chan<T>::Offer;
        SendCase(std::shared_ptr<State> s, T v, Fn f) : st(std::move(s)), value(std::move(v)), fn(std::move(f)) {}
        Outcome post(detail::Waiter* w) override {
            std::lock_guard lk(st->m);
            if (st->closed) return Outcome::closed;
            if (st->cap > 0) {
                if (st->buf.size() >= st->cap) return Outcome::missed;
                st->buf.push_back(std::move(value));
                st->pokeWaiters();
                st->cv.notify_all();
                return Outcome::done;
            }
            offer = Offer{&value, false, w};
            st->offers.push_back(&offer);
            posted = true;
            st->pokeWaiters();
            st->cv.notify_all();
            return Outcome::missed;
        }
        bool taken() override {
            std::lock_guard lk(st->m);
            return posted && offer.taken;
        }
        bool withdraw() override {
            std::lock_guard lk(st->m);
            if (!posted) return false;
            posted = false;
            if (offer.taken) return true;
            std::erase(st->offers, &offer);
            return false;
        }
        void done() override { fn(); }
        std::shared_ptr<State> st;
        T value;
        Fn fn;
        Offer offer{nullptr};
        bool posted = false;
    };

    std::optional<bool> tryRecv();

    std::vector<std::unique_ptr<RecvBase>> cases_;
    std::vector<std::unique_ptr<SendBase>> sends_;
    std::vector<size_t> order_;
};

}  // namespace base
