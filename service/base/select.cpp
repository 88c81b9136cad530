/*
 * Takes one value from several queues, or hands one over, by polling and sleeping in turn. tryRecv
 * gathers the receive cases that look ready and tries them in random order; wait does that first
 * when there is no send case, then attaches one shared Waiter to the queues and loops until an
 * offer is taken, a value arrives or a chosen queue turns out closed.
 */
#include "base/select.h"

#include <algorithm>

namespace base {

namespace {
std::mt19937& rng() {
    thread_local std::mt19937 g{std::random_device{}()};
    return g;
}
}  // namespace

std::optional<bool> Select::tryRecv() {
    order_.clear();
    for (size_t i = 0; i < cases_.size(); ++i)
        if (cases_[i]->ready()) order_.push_back(i);
    std::shuffle(order_.begin(), order_.end(), rng());
    for (size_t i : order_) {
        switch (cases_[i]->take()) {
            case Outcome::done: return true;
            case Outcome::closed: return false;
            case Outcome::missed: break;  // another receiver was quicker
        }
    }
    return std::nullopt;
}

bool Select::wait() {
    if (sends_.empty()) {
        if (auto r = tryRecv()) return *r;
    }
    // The queues hold a pointer to this stack object until detach, so the loop below is left with
    // break, not return, to reach the clean-up after it.
    detail::Waiter w;
    for (auto& c : cases_) c->attach(&w);
    std::optional<bool> r;
    SendBase* sent = nullptr;

    // Offers every send value, then waits until a receiver takes one or a receive case is ready.
    // A receive case wins only after every offer was taken back untaken, so nothing is lost.
    for (auto& s : sends_) {
        Outcome o = s->post(&w);
        if (o == Outcome::done) {
            sent = s.get();
            break;
        }
        if (o == Outcome::closed) {
            r = false;
            break;
        }
    }
    auto withdrawAll = [&] {
        // withdraw is true only when a receiver already took the value; a second call finds posted
        // cleared and returns false.
        for (auto& s : sends_)
            if (s->withdraw() && !sent) sent = s.get();
    };
    while (!sent && !r) {
        for (auto& s : sends_)
            if (s->taken()) {
                sent = s.get();
                break;
            }
        if (sent) break;
        bool anyReady = false;
        for (auto& c : cases_) anyReady = anyReady || c->ready();
        if (anyReady) {
            withdrawAll();
            if (sent) break;
            r = tryRecv();
            if (r) break;
            // Other receivers were quicker on the ready queues, so the offer goes up again before
            // the next round.
            for (auto& s : sends_) {
                Outcome o = s->post(&w);
                if (o == Outcome::done) sent = s.get();
                if (o == Outcome::closed) r = false;
            }
            continue;
        }
        std::unique_lock lk(w.m);
        // poked is tested before sleeping, so a poke that came after the checks above is not
        // missed.
        w.cv.wait(lk, [&] { return w.poked; });
        w.poked = false;
    }
    withdrawAll();
    for (auto& c : cases_) c->detach(&w);
    if (sent) {
        sent->done();
        return true;
    }
    return *r;
}

}  // namespace base
