// Freed memory goes back to the system: a batch of many small pieces, freed below pieces the
// process still holds, stays resident until the allocator is told to return it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "os/memory.h"

namespace {
long residentKiB() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}
}  // namespace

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
