/*
 * Sends the client's HTTP requests through os::httpSend, logging each URL. Every request starts in
 * newRequest, which copies the current limits into it, and gets the class headers from addBizHead
 * just before it is sent. The limits and the header callback are process-wide atomics, so they can
 * be changed while other threads send. GetByte and GetStream leave the status to the caller, while
 * PostJson accepts 200 alone.
 */
#include "net/httpClient.h"

#include <atomic>
#include <cctype>
#include <cstdlib>

#include "base/log.h"

namespace net {

namespace {

constexpr const char* kGetUrl = "get url:";
constexpr const char* kRequestUrl = "request url:";
constexpr const char* kResponseCode = ", response code:";
constexpr const char* kStatusError = "网络请求错误，错误码：";

std::atomic<ClassHeadersFn> classHeaders{nullptr};
// Held as plain millisecond counts so that they can be atomic; they start from the defaults of
// HttpLimits.
std::atomic<long long> connectMs{os::HttpLimits{}.connect.count()};
std::atomic<long long> stallMs{os::HttpLimits{}.stall.count()};

os::HttpRequest newRequest(const char* method, const std::string& url) {
    os::HttpRequest req;
    req.method = method;
    req.url = url;
    req.limits = limits();
    return req;
}

}  // namespace

// Reaches only requests built afterwards, as each one carries its own copy.
void setLimits(const os::HttpLimits& l) {
    connectMs = l.connect.count();
    stallMs = l.stall.count();
}

os::HttpLimits limits() {
    os::HttpLimits l;
    l.connect = std::chrono::milliseconds(connectMs.load());
    l.stall = std::chrono::milliseconds(stallMs.load());
    return l;
}

// Upper case at the start and after each hyphen, lower case elsewhere: "x-API-key" becomes
// "X-Api-Key".
std::string canonicalHeaderKey(const std::string& name) {
    std::string out = name;
    bool upper = true;
    for (char& c : out) {
        auto u = static_cast<unsigned char>(c);
        c = char(upper ? std::toupper(u) : std::tolower(u));
        upper = c == '-';
    }
    return out;
}

void setClassHeaders(ClassHeadersFn fn) { classHeaders = fn; }

void addBizHead(os::HttpRequest& req) {
    // Loaded once, so the pointer tested is the one called even if setClassHeaders runs meanwhile.
    // With no callback set, nothing is added.
    ClassHeadersFn fn = classHeaders.load();
    if (!fn) return;
    for (const auto& [name, value] : fn()) req.addHeader(canonicalHeaderKey(name), value);
}

base::Result<std::string> GetByte(const std::string& url) {
    base::log::println(kGetUrl, url);
    os::HttpRequest req = newRequest("GET", url);
    addBizHead(req);
    auto res = os::httpSend(req);
    if (!res) {
        base::log::line(res.error().text);
        return std::unexpected(res.error());
    }
    // The status is not examined here, so the body of an error page is returned like any other.
    return std::move(res->body);
}

base::Result<os::HttpResponse> GetStream(const std::string& url, const os::HttpBodySink& sink, const StreamOptions& opt) {
    base::log::println(kGetUrl, url);
    os::HttpRequest req = newRequest("GET", url);
    for (const auto& [name, value] : opt.headers) req.addHeader(name, value);
    req.onHead = opt.onHead;
    if (opt.onLength) {
        // Takes the place of the onHead set above and calls it itself, so both callbacks run, the
        // length first. Capturing opt by reference suits a request that is local to this call.
        req.onHead = [&opt](int status, const os::HttpHeaders& headers) {
            // -1 tells the callback that the answer named no length, as with a chunked body.
            int64_t length = -1;
            for (const auto& [name, value] : headers)
                if (base::iequals(name, "Content-Length")) length = std::strtoll(value.c_str(), nullptr, 10);
            opt.onLength(length);
            return opt.onHead ? opt.onHead(status, headers) : true;
        };
    }
    addBizHead(req);
    auto res = os::httpSend(req, sink);
    if (!res) base::log::line(res.error().text);
    return res;
}

base::Result<std::string> PostJson(const std::string& uri, const std::string& json, const Headers& head) {
    os::HttpRequest req = newRequest("POST", uri);
    req.body = json;
    req.setHeader(canonicalHeaderKey("Content-Type"), "application/json");
    for (const auto& [name, value] : head) req.setHeader(canonicalHeaderKey(name), value);
    addBizHead(req);
    // Whatever the caller asked about the connection, this exchange ends it.
    req.closeConnection = true;
    // Only a 200 answer's body is used: for any other status the head says all, and a body that
    // is cut short or never ends cannot hide the status.
    int headStatus = 0;
    req.onHead = [&headStatus](int status, const os::HttpHeaders&) {
        headStatus = status;
        return status == 200;
    };
    auto res = os::httpSend(req);
    if (!res) {
        // headStatus is still 0 if no head arrived. Otherwise the status is logged although the
        // exchange failed later, and the caller gets the transport error.
        if (headStatus != 0) base::log::println(kRequestUrl, uri, kResponseCode, headStatus);
        return std::unexpected(res.error());
    }
    return checkResonseBase(uri, *res);
}

// Turns a status other than 200 into an error whose text ends in the code, such as 404; the body
// is then dropped.
base::Result<std::string> checkResonseBase(const std::string& uri, const os::HttpResponse& res) {
    base::log::println(kRequestUrl, uri, kResponseCode, res.status);
    if (res.status == 200) return res.body;
    std::string text = base::cat(kStatusError, res.status);
    base::log::line(text);
    return base::fail(text);
}

}  // namespace net
