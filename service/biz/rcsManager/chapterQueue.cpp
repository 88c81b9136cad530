/*
 * Add puts a chapter in waiting_ and tells its caller when to start a runner; Run empties the
 * queue, with m_ released during each download. known_ holds what waits or downloads, so a
 * repeated request is joined to the first.
 */
#include "biz/rcsManager/chapterQueue.h"

namespace rcsManager {

ChapterQueue::ChapterQueue(size_t runners, size_t capacity) : runners_(runners), capacity_(capacity) {}

ChapterQueue::Outcome ChapterQueue::Add(const Chapter& c) {
    std::lock_guard lk(m_);
    Outcome out{Added::queued, false, {}};
    if (closed_ || known_.contains(c)) return {Added::joined, false, {}};
    // With capacity 0 and nothing waiting there is nothing to displace, so the chapter is still
    // queued.
    if (waiting_.size() >= capacity_ && !waiting_.empty()) {
        out = {Added::displaced, false, waiting_.front()};
        known_.erase(waiting_.front());
        waiting_.pop_front();
    }
    waiting_.push_back(c);
    known_.insert(c);
    if (running_ < runners_) {
        ++running_;
        out.startRunner = true;
    }
    return out;
}

void ChapterQueue::Run(const std::function<void(const Chapter&)>& download) {
    std::unique_lock lk(m_);
    while (!waiting_.empty()) {
        Chapter c = std::move(waiting_.front());
        waiting_.pop_front();
        lk.unlock();
        download(c);
        lk.lock();
        known_.erase(c);
    }
    // Counted down under the same lock that saw the queue empty, so a chapter added next gets a
    // new runner instead of being stranded.
    --running_;
}

void ChapterQueue::RunnerNotStarted() {
    std::lock_guard lk(m_);
    --running_;
}

void ChapterQueue::Close() {
    std::lock_guard lk(m_);
    closed_ = true;
    for (const auto& c : waiting_) known_.erase(c);
    waiting_.clear();
}

}  // namespace rcsManager
