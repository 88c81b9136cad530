#include "base/select.h"

#include <algorithm>

namespace base {

namespace {
std::mt19937& rng() {
    thread_local std::mt19937 g{std::random_device{}()};
    return g;
}
}  // namespace

std::optional<bool> Select::tryOnce() {
    order_.clear();
    for (size_t i = 0; i < cases_.size(); ++i)
        if (cases_[i].ready()) order_.push_back(i);
    std::shuffle(order_.begin(), order_.end(), rng());
    for (size_t i : order_) {
        switch (cases_[i].take()) {
            case Outcome::done: return true;
            case Outcome::closed: return false;
            case Outcome::missed: break;  // another receiver was quicker
        }
    }
    return std::nullopt;
}

bool Select::wait() {
    if (auto r = tryOnce()) return *r;
    detail::Waiter w;
    for (auto& c : cases_) c.attach(&w);
    std::optional<bool> r;
    for (;;) {
        // Attached before looking, so a value that arrives from now on pokes us.
        r = tryOnce();
        if (r) break;
        std::unique_lock lk(w.m);
        w.cv.wait(lk, [&] { return w.poked; });
        w.poked = false;
    }
    for (auto& c : cases_) c.detach(&w);
    return *r;
}

}  // namespace base
