/*
 * Turns an endpoint and a key pair into signed HTTP requests on a bucket's objects, and uploads a
 * file so that it counts as stored only when the answer proves it. The endpoint is parsed once
 * into scheme, host and port; the client adds keys and region, and a bucket takes copies of them
 * all, so signing needs nothing else. An upload first reads the whole file for its digests,
 * because the MD5 goes into a signed header, then sends the body from the same handle and compares
 * the answer's ETag, and its CRC-64 if present, with those digests. Failures come back as results
 * whose text names the operation, key and bucket.
 */
#include "biz/storage/object.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "base/crc64.h"
#include "base/percent.h"
#include "base/strings.h"
#include "os/crypto.h"
#include "os/paths.h"

namespace storage::oss {

namespace {

constexpr std::string_view kV4Algorithm = "OSS4-HMAC-SHA256";
// Appears in the x-oss-content-sha256 header, in that header's signed line and as the last line of
// the canonical request. The three must agree, and they tell the store that the signature does not
// cover a hash of the body.
constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

// Tests the shape only: four groups of one to three digits with single dots between them. The
// value of a group is not looked at.
bool isIPv4(std::string_view h) {
    int dots = 0, digits = 0;
    for (char c : h) {
        if (c == '.') {
            // Refuses a leading dot and two dots in a row; the last group has no dot after it, so
            // the return checks that one.
            if (digits == 0) return false;
            ++dots;
            digits = 0;
        } else if (c >= '0' && c <= '9') {
            if (++digits > 3) return false;
        } else {
            return false;
        }
    }
    return dots == 3 && digits > 0;
}

// Month and day count from 1 and weekday from 0 for Sunday, so an index into a month table needs
// month - 1 while weekday is used as it is.
struct UtcParts {
    int year, month, day, hour, min, sec, weekday;
};

UtcParts utc(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    // floor rounds towards the past, so a time before 1970 still falls on the right day and leaves
    // a time of day that is not negative.
    auto secs = floor<seconds>(t);
    auto days = floor<std::chrono::days>(secs);
    year_month_day ymd{days};
    hh_mm_ss hms{secs - days};
    return {int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day())), int(hms.hours().count()),
            int(hms.minutes().count()), int(hms.seconds().count()), int(weekday{days}.c_encoding())};
}

// "Tue, 15 Dec 2026 05:13:19 GMT"
std::string httpDate(std::chrono::system_clock::time_point t) {
    // Fixed English names, because the HTTP date format does not follow the locale as strftime's
    // names would.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    auto u = utc(t);
    char b[40];
    std::snprintf(b, sizeof b, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[u.weekday], u.day, kMonths[u.month - 1],
                  u.year, u.hour, u.min, u.sec);
    return b;
}

// "20261215T051319Z"
std::string isoBasic(std::chrono::system_clock::time_point t) {
    auto u = utc(t);
    char b[20];
    // Always UTC, as the trailing Z says. The first eight characters are the date, which the V4
    // signature cuts out for its scope.
    std::snprintf(b, sizeof b, "%04d%02d%02dT%02d%02d%02dZ", u.year, u.month, u.day, u.hour, u.min, u.sec);
    return b;
}

}  // namespace

// The answer's ETag, quoted or not and in either case, must be the MD5 (hex) that was sent.
base::Result<> checkEtag(const os::HttpResponse& res, const std::string& md5Hex) {
    // Kept as a string of its own because bare below is only a view, and headerOf returns a
    // temporary.
    std::string etag(base::trim(headerOf(res, "ETag")));
    if (etag.empty()) return base::fail("the answer carries no ETag, so the store did not confirm the file");
    std::string_view bare = etag;
    // Takes the quotes off only as a pair; the size test keeps a lone quote from counting as both
    // ends.
    if (bare.size() >= 2 && bare.front() == '"' && bare.back() == '"') bare = bare.substr(1, bare.size() - 2);
    if (!base::iequals(bare, md5Hex))
        return base::fail(base::cat("the store's ETag ", bare, " is not the MD5 ", md5Hex, " of the file"));
    return {};
}

