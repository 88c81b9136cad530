#pragma once
// The request layer for the business servers: class headers on every request while a class is on,
// JSON posts that succeed only on status 200, and raw GETs.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "os/httpClient.h"

namespace net {

// The caller's extra headers, set in this order.
using Headers = std::vector<std::pair<std::string, std::string>>;

// Time limits of every request of this layer; the defaults are the service's, tests shorten them.
void setLimits(const os::HttpLimits& limits);
os::HttpLimits limits();

// The form in which requests carry header names: first letter and each letter after '-' in upper
// case, the rest in lower case ("maxClassId" -> "Maxclassid", "content-type" -> "Content-Type").
std::string canonicalHeaderKey(const std::string& name);

// The class headers of the moment: maxClassId, classId, lessonNum and client while a class is on,
// from one reading of the class state, else none. The class state hands its builder in
// (entity/commandEntity.cpp); until then requests carry no class headers.
using ClassHeadersFn = Headers (*)();
void setClassHeaders(ClassHeadersFn fn);

// Adds the class headers, after any headers of the same names.
void addBizHead(os::HttpRequest& req);

// GET of a complete address; the body whatever the status.
base::Result<std::string> GetByte(const std::string& url);

// What a streamed GET adds to the request: header lines (before the class headers) and a look at
// the answer's head before its body (see os::HttpRequest::onHead).
struct StreamOptions {
    os::HttpHeaders headers;
    decltype(os::HttpRequest::onHead) onHead;
    // Learns the length the answer announces (-1 for none) before its body.
    std::function<void(int64_t)> onLength;
};

// GET of a complete address like GetByte, with the body handed to sink piece by piece instead of
// kept: for files that must not be held in memory. The answer's status and headers, body empty.
base::Result<os::HttpResponse> GetStream(const std::string& url, const os::HttpBodySink& sink,
                                         const StreamOptions& opt = {});

// POST of a JSON text; the body when the answer is 200, else an error. The connection is closed
// after the exchange whatever head says.
base::Result<std::string> PostJson(const std::string& uri, const std::string& json, const Headers& head = {});

// The body of a 200 answer, else the error "网络请求错误，错误码：<code>". Logs the status line.
base::Result<std::string> checkResonseBase(const std::string& uri, const os::HttpResponse& res);

}  // namespace net
