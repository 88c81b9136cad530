/*
 * Uses localtime_r, which fills a caller-owned tm instead of a shared static one.
 */
#include "os/localTime.h"

namespace os {
std::tm localTime(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}
}  // namespace os
