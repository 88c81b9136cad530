#pragma once
// The folder of verified copies that the PCs of a classroom serve each other: one file per
// content, named by its id, below the cache root. Only the agent writes here, and a file takes its
// id's name only once its bytes have been checked against the origin's MD5 and length. The LAN
// program serves from here and reads nothing else.
#include <string>

#include "base/error.h"
#include "biz/rcsManager/peers/contentId.h"
#include "os/beneath.h"

namespace rcsManager::peers {

// The store's folder below the cache root. Key folders always hold a "-", so this name is never
// one of them.
inline constexpr const char* kStoreFolder = "peerstore";

std::string storeRel(const ContentId& id);
std::string storePartRel(const ContentId& id);

// Whether root/rel holds exactly id's bytes: its length and the MD5 of its content. The error
// says what differs.
base::Result<> checkFile(const os::BeneathRoot& root, const std::string& rel, const ContentId& id);

// Copies root/fromRel to root/toRel through "<toRel>.part", checking the bytes against id on the
// way; the copy takes toRel's name only when they match. A copy that does not match is removed and
// the error says so.
base::Result<> copyChecked(const os::BeneathRoot& root, const std::string& fromRel, const std::string& toRel,
                           const ContentId& id);

}  // namespace rcsManager::peers
