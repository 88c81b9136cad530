#pragma once
// CRC-64 of the ECMA-182 polynomial in its reflected form, with all bits set at the start and
// inverted at the end: the check the object store returns for a whole object
// (x-oss-hash-crc64ecma, as an unsigned decimal). Fed piece by piece, so a file is never held.
#include <cstdint>
#include <string_view>

namespace base {

class Crc64 {
public:
    void update(std::string_view data);
    uint64_t value() const { return ~state_; }

private:
    uint64_t state_ = ~uint64_t(0);
};

inline uint64_t crc64(std::string_view data) {
    Crc64 c;
    c.update(data);
    return c.value();
}

}  // namespace base
