#pragma once
// What a material is, as its origin names it: the MD5 of its body and its length. Only a material
// whose origin vouches for both may come from another PC of the classroom, because the copy taken
// from a peer is checked against exactly these two. A peer never says what a material is.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "os/httpClient.h"

namespace rcsManager::peers {

struct ContentId {
    std::string md5;      // 32 lowercase hex digits
    uint64_t length = 0;  // bytes
    std::string etag;     // the tag as the origin wrote it, for If-Range
    // "<md5>-<length>", the name of the copy among the PCs.
    std::string text() const;
};

// The content id an origin's answer gives, or nothing when the material is not to be shared: a
// strong entity tag of 32 hex digits (quoted or not; not weak, not "...-N" of a multipart upload)
// and the full length (Content-Range's total of a 206, Content-Length of a 200).
std::optional<ContentId> shareableId(int status, const os::HttpHeaders& headers);

// Whether text has the form "<32 lowercase hex>-<decimal length>".
bool isContentIdText(std::string_view text);

// Asks the origin for the head of url (HEAD, or the first byte where HEAD is refused). The value is empty
// when the origin does not vouch for the content (the material is then fetched as before); the
// error is for an origin that could not be asked.
base::Result<std::optional<ContentId>> probeOrigin(const std::string& url);

}  // namespace rcsManager::peers
