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

void Pacer::take(size_t bytes) {
    std::unique_lock lk(mu_);
    for (;;) {
        const auto now = Clock::now();
        const uint64_t rate = rate_();
        const double elapsed = std::chrono::duration<double>(now - last_).count();
        last_ = now;
        if (rate == 0) {
            tokens_ = 0;
            return;
        }
        tokens_ = std::min(tokens_ + elapsed * double(rate), kBurstSeconds * double(rate));
        // A piece may be larger than the burst: it is taken on credit once the bucket is not in
        // debt, and the next one waits until the debt is paid.
        if (tokens_ >= 0) {
            tokens_ -= double(bytes);
            return;
        }
        auto wait = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(-tokens_ / double(rate)));
        lk.unlock();
        std::this_thread::sleep_for(std::min<Clock::duration>(wait, kLongestWait));
        lk.lock();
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
