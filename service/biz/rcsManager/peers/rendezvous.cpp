/*
 * Orders addresses by a hash of content id and address, sorting and deduplicating them first so
 * that neither the order nor repeats of the input change the result.
 */
#include "biz/rcsManager/peers/rendezvous.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "os/crypto.h"

namespace rcsManager::peers {

namespace {

uint64_t score(const std::string& contentId, const std::string& addr) {
    std::string d = os::sha256(contentId + "|" + addr);
    uint64_t v = 0;
    // The first digest byte ends up highest. Without the cast, a byte such as 0x80 in a signed
    // char would fill the upper bits with ones.
    for (int i = 0; i < 8; ++i) v = (v << 8) | uint8_t(d[size_t(i)]);
    return v;
}

}  // namespace

std::vector<std::string> rankForContent(const std::string& contentId, std::vector<std::string> addrs) {
    std::sort(addrs.begin(), addrs.end());
    addrs.erase(std::unique(addrs.begin(), addrs.end()), addrs.end());
    std::vector<std::pair<uint64_t, std::string>> scored;
    for (auto& a : addrs) scored.emplace_back(score(contentId, a), std::move(a));
    std::stable_sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    std::vector<std::string> out;
    for (auto& s : scored) out.push_back(std::move(s.second));
    return out;
}

}  // namespace rcsManager::peers
