/*
 * Works out an identity for a file from what its server says, an entity tag shaped like an MD5
 * plus the full length, without needing the body. probeOrigin asks by HEAD, or by a one-byte GET
 * when HEAD is refused, and both answers go through shareableId. text gives the identity as a
 * string and isContentIdText checks that form.
 */
#include "biz/rcsManager/peers/contentId.h"


#include "base/strings.h"
#include "biz/rcsManager/partialFile.h"
#include "net/httpClient.h"
#include "os/httpClient.h"

namespace rcsManager::peers {

namespace {

bool isHex32(std::string_view s) {
    if (s.size() != 32) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

std::optional<uint64_t> decimal(std::string_view s) { return decimalNumber(base::trim(s)); }

}  // namespace

std::string ContentId::text() const { return base::cat(md5, "-", length); }

std::optional<ContentId> shareableId(int status, const os::HttpHeaders& headers) {
    auto tag = headerValue(headers, "ETag");
    if (!tag) return std::nullopt;
    std::string_view t = base::trim(*tag);
    // raw keeps the tag with its quotes, while the identity takes the bare digits in lower case.
    std::string raw(t);
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
    // A tag of another shape gives no identity, a weak one included, as its W/ prefix is still
    // there.
    if (!isHex32(t)) return std::nullopt;
    ContentId id{base::toLower(t), 0, raw};
    if (status == 206) {
        auto cr = parseContentRange(headerValue(headers, "Content-Range").value_or(""));
        if (!cr || cr->total < 0) return std::nullopt;
        // The total, not the length of the part: bytes 0-0/5000 gives 5000.
        id.length = uint64_t(cr->total);
    } else if (status == 200) {
        auto len = decimal(headerValue(headers, "Content-Length").value_or(""));
        if (!len) return std::nullopt;
        id.length = *len;
    } else {
        return std::nullopt;
    }
    return id;
}

bool isContentIdText(std::string_view text) {
    size_t dash = text.find('-');
    // A missing dash gives npos, which also fails here.
    if (dash != 32) return false;
    for (char c : text.substr(0, 32))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    std::string_view n = text.substr(33);
    // 20 digits are the most a 64-bit count can have; leading zeros are refused so that one length
    // has one text.
    return !n.empty() && n.size() <= 20 && (n.size() == 1 || n[0] != '0') && decimal(n).has_value();
}

base::Result<std::optional<ContentId>> probeOrigin(const std::string& url) {
    // A HEAD moves no byte of the body; an address signed for GET alone refuses it, and then the
    // first byte is asked for instead.
    os::HttpRequest head;
    head.method = "HEAD";
    head.url = url;
    head.limits = net::limits();
    net::addBizHead(head);
    auto answered = os::httpSend(head);
    if (!answered) return std::unexpected(answered.error());
    if (answered->status >= 200 && answered->status < 300) return shareableId(answered->status, answered->headers);

    std::optional<ContentId> id;
    net::StreamOptions opt;
    opt.headers = {{"Range", "bytes=0-0"}};
    opt.onHead = [&](int status, const os::HttpHeaders& headers) {
        // A server that ignores Range answers 200, and its Content-Length then gives the same full
        // length.
        id = shareableId(status, headers);
        return false;
    };
    auto res = net::GetStream(url, [](std::string_view) { return false; }, opt);
    if (!res) return std::unexpected(res.error());
    return id;
}

}  // namespace rcsManager::peers
