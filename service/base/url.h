#pragma once
// Addresses as they go on the wire.
#include <string>
#include <string_view>

namespace base {

// Percent-encodes, in the path and query of an absolute address, every byte that may not stand
// there as it is: controls, space, bytes of non-ASCII characters, and " < > \ ^ ` { | }. A "%"
// that starts an escape ("%20") stays; a lone one becomes "%25". Scheme, host and fragment are
// left as they are.
std::string escapeUnsafe(std::string_view url);

}  // namespace base
