#pragma once
// The content type of a body that names none, from its first bytes, by the rules a browser uses
// for a resource of unknown type (the WHATWG MIME Sniffing standard), scriptable types included.
// Text types carry "; charset=utf-8" unless a byte order mark says otherwise.
#include <cstddef>
#include <string>
#include <string_view>

namespace net {

// How many leading bytes the rules look at; more are ignored.
inline constexpr std::size_t kSniffLen = 512;

std::string DetectContentType(std::string_view head);

}  // namespace net
