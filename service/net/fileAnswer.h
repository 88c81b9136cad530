#pragma once
// The answer of the local HTTP service to a request for a stored file, as a web server gives it:
// the validators (ETag, Last-Modified), byte ranges (one range, or several as
// multipart/byteranges), "not modified" for a copy the client already holds, and 416 for a range
// that lies past the end. The body is streamed from the file, never held whole. Every answer
// forbids the browser to sniff and runs the file as a sandboxed page.
#include <cstdint>
#include <string>
#include <vector>

#include "net/byteRanges.h"
#include "net/localServer.h"

namespace net {

struct StoredFile {
    uint64_t size = 0;
    int64_t modifiedNs = 0;  // modification time, nanoseconds since 1970 (UTC)
    BodyStream body;         // the whole file
};

// Fills res from the file and the request's Range and conditional lines. Ranges and conditions
// apply to GET and HEAD only; other methods get the whole file as before.
void AnswerFile(const LocalRequest& req, LocalResponse& res, StoredFile file);

// A body made of the ranges of whole, each with its part header, as multipart/byteranges with the
// given boundary; type is the file's content type, named in each part.
BodyStream MultipartRanges(BodyStream whole, const std::vector<ByteRange>& ranges, const std::string& type,
                           const std::string& boundary);

}  // namespace net
