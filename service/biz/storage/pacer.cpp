#include "biz/storage/pacer.h"

#include <algorithm>
#include <thread>

#include "config/config.h"
#include "entity/commandEntity.h"

namespace storage {

namespace {
// The most that may go at once after a quiet spell: a quarter second at the rate.
constexpr double kBurstSeconds = 0.25;
constexpr auto kLongestWait = std::chrono::milliseconds(100);
}  // namespace

// Each piece is given its turn on a schedule when it is asked for: it goes when the pieces before
// it have had their time at the rate. Turns are given in the order asked, so two workers alternate
// whichever of them the system wakes first; a bucket that whoever woke first could empty let one
// worker take most pieces on a busy machine. A piece larger than the burst is taken on credit: it
// goes at its turn and moves the next turn on.
void Pacer::take(size_t bytes) {
    std::unique_lock lk(mu_);
    const auto now = Clock::now();
    const uint64_t rate = rate_();
    if (rate == 0) {
        next_ = now;
        return;
    }
    const auto burst = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kBurstSeconds));
    const Clock::time_point turn = std::max(next_, now - burst);
    next_ = turn + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(bytes) / double(rate)));
    // Until the turn the rate is asked again now and then: a class that ends frees the piece.
    for (auto at = now; at < turn; at = Clock::now()) {
        lk.unlock();
        std::this_thread::sleep_for(std::min<Clock::duration>(turn - at, kLongestWait));
        lk.lock();
        if (rate_() == 0) return;
    }
}

uint64_t classUploadRate() {
    const int64_t kbps = std::min(config::Storage.ClassUploadKbps, config::kMaxClassUploadKbps);
    if (kbps <= 0 || !entity::ClassCtx.IsOnClass()) return 0;
    // 1000 bits a kbit, 8 a byte; with the cap the product stays far below 2^63.
    return uint64_t(kbps) * 125;
}

Pacer& uploadPacer() {
    static Pacer& p = *new Pacer(classUploadRate);  // used by the workers until the process ends
    return p;
}

}  // namespace storage
