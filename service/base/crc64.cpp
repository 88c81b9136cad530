/*
 * Folds bytes into the running remainder, eight at a time through compile-time tables, then singly
 * for the last zero to seven. The state carries over between calls, so where the data is cut does
 * not matter.
 */
#include "base/crc64.h"

#include <array>

namespace base {

namespace {

constexpr uint64_t kPoly = 0xC96C5795D7870F42ull;  // ECMA-182, bits reversed

// Eight tables: eight bytes per step, which keeps this pass cheap beside the digest of the same bytes.
constexpr std::array<std::array<uint64_t, 256>, 8> makeTables() {
    std::array<std::array<uint64_t, 256>, 8> t{};
    for (uint64_t i = 0; i < 256; ++i) {
        uint64_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
        t[0][i] = c;
    }
    // Table s holds the remainder of byte i followed by s zero bytes, so table 0 must be complete
    // first.
    for (size_t i = 0; i < 256; ++i)
        for (size_t s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
    return t;
}

constexpr auto kTables = makeTables();

}  // namespace

void Crc64::update(std::string_view data) {
    uint64_t c = state_;
    auto p = reinterpret_cast<const unsigned char*>(data.data());
    size_t n = data.size();
    while (n >= 8) {
        // Assembled by shifts, so host byte order and alignment do not matter.
        uint64_t v = c ^ (uint64_t(p[0]) | uint64_t(p[1]) << 8 | uint64_t(p[2]) << 16 | uint64_t(p[3]) << 24 |
                          uint64_t(p[4]) << 32 | uint64_t(p[5]) << 40 | uint64_t(p[6]) << 48 | uint64_t(p[7]) << 56);
        // The first byte has seven more behind it, hence table 7; the last has none, hence table
        // 0.
        c = kTables[7][v & 0xff] ^ kTables[6][(v >> 8) & 0xff] ^ kTables[5][(v >> 16) & 0xff] ^
            kTables[4][(v >> 24) & 0xff] ^ kTables[3][(v >> 32) & 0xff] ^ kTables[2][(v >> 40) & 0xff] ^
            kTables[1][(v >> 48) & 0xff] ^ kTables[0][v >> 56];
        p += 8;
        n -= 8;
    }
    while (n--) c = kTables[0][(c ^ *p++) & 0xff] ^ (c >> 8);
    state_ = c;
}

}  // namespace base
