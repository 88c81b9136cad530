#pragma once
// The working files of a material download: the body so far in "<name>.part" and, beside it in
// "<name>.part.meta", what the server called that version of the file, so that a download cut in
// the middle can go on where it stopped at the next job for the same file. Materials whose names
// end in either suffix are refused, so the working files can never pass for materials.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "os/beneath.h"
#include "os/httpClient.h"

namespace rcsManager {

std::string partName(const std::string& name);
std::string sideName(const std::string& name);
// Whether name is of the working files' form ("x.part", "x.part.meta"), compared as Windows
// compares names: letter case aside, trailing dots and blanks dropped.
bool isWorkingName(const std::string& name);

// What a partial download keeps to be resumed.
struct Kept {
    std::string urlHash;       // SHA-256 of the address, hex: the address itself may carry a token
    std::string etag;          // a strong entity tag, or empty
    std::string lastModified;  // used only without an entity tag
    int64_t length = -1;       // the full length, -1 when the server did not say
    // The bytes of the partial known to be on the disk, -1 for none yet. Only these are resumed
    // from; anything past them may be blocks a power cut never let the system write.
    int64_t have = -1;
    std::string validator() const { return etag.empty() ? lastModified : etag; }
};

std::string hashOfUrl(const std::string& url);

// What a 200 answer from url gives to resume by, or nothing: no validator, or only a weak entity
// tag (an If-Range may carry neither a weak tag nor a date when there is a tag).
std::optional<Kept> keptFrom(const std::string& url, const os::HttpHeaders& headers);

std::string encodeKept(const Kept& k);
std::optional<Kept> decodeKept(std::string_view text);
// The side file root/sideRel read and decoded; nothing when it is missing or not one of ours.
std::optional<Kept> readKept(const os::BeneathRoot& root, const std::string& sideRel);

// "bytes first-last/total"; total -1 for "*".
struct ContentRange {
    uint64_t first = 0, last = 0;
    int64_t total = -1;
};
std::optional<ContentRange> parseContentRange(std::string_view value);

// How the answer to a request for the bytes from have on, under kept's validator, is taken:
// appended to the partial, stored from zero, or refused so that the partial is thrown away and
// the file is asked for again from its start. why says what did not fit.
enum class Take { Append, FromZero, Restart };
Take judgeAnswer(int status, const os::HttpHeaders& headers, const Kept& kept, uint64_t have, std::string& why);

// A decimal count of digits only, or nothing.
std::optional<uint64_t> decimalNumber(std::string_view s);

// The first value of a header (name compared without case), or nothing.
std::optional<std::string> headerValue(const os::HttpHeaders& headers, std::string_view name);

}  // namespace rcsManager
