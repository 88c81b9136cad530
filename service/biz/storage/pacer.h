#pragma once
// A pace that the upload workers share: while a class is on, what they send together stays
// near the cap, so the class's own traffic keeps the uplink. The rate is asked again before every
// piece and at least every 100 ms while waiting, so a class that starts slows an upload at once and
// one that ends frees it within that time.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace storage {

class Pacer {
public:
    // rate: bytes a second allowed now; 0 for no limit.
    explicit Pacer(std::function<uint64_t()> rate) : rate_(std::move(rate)) {}
    // Waits until bytes may be sent, and counts them.
    void take(size_t bytes);

private:
    using Clock = std::chrono::steady_clock;
    std::function<uint64_t()> rate_;
    std::mutex mu_;
    // When the next piece may go; earlier than now by at most the burst after a quiet spell.
    Clock::time_point next_ = Clock::now();
};

// The rate of the uploads now: [storage] classUploadKbps while a class is on, otherwise no limit.
uint64_t classUploadRate();

// The pacer of this process's uploads.
Pacer& uploadPacer();

}  // namespace storage
