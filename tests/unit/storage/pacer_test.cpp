// The pace of the uploads while a class is on: two workers share the cap evenly, a class that
// starts while they send at full speed slows both within a second, and the cap from the settings
// stays within its bounds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "biz/storage/pacer.h"
#include "config/config.h"
#include "entity/commandEntity.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Two workers taking pieces from one pacer until stop, each counting what it took after mark.
struct Workers {
    explicit Workers(storage::Pacer& p, size_t piece) {
        for (int i = 0; i < 2; ++i)
            threads[i] = std::thread([this, &p, piece, i] {
                while (!stop.load()) {
                    p.take(piece);
                    total[i].fetch_add(piece);
                    if (marked.load()) afterMark[i].fetch_add(piece);
                }
            });
    }
    void join() {
        stop = true;
        for (auto& t : threads) t.join();
    }
    std::thread threads[2];
    std::atomic<bool> stop{false}, marked{false};
    std::atomic<uint64_t> total[2]{}, afterMark[2]{};
};

}  // namespace

TEST(Pacer, TwoWorkersShareTheCapEvenly) {
    constexpr uint64_t rate = 1'000'000;  // bytes a second
    storage::Pacer pacer([] { return rate; });
    Workers w(pacer, 16 * 1024);
    const auto start = Clock::now();
    w.marked = true;
    std::this_thread::sleep_until(start + 1500ms);  // the span measured, not a synchronisation
    w.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double sum = double(w.afterMark[0] + w.afterMark[1]);
    // The cap, plus the quarter-second burst and a piece each taken on credit.
    EXPECT_LE(sum, rate * seconds + rate * 0.25 + 2 * 16 * 1024);
    EXPECT_GE(sum, rate * seconds * 0.7);
    for (int i = 0; i < 2; ++i) {
        EXPECT_GE(double(w.afterMark[i]), sum * 0.35) << "worker " << i;
        EXPECT_LE(double(w.afterMark[i]), sum * 0.65) << "worker " << i;
    }
}

TEST(Pacer, AClassStartingMidPieceSlowsBothWithinASecond) {
    std::atomic<uint64_t> rate{0};  // no class: no cap
    storage::Pacer pacer([&] { return rate.load(); });
    constexpr size_t piece = 64 * 1024;
    Workers w(pacer, piece);
    while (w.total[0] < 20 * piece || w.total[1] < 20 * piece) std::this_thread::yield();
    constexpr uint64_t classRate = 256 * 1024;
    rate = classRate;
    w.marked = true;
    const auto start = Clock::now();
    std::this_thread::sleep_until(start + 1s);  // the span measured, not a synchronisation
    const uint64_t within[2] = {w.afterMark[0].load(), w.afterMark[1].load()};
    w.join();
    // A second at the class's cap, its burst, and the piece each worker had in hand.
    const uint64_t bound = classRate + classRate / 4 + 2 * piece;
    EXPECT_LE(within[0] + within[1], bound);
    EXPECT_GT(within[0], 0u);
    EXPECT_GT(within[1], 0u);
}

TEST(Pacer, TheClassRateStaysWithinItsBounds) {
    entity::ClassCtx.SetOnClass(true);
    const struct {
        int64_t kbps;
        uint64_t rate;  // bytes a second
    } cases[] = {
        {1, 125},
        {2048, 256000},
        {10'000'000, 1'250'000'000},
        {18446744073709552, 1'250'000'000},  // past the bound: the bound, never a wrapped product
        {INT64_MAX, 1'250'000'000},
        {0, 0},  // no cap
    };
    for (const auto& c : cases) {
        config::Storage.ClassUploadKbps = c.kbps;
        EXPECT_EQ(storage::classUploadRate(), c.rate) << c.kbps;
    }
    entity::ClassCtx.SetOnClass(false);
    config::Storage.ClassUploadKbps = 2048;
    EXPECT_EQ(storage::classUploadRate(), 0u);
    config::Storage = config::StorageConf{};
}
