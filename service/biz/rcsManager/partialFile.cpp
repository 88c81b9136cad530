/*
 * Holds the rules for resuming a cut download. keptFrom takes the validator and length from an
 * answer's headers, encodeKept and decodeKept carry them through the side file as JSON, and
 * judgeAnswer compares a later answer with them before bytes are joined to the partial. Nothing
 * here writes a file or sends a request. A record or range that does not parse comes back as an
 * empty optional, which judgeAnswer turns into Take::Restart.
 */
#include "biz/rcsManager/partialFile.h"

#include <cctype>
#include <charconv>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "os/crypto.h"
#include "os/mappedFile.h"

namespace rcsManager {

namespace {

constexpr std::string_view kPart = ".part";
constexpr std::string_view kSide = ".part.meta";

bool endsWithNoCase(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && base::iequals(std::string(s.substr(s.size() - tail.size())), std::string(tail));
}

}  // namespace

std::optional<uint64_t> decimalNumber(std::string_view s) {
    uint64_t v = 0;
    if (s.empty()) return std::nullopt;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars takes no sign or blank here and reports overflow; the end test refuses 12a, where
    // it stops after 12.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::string partName(const std::string& name) { return name + std::string(kPart); }
std::string sideName(const std::string& name) { return name + std::string(kSide); }

bool isWorkingName(const std::string& name) {
    std::string_view n = name;
    while (!n.empty() && (n.back() == '.' || n.back() == ' ')) n.remove_suffix(1);
    return endsWithNoCase(n, kPart) || endsWithNoCase(n, kSide);
}

std::optional<std::string> headerValue(const os::HttpHeaders& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (base::iequals(n, std::string(name))) return v;
    return std::nullopt;
}

std::string hashOfUrl(const std::string& url) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : os::sha256(url)) {
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    return out;
}

std::optional<Kept> keptFrom(const std::string& url, const os::HttpHeaders& headers) {
    Kept k;
    k.urlHash = hashOfUrl(url);
    auto etag = headerValue(headers, "ETag");
    if (etag && !etag->empty()) {
        if (etag->starts_with("W/")) return std::nullopt;
        k.etag = *etag;
    } else if (auto lm = headerValue(headers, "Last-Modified"); lm && !lm->empty()) {
        k.lastModified = *lm;
    } else {
        return std::nullopt;
    }
    // A missing or unreadable length leaves -1, which judgeAnswer takes as unknown. have stays -1
    // too, as no byte is stored yet.
    if (auto len = headerValue(headers, "Content-Length"))
        if (auto n = decimalNumber(base::trim(*len))) k.length = int64_t(*n);
    return k;
}

std::string encodeKept(const Kept& k) {
    nlohmann::ordered_json j;
    j["url-sha256"] = k.urlHash;
    if (!k.etag.empty()) j["etag"] = k.etag;
    if (!k.lastModified.empty()) j["lastModified"] = k.lastModified;
    j["length"] = k.length;
    j["have"] = k.have;
    return j.dump();
}

std::optional<Kept> decodeKept(std::string_view text) {
    // The false makes a parse error a discarded value instead of an exception, so a damaged side
    // file reads as none.
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    Kept k;
    auto str = [&](const char* key, std::string& out) {
        auto it = j.find(key);
        // An absent key is fine here and leaves the field empty; only a wrong type refuses. The
        // check at the end demands the hash and one validator.
        if (it == j.end()) return true;
        if (!it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    if (!str("url-sha256", k.urlHash) || !str("etag", k.etag) || !str("lastModified", k.lastModified)) return std::nullopt;
    auto len = j.find("length");
    if (len == j.end() || !len->is_number_integer()) return std::nullopt;
    k.length = len->get<int64_t>();
    // Side files from before the count was kept have none: their partials are not trusted.
    if (auto have = j.find("have"); have != j.end()) {
        if (!have->is_number_integer()) return std::nullopt;
        k.have = have->get<int64_t>();
    }
    if (k.urlHash.empty() || k.validator().empty()) return std::nullopt;
    return k;
}

std::optional<Kept> readKept(const os::BeneathRoot& root, const std::string& sideRel) {
    // A side file is a few hundred bytes; anything much larger is not one of ours.
    constexpr uint64_t limit = 16 * 1024;
    auto f = os::MappedFile::OpenBeneath(root, sideRel);
    if (!f || f->size() > limit) return std::nullopt;
    return decodeKept(f->View(0, size_t(f->size())));
}

std::optional<ContentRange> parseContentRange(std::string_view v) {
    v = base::trim(v);
    if (v.size() < 6 || !base::iequals(std::string(v.substr(0, 5)), "bytes") || v[5] != ' ') return std::nullopt;
    v = base::trim(v.substr(6));
    size_t dash = v.find('-'), slash = v.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
    auto first = decimalNumber(v.substr(0, dash)), last = decimalNumber(v.substr(dash + 1, slash - dash - 1));
    if (!first || !last || *last < *first) return std::nullopt;
    ContentRange r{*first, *last, -1};
    std::string_view total = v.substr(slash + 1);
    if (total != "*") {
        auto t = decimalNumber(total);
        // Positions count from 0, so a last byte of 199 needs a total of at least 200.
        if (!t || *t <= *last) return std::nullopt;
        r.total = int64_t(*t);
    }
    return r;
}

Take judgeAnswer(int status, const os::HttpHeaders& headers, const Kept& kept, uint64_t have, std::string& why) {
    if (status == 416) {
        why = "the server cannot give bytes from " + std::to_string(have) + " on";
        return Take::Restart;
    }
    // Every status but 206 and 416 ends here, errors too; telling a 200 from a 404 is left to the
    // caller.
    if (status != 206) return Take::FromZero;
    auto cr = parseContentRange(headerValue(headers, "Content-Range").value_or(""));
    if (!cr) {
        why = "206 without a usable Content-Range";
        return Take::Restart;
    }
    // Appending needs the answer to begin exactly where the partial ends: with 1200 bytes kept,
    // first must be 1200, since bytes count from 0.
    if (cr->first != have) {
        why = base::cat("206 from byte ", cr->first, ", not from ", have);
        return Take::Restart;
    }
    // An unknown total (-1) is refused, while an unknown kept.length just skips the comparison.
    // With 5000 kept as the length and 1200 bytes on hand, a total of 5000 passes and 4800 does
    // not.
    if (cr->total < 0 || uint64_t(cr->total) <= have || (kept.length >= 0 && cr->total != kept.length)) {
        why = base::cat("206 of a file of ", cr->total, " bytes, ", kept.length, " before, ", have, " kept");
        return Take::Restart;
    }
    auto etag = headerValue(headers, "ETag");
    auto lm = headerValue(headers, "Last-Modified");
    // A validator the answer leaves out is not held against it; a different one is, as the joined
    // file would mix two versions. The date counts only when no tag was kept.
    if ((!kept.etag.empty() && etag && *etag != kept.etag) ||
        (kept.etag.empty() && lm && *lm != kept.lastModified)) {
        why = "206 of another version of the file";
        return Take::Restart;
    }
    return Take::Append;
}

}  // namespace rcsManager
