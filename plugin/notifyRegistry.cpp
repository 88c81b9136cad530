/*
 * Maps number tokens to the contexts of pending library callbacks. Add stores a context and
 * returns its token, Take moves it out for the callback, and Drop clears a whole worker; one mutex
 * guards the table, because callbacks and workers may use it from different threads.
 */
#include "notifyRegistry.h"

namespace voicecheck {

void* NotifyRegistry::Add(const void* owner, std::unique_ptr<NotifyContext> context) {
    std::lock_guard lock(m_);
    uintptr_t token = next_++;
    if (next_ == 0) next_ = 1;  // 0 would read as no context
    entries_.emplace(token, Entry{owner, std::move(context)});
    size_t kept = 0;
    // Walks from the newest entry to the oldest and counts only this owner's. With 16 kept, a
    // seventeenth registration removes the owner's oldest; one removal is enough because each Add
    // brings one entry.
    for (auto it = entries_.end(); it != entries_.begin();) {
        --it;
        if (it->second.owner != owner) continue;
        if (++kept > kKept) {
            entries_.erase(it);
            break;
        }
    }
    return reinterpret_cast<void*>(token);
}

std::unique_ptr<NotifyContext> NotifyRegistry::Take(void* token) {
    std::lock_guard lock(m_);
    auto it = entries_.find(reinterpret_cast<uintptr_t>(token));
    if (it == entries_.end()) return nullptr;
    std::unique_ptr<NotifyContext> context = std::move(it->second.context);
    entries_.erase(it);
    return context;
}

void NotifyRegistry::Drop(const void* owner) {
    std::lock_guard lock(m_);
    std::erase_if(entries_, [owner](const auto& e) { return e.second.owner == owner; });
}

size_t NotifyRegistry::Count(const void* owner) {
    std::lock_guard lock(m_);
    size_t n = 0;
    for (const auto& [token, e] : entries_) n += e.owner == owner;
    return n;
}

NotifyRegistry& Registrations() {
    static NotifyRegistry* registry = new NotifyRegistry;
    return *registry;
}

}  // namespace voicecheck
