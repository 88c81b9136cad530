// Freed memory goes back to the system: a batch of many small pieces, freed below pieces the
// process still holds, stays resident until the allocator is told to return it; and one large
// block freed by a task does not leave that task's later batches resident once freed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "os/memory.h"

namespace {
// A size in KiB from /proc/self/status: "VmRSS" or "RssAnon".
long statusKiB(const std::string& key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
    return -1;
}
long residentKiB() { return statusKiB("VmRSS"); }
long anonymousKiB() { return statusKiB("RssAnon"); }

// In a child process, so that the allocator's settings and state are its own: a task frees one
// large block, as a client-log batch's buffer is freed, then collects a batch of small pieces and
// frees it from the last piece back. Returns how much of the batch stays resident, in KiB.
long batchKeptKiB(bool limited) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        if (limited) os::limitRetainedMemory();
        long kept = -1;
        std::thread([&kept] {
            constexpr size_t kLarge = 24 << 20, kPiece = 4096, kBatch = 32 << 20;
            char* large = static_cast<char*>(std::malloc(kLarge));
            if (!large) return;
            std::memset(large, 1, kLarge);
            std::free(large);
            std::vector<char*> pieces;
            pieces.reserve(kBatch / kPiece);
            const long base = anonymousKiB();
            for (size_t i = 0; i < kBatch / kPiece; ++i) {
                char* p = static_cast<char*>(std::malloc(kPiece));
                if (!p) return;
                std::memset(p, 2, kPiece);
                pieces.push_back(p);
            }
            for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) std::free(*it);
            kept = anonymousKiB() - base;
        }).join();
        (void)!::write(fds[1], &kept, sizeof kept);
        ::_exit(0);
    }
    ::close(fds[1]);
    long kept = -1;
    if (::read(fds[0], &kept, sizeof kept) != sizeof kept) kept = -1;
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return kept;
}
}  // namespace

TEST(LimitRetainedMemory, AFreedLargeBlockLeavesNoBatchResidentAfterIt) {
    const long unlimited = batchKeptKiB(false);
    ASSERT_GT(unlimited, 16 * 1024) << "the batch did not stay resident without the limit: nothing to show";
    const long limited = batchKeptKiB(true);
    ASSERT_GE(limited, 0);
    EXPECT_LT(limited, 2 * 1024) << "KiB of a freed 32 MiB batch still resident; without the limit " << unlimited;
}

TEST(ReleaseFreeMemory, ReturnsFreedPiecesHeldInBetween) {
    constexpr size_t kPieces = 256 * 1024, kPiece = 240, kKeepEvery = 64;
    const long base = residentKiB();
    ASSERT_GT(base, 0);
    std::vector<char*> pieces(kPieces);
    for (auto& p : pieces) {
        p = static_cast<char*>(std::malloc(kPiece));
        ASSERT_NE(p, nullptr);
        std::memset(p, 0x5a, kPiece);
    }
    // Every 64th piece stays, the last one among them, so the freed ones lie between held ones
    // and nothing is at the top of the heap to give back on its own.
    std::vector<char*> kept;
    for (size_t i = 0; i < kPieces; ++i) {
        if (i % kKeepEvery == kKeepEvery - 1) kept.push_back(pieces[i]);
        else std::free(pieces[i]);
    }
    pieces = {};
    const long freedMiB = long(kPieces - kept.size()) * long(kPiece) >> 20;  // about 59 MiB
    const long before = residentKiB();
    ASSERT_GT(before - base, freedMiB / 2 * 1024) << "the freed pieces did not stay resident: nothing to show";

    os::releaseFreeMemory();
    const long after = residentKiB();
    EXPECT_GT(before - after, freedMiB / 2 * 1024) << "resident " << base << " -> " << before << " -> " << after << " KiB";
    for (char* p : kept) {
        EXPECT_EQ(p[0], 0x5a);
        std::free(p);
    }
}
