#pragma once
// What a GET or HEAD of a stored file answers, from the request's Range and conditional header
// lines and the file's size and modification time: the whole file, parts of it, "not modified" or
// "range not satisfiable". A video player seeks with ranges and a client keeps its copy with the
// validators, so both must be right. Pure functions, no network.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace net {

// Bytes first to last of the file, both included.
struct ByteRange {
    uint64_t first = 0;
    uint64_t last = 0;
    uint64_t length() const { return last - first + 1; }
    bool operator==(const ByteRange&) const = default;
};

struct RangeSet {
    enum Kind {
        Whole,          // no Range, or one that is malformed or not worth answering: the whole file
        Unsatisfiable,  // well-formed, but no range lies within the file
        Parts,          // the satisfiable ranges, clipped to the file, in the order asked
    };
    Kind kind = Whole;
    std::vector<ByteRange> ranges;
};

// Reads a Range value ("bytes=0-99", "bytes=500-", "bytes=-100", "bytes=0-9,20-29") against a file
// of size bytes. Ranges that overlap so much that the answer would be larger than the file are
// answered with the whole file instead: a list of many copies of "0-" must not multiply it.
RangeSet parseRange(std::string_view value, uint64_t size);

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") of seconds since 1970 (UTC).
std::string httpDate(int64_t seconds);
// Reads an HTTP date in the preferred form or either of the two obsolete forms that clients still
// send ("Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994").
std::optional<int64_t> parseHttpDate(std::string_view text);

// A strong entity tag of a file version: a changed size or modification time (nanoseconds since
// 1970) gives a new tag.
std::string fileEtag(uint64_t size, int64_t modifiedNs);

// An If-None-Match value ("*" or a list of entity tags) names etag, comparing weakly (a "W/"
// prefix does not matter).
bool noneMatchNames(std::string_view list, std::string_view etag);

struct FileValidators {
    std::string etag;
    int64_t modified = 0;  // seconds since 1970, as Last-Modified gives it
};

// The request lines that decide the answer; absent lines are empty.
struct FileConditions {
    std::string range, ifRange, ifNoneMatch, ifModifiedSince;
};

struct FilePlan {
    int status = 200;  // 200 whole file, 206 ranges, 304 not modified, 416 no range fits
    std::vector<ByteRange> ranges;
};

// The answer to a GET or HEAD of a file of size bytes with these validators.
FilePlan planFileAnswer(const FileConditions& req, uint64_t size, const FileValidators& v);

}  // namespace net
