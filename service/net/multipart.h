#pragma once
// The fields of a multipart/form-data body, split without regular expressions and within fixed
// bounds: the body is at most the service's body limit, and a part's header lines, the number of
// parts and the lines per part are bounded, so no input can make the split costly.
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace net {

inline constexpr size_t kMaxPartHeaderLine = 1024;
inline constexpr size_t kMaxPartHeaderLines = 16;
inline constexpr size_t kMaxParts = 256;

// The boundary named by a Content-Type value ("multipart/form-data; boundary=..."), quoted or
// not; empty when there is none or it is longer than the 70 characters a boundary may have.
std::string MultipartBoundary(std::string_view contentType);

// Each part's name (from its Content-Disposition) and content. Fails on a body that is not made of
// such parts: no closing delimiter, a header line or a part count past its bound, a part without a
// name.
base::Result<std::multimap<std::string, std::string>> SplitMultipart(std::string_view body, std::string_view boundary);

}  // namespace net