// Text between <tag> and </tag> of a flat XML answer, with the five standard entities decoded.
std::string xmlValue(const std::string& xml, const std::string& tag) {
    // Finds the first such element, and only an opening tag without attributes. A missing or
    // unclosed element gives "", the same as an empty one, so callers cannot tell these apart.
    auto open = xml.find("<" + tag + ">");
    if (open == std::string::npos) return "";
    open += tag.size() + 2;
    auto close = xml.find("</" + tag + ">", open);
    if (close == std::string::npos) return "";
    std::string raw = xml.substr(open, close - open), out;
    static const std::pair<std::string_view, char> kEntities[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
    // Decodes in a single pass and never looks again at what it has put out: "&amp;lt;" becomes
    // "&lt;", not "<". Replacing the entities one after another over the whole text could decode
    // twice.
    for (size_t i = 0; i < raw.size();) {
        bool done = false;
        if (raw[i] == '&')
            for (auto [ent, c] : kEntities)
                if (raw.compare(i, ent.size(), ent) == 0) {
                    out += c;
                    i += ent.size();
                    done = true;
                    break;
                }
        // Also copies an '&' that starts none of the five entities, so a numeric reference stays
        // as written.
        if (!done) out += raw[i++];
    }
    return out;
}


// Header names are compared without regard to case, and the first match wins. An absent header and
// an empty one both give "", which the callers treat as absent.
std::string headerOf(const os::HttpResponse& res, std::string_view name) {
    for (const auto& [n, v] : res.headers)
        if (base::iequals(n, name)) return v;
    return "";
}

// Accepts an endpoint with or without a scheme, port or path. "Localhost:9000/x" gives scheme
// "http", port "9000", host "localhost" and path style.
base::Result<Endpoint> parseEndpoint(const std::string& endpoint) {
    std::string_view rest = base::trim(endpoint);
    Endpoint ep;
    if (auto p = rest.find("://"); p != std::string_view::npos) {
        ep.scheme = base::toLower(rest.substr(0, p));
        rest.remove_prefix(p + 3);
    } else {
        ep.scheme = "http";
    }
    if (ep.scheme != "http" && ep.scheme != "https")
        return base::fail(base::cat("endpoint ", base::quote(endpoint), ": unsupported scheme"));
    // The path must go before the port is split off, or "9000/x" would fail the digits test.
    if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
    // A host in brackets is an IPv6 address with colons of its own, so it is not split: a port
    // after the bracket stays inside host. Building the authority from host and port then still
    // gives the text as it was written.
    if (auto colon = rest.rfind(':'); colon != std::string_view::npos && rest.find(']') == std::string_view::npos) {
        ep.port = std::string(rest.substr(colon + 1));
        rest = rest.substr(0, colon);
        if (ep.port.empty() || !std::all_of(ep.port.begin(), ep.port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return base::fail(base::cat("endpoint ", base::quote(endpoint), ": bad port"));
    }
    ep.host = base::toLower(rest);
    if (ep.host.empty()) return base::fail(base::cat("endpoint ", base::quote(endpoint), ": no host"));
    // A bucket name cannot be put in front of an IP address or localhost as a subdomain, so it
    // goes into the path there. front() relies on the check for an empty host just above.
    ep.pathStyle = ep.host == "localhost" || isIPv4(ep.host) || ep.host.front() == '[';
    return ep;
}

// Reads the region from the first label of the host: "oss-cn-hangzhou-internal" loses its first 4
// and last 9 characters and gives "cn-hangzhou". Path-style hosts and other labels carry no
// region, and the caller must then be given one.
base::Result<std::string> regionOf(const Endpoint& ep) {
    std::string_view label = ep.host;
    label = label.substr(0, label.find('.'));
    if (!ep.pathStyle && label.starts_with("oss-") && label.size() > 4) {
        label.remove_prefix(4);
        if (label.ends_with("-internal")) label.remove_suffix(9);
        // Still needed after the size test, since "oss--internal" has nothing left once both ends
        // are cut.
        if (!label.empty()) return std::string(label);
    }
    return base::fail(base::cat("cannot tell the region from the endpoint host ", ep.host, "; set region"));
}

std::string uriEncode(std::string_view s, bool keepSlash) { return base::percentEncode(s, keepSlash); }

std::string contentTypeOf(const std::string& name) {
    static const std::map<std::string, std::string, std::less<>> kTypes = {
        {".aac", "audio/aac"},           {".amr", "audio/amr"},
        {".avi", "video/x-msvideo"},     {".bmp", "image/bmp"},
        {".css", "text/css"},            {".csv", "text/csv"},
        {".doc", "application/msword"},  {".flac", "audio/flac"},
        {".gif", "image/gif"},           {".gz", "application/gzip"},
        {".htm", "text/html"},           {".html", "text/html"},
        {".ico", "image/x-icon"},        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},          {".js", "application/javascript"},
        {".json", "application/json"},   {".log", "text/plain"},
        {".m4a", "audio/mp4"},           {".mov", "video/quicktime"},
        {".mp3", "audio/mpeg"},          {".mp4", "video/mp4"},
        {".ogg", "audio/ogg"},           {".pcm", "audio/pcm"},
        {".pdf", "application/pdf"},     {".png", "image/png"},
        {".svg", "image/svg+xml"},       {".tif", "image/tiff"},
        {".tiff", "image/tiff"},         {".txt", "text/plain"},
        {".wav", "audio/wav"},           {".webm", "video/webm"},
        {".webp", "image/webp"},         {".xml", "text/xml"},
        {".zip", "application/zip"},     {".7z", "application/x-7z-compressed"},
    };
    auto dot = name.rfind('.');
    // A separator after the last dot means that the dot belongs to a folder, as in "v1.2/readme",
    // and the name has no extension. Only the last extension counts, so "a.tar.gz" is looked up as
    // ".gz".
    if (dot != std::string::npos && name.find_first_of("/\\", dot) == std::string::npos) {
        auto it = kTypes.find(base::toLower(std::string_view(name).substr(dot)));
        if (it != kTypes.end()) return it->second;
    }
    return "application/octet-stream";
}

// Adds only the fields found in the body, so an answer that is not the store's XML still gives a
// usable text with the status.
std::string errorText(const std::string& what, const os::HttpResponse& res) {
    std::string code = xmlValue(res.body, "Code"), message = xmlValue(res.body, "Message");
    std::string requestId = xmlValue(res.body, "RequestId");
    std::string text = base::cat(what, ": status ", res.status);
    if (!code.empty()) text += base::cat(", ", code);
    if (!message.empty()) text += base::cat(": ", message);
    if (!requestId.empty()) text += base::cat(" (RequestId ", requestId, ")");
    return text;
}

base::Result<Client> Client::New(const std::string& endpoint, const std::string& accessKeyId,
                                 const std::string& accessKeySecret, const ClientOptions& opt) {
    auto ep = parseEndpoint(endpoint);
    if (!ep) return std::unexpected(ep.error());
    if (accessKeyId.empty() || accessKeySecret.empty()) return base::fail("access key id or secret not set");
    Client c;
    c.ep_ = *ep;
    c.id_ = accessKeyId;
    c.secret_ = accessKeySecret;
    // Only "1" selects the old signature; an empty or any other value means V4.
    c.v1_ = base::trim(opt.signVersion) == "1";
    c.limits_ = opt.limits;
    // Only V4 signs the region. With V1 a host that names no region is therefore accepted, and
    // region_ is not set here. A configured region goes before the one read from the host.
    if (!c.v1_) {
        if (!base::trim(opt.region).empty()) {
            c.region_ = std::string(base::trim(opt.region));
        } else {
            auto r = regionOf(*ep);
            if (!r) return std::unexpected(r.error());
            c.region_ = *r;
        }
    }
    return c;
}

base::Result<Bucket> Client::GetBucket(const std::string& name) const {
    // Bucket names are lower-case letters, digits and '-'; anything else would change the address.
    bool ok = name.size() >= 3 && name.size() <= 63 && name.front() != '-' && name.back() != '-' &&
              std::all_of(name.begin(), name.end(),
                          [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
    if (!ok) return base::fail(base::cat("bucket name ", base::quote(name), " is not valid"));
    Bucket b;
    b.name_ = name;
    b.ep_ = ep_;
    b.id_ = id_;
    b.secret_ = secret_;
    b.region_ = region_;
    b.v1_ = v1_;
    b.limits_ = limits_;
    return b;
}

base::Result<os::HttpRequest> Bucket::signedPut(const std::string& key, const std::string& contentMd5,
                                                const std::string& contentType,
                                                std::chrono::system_clock::time_point t) const {
    return signedRequest("PUT", key, {}, contentMd5, contentType, t);
}

// Builds the URL, the headers and the signature from the same method, key, sorted sub-resources
// and time. What is signed must match what is sent, so a change to one side, such as a new header
// or another encoding, has to be made on the other too.
base::Result<os::HttpRequest> Bucket::signedRequest(const std::string& method, const std::string& key,
                                                    const SubResources& sub, const std::string& contentMd5,
                                                    const std::string& contentType,
                                                    std::chrono::system_clock::time_point t) const {
    // Only a listing of the bucket's uploads names no object.
    if (key.empty() && !(method == "GET" && std::any_of(sub.begin(), sub.end(), [](const auto& r) { return r.first == "uploads"; })))
        return base::fail("empty object key");
    // Both signatures take the sub-resources sorted by name.
    SubResources sorted = sub;
    std::sort(sorted.begin(), sorted.end());
    std::string query;
    for (const auto& [name, value] : sorted) {
        query += query.empty() ? "" : "&";
        query += uriEncode(name, false);
        // A sub-resource without a value is sent as its bare name, "uploads" and not "uploads=".
        // With values, uploadId AB12 and partNumber 3 give "partNumber=3&uploadId=AB12".
        if (value) query += "=" + uriEncode(*value, false);
    }
    os::HttpRequest req;
    req.method = method;
    req.limits = limits_;
    std::string authority = ep_.host + (ep_.port.empty() ? "" : ":" + ep_.port);
    // The bucket stands either in the path or in the host name. Both signatures name the resource
    // as /bucket/key in either case, so they do not depend on this choice.
    if (ep_.pathStyle)
        req.url = base::cat(ep_.scheme, "://", authority, "/", name_, "/", uriEncode(key, true));
    else
        req.url = base::cat(ep_.scheme, "://", name_, ".", authority, "/", uriEncode(key, true));
    if (!query.empty()) req.url += "?" + query;

    // Lines that are empty are not sent, and so not signed: the store would see them absent.
    if (!contentType.empty()) req.addHeader("Content-Type", contentType);
    if (!contentMd5.empty()) req.addHeader("Content-MD5", contentMd5);
    if (v1_) {
        std::string date = httpDate(t);
        req.addHeader("Date", date);
        req.addHeader("x-oss-date", date);
        // The date slot carries x-oss-date, which the x-oss- lines repeat; the resource is the
        // bucket and the key as written, then the sub-resources as written.
        // Only the store's sub-resources are signed; other parameters (the paging of a part list)
        // are not.
        static const std::set<std::string, std::less<>> kSubResources = {"uploads", "uploadId", "partNumber"};
        // V1 signs the key unencoded while the URL carries it encoded; V4 below signs the encoded
        // form.
        std::string resource = base::cat("/", name_, "/", key);
        char sep = '?';
        for (const auto& [name, value] : sorted) {
            if (!kSubResources.contains(name)) continue;
            resource += base::cat(sep, name, value ? "=" + *value : "");
            sep = '&';
        }
        // An empty MD5 or content type still leaves its empty line here, because the store reads
        // these fields by position.
        std::string toSign = base::cat(method, "\n", contentMd5, "\n", contentType, "\n", date, "\n", "x-oss-date:", date,
                                       "\n", resource);
        req.addHeader("Authorization", base::cat("OSS ", id_, ":", os::base64(os::hmacSha1(secret_, toSign))));
        return req;
    }
    // The day is cut from the stamp rather than taken from the clock again, so the scope and
    // x-oss-date cannot fall on different sides of midnight.
    std::string stamp = isoBasic(t), day = stamp.substr(0, 8);
    req.addHeader("x-oss-content-sha256", std::string(kUnsignedPayload));
    req.addHeader("x-oss-date", stamp);
    // Signed lines: content-type, content-md5 and every x-oss- line, sorted by name.
    std::string signedLines;
    // These lines are written by hand in alphabetical order and under the same conditions as the
    // headers above. A further signed header has to go in at its place in that order.
    if (!contentMd5.empty()) signedLines += base::cat("content-md5:", contentMd5, "\n");
    if (!contentType.empty()) signedLines += base::cat("content-type:", contentType, "\n");
    signedLines += base::cat("x-oss-content-sha256:", kUnsignedPayload, "\n", "x-oss-date:", stamp, "\n");
    // Uses the very query string that went into the URL, already sorted and encoded, so the two
    // cannot differ.
    std::string canonical = base::cat(method, "\n", uriEncode("/" + name_ + "/" + key, true), "\n", query, "\n",
                                      signedLines,
                                      "\n",  // end of the signed lines
                                      "\n",  // no additional headers
                                      kUnsignedPayload);
    std::string scope = base::cat(day, "/", region_, "/oss/aliyun_v4_request");
    std::string toSign = base::cat(kV4Algorithm, "\n", stamp, "\n", scope, "\n", os::hex(os::sha256(canonical)));
    // Each HMAC result is the key of the next, as raw bytes; only the final signature is turned
    // into hex. The signing key is thus bound to one day and one region, the same ones that the
    // scope names.
    std::string k = os::hmacSha256("aliyun_v4" + secret_, day);
    k = os::hmacSha256(k, region_);
    k = os::hmacSha256(k, "oss");
    k = os::hmacSha256(k, "aliyun_v4_request");
    std::string signature = os::hex(os::hmacSha256(k, toSign));
    req.addHeader("Authorization",
                  base::cat(kV4Algorithm, " Credential=", id_, "/", scope, ",Signature=", signature));
    return req;
}

// One pass over the file gives the CRC-64 of the whole and, depending on partSize, either one MD5
// (partSize 0) or one MD5 for each part; md5 is not filled in when there are parts. A file of 20
// MiB in parts of 8 MiB yields three entries, for 8, 8 and 4 MiB.
base::Result<FileDigests> fileDigests(const os::HeldFile& file, uint64_t partSize) {
    FileDigests d;
    os::Hasher whole(os::HashAlg::md5);
    std::optional<os::Hasher> part;
    uint64_t inPart = 0;
    base::Crc64 crc;
    // Large reads: this pass comes before every upload and is the part of it that we control.
    std::vector<char> buf(1024 * 1024);
    // The size it had when it was opened: what is sent, and what the store must confirm.
    while (d.size < file.size()) {
        // The request is capped at what is left of the opening size, so bytes appended to the file
        // meanwhile are not taken in.
        auto read = file.readAt(d.size, buf.data(), size_t(std::min<uint64_t>(buf.size(), file.size() - d.size)));
        if (!read) return std::unexpected(read.error());
        std::string_view got(buf.data(), *read);
        // A read that returns nothing before the expected end has to stop here, or the loop would
        // never finish.
        if (got.empty()) return base::fail(base::cat("read ", file.path(), ": the file is shorter than when it was opened"));
        d.size += got.size();
        crc.update(got);
        if (!partSize) {
            whole.update(got);
            continue;
        }
        // One read can end a part and begin the next. With parts of 1.5 MiB and reads of 1 MiB,
        // the second read gives 0.5 MiB to the first part, closes it, and starts the second part
        // with the rest.
        while (!got.empty()) {
            // The hasher is made only when there are bytes for it, so a file of exactly two parts
            // gives two MD5s and no third for an empty part.
            if (!part) part.emplace(os::HashAlg::md5);
            auto n = std::min<uint64_t>(got.size(), partSize - inPart);
            part->update(got.substr(0, n));
            got.remove_prefix(n);
            // n never exceeds what the part still lacks, so inPart meets partSize exactly and
            // equality is enough.
            if ((inPart += n) == partSize) {
                d.partMd5.push_back(part->finish());
                part.reset();
                inPart = 0;
            }
        }
    }
    // The last part, when it is shorter than partSize. An empty file has no parts at all, so
    // partMd5 stays empty.
    if (part) d.partMd5.push_back(part->finish());
    if (!partSize) d.md5 = whole.finish();
    d.crc64 = crc.value();
    return d;
}

// An absent CRC-64 is an error here; a caller for whom the header is optional has to look for it
// first.
base::Result<> checkCrc64(const os::HttpResponse& res, uint64_t crc64) {
    std::string text(base::trim(headerOf(res, kCrc64Header)));
    if (text.empty()) return base::fail("the answer carries no CRC-64");
    uint64_t theirs = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), theirs);
    // Only the plain decimal form passes: from_chars reports overflow and a sign, the pointer test
    // catches trailing characters, and the comparison with to_string refuses leading zeros such as
    // "007".
    if (ec != std::errc() || p != text.data() + text.size() || text != std::to_string(theirs) || theirs != crc64)
        return base::fail(base::cat("the store's CRC-64 ", text, " is not the CRC-64 ", crc64, " of the file"));
    return {};
}

base::Result<> Bucket::PutObjectFromFile(const std::string& key, const std::string& localFile,
                                         const std::function<void(uint64_t)>& onSent,
                                         const std::function<void(size_t)>& pace) const {
    // Opened once here and kept until the other overload returns, so the digests and the body come
    // from the same open file.
    auto file = os::HeldFile::OpenPath(localFile);
    if (!file) return base::fail(base::cat("put object ", base::quote(key), " of bucket ", name_, ": ", file.error().text));
    return PutObjectFromFile(key, *file, onSent, pace);
}

base::Result<> Bucket::PutObjectFromFile(const std::string& key, const os::HeldFile& file,
                                         const std::function<void(uint64_t)>& onSent,
                                         const std::function<void(size_t)>& pace) const {
    const std::string what = base::cat("put object ", base::quote(key), " of bucket ", name_);
    auto digests = fileDigests(file);
    if (!digests) return base::fail(base::cat(what, ": ", digests.error().text));
    const std::string* md5 = &digests->md5;
    // The clock is read after the digest pass, so the time spent reading a large file does not age
    // the signature. The raw MD5 goes out in base64, as Content-MD5 requires, and is compared in
    // hex with the ETag later.
    auto req = signedPut(key, os::base64(*md5), contentTypeOf(file.path()), std::chrono::system_clock::now());
    if (!req) return base::fail(base::cat(what, ": ", req.error().text));
    req->bodyHeld = file;
    // The length is the count of bytes that were hashed, so the body sent and the digests cover
    // the same range.
    req->bodyLength = int64_t(digests->size);
    req->onBodySent = onSent;
    req->beforeBodyPiece = pace;
    // Only the address the file went to can confirm it: a filter or portal that redirects the PUT
    // must not pass for the store.
    req->followRedirects = false;
    auto res = os::httpSend(*req);
    if (!res) return base::fail(base::cat(what, ": ", res.error().text));
    // Has its own message because the redirect's target shows who answered, and errorText would
    // leave it out.
    if (res->status >= 300 && res->status < 400)
        return base::fail(base::cat(what, ": status ", res->status, ", redirected to ",
                                    base::quote(headerOf(*res, "Location"))));
    if (res->status != 200) return base::fail(errorText(what, *res));
    // A single PUT's ETag is the MD5 of what the store received, and the store always sends it: a
    // 200 without it comes from something in between (a filter, a portal) and confirms nothing.
    if (auto ok = checkEtag(*res, os::hex(*md5)); !ok) return base::fail(base::cat(what, ": ", ok.error().text));
    // The CRC-64 of the whole object checks it end to end where the store sends one.
    if (!headerOf(*res, kCrc64Header).empty())
        if (auto ok = checkCrc64(*res, digests->crc64); !ok) return base::fail(base::cat(what, ": ", ok.error().text));
    return {};
}

// Has three outcomes: the object's size and CRC-64, nullopt when the answer is 404, and an error
// for anything that leaves the question open, such as a failed connection or another status. A
// caller must not take an error for a missing object.
base::Result<std::optional<Bucket::Stored>> Bucket::headObject(const std::string& key) const {
    const std::string what = base::cat("head object ", base::quote(key), " of bucket ", name_);
    auto req = signedRequest("HEAD", key, {}, "", "", std::chrono::system_clock::now());
    if (!req) return base::fail(base::cat(what, ": ", req.error().text));
    req->followRedirects = false;
    auto res = os::httpSend(*req);
    if (!res) return base::fail(base::cat(what, ": ", res.error().text));
    if (res->status == 404) return std::optional<Stored>();
    // An answer to HEAD has no body, so there is no XML to take a code or message from, only the
    // status.
    if (res->status != 200) return base::fail(base::cat(what, ": status ", res->status));
    // For HEAD this header gives the size the object would have in a GET, although no body
    // follows.
    std::string length(base::trim(headerOf(*res, "Content-Length")));
    Stored s;
    auto [p, ec] = std::from_chars(length.data(), length.data() + length.size(), s.size);
    // The whole text must be a number that fits; a partly read length would pass for a real size.
    if (length.empty() || ec != std::errc() || p != length.data() + length.size())
        return base::fail(base::cat(what, ": the answer states no length"));
    // Kept as text and empty when the header is absent, so the caller can tell a missing CRC-64
    // from one that is zero.
    s.crc64 = std::string(base::trim(headerOf(*res, kCrc64Header)));
    return std::optional(s);
}

}  // namespace storage::oss
