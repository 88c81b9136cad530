#pragma once
// Which PC of the classroom fetches a material from the origin. Every PC ranks the addresses it
// knows by a score of the content id and the address, so PCs that know the same peers pick the
// same fetcher without talking about it, and a PC that leaves moves only its own materials.
#include <string>
#include <vector>

namespace rcsManager::peers {

// addrs ordered by their score for contentId, highest first (ties by address).
std::vector<std::string> rankForContent(const std::string& contentId, std::vector<std::string> addrs);

}  // namespace rcsManager::peers
