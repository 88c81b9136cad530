#pragma once
// A small HTTP(S) client: one request, one answer, with a connect limit and a stall limit so that a
// server that hangs can never hold a caller for ever. Redirects are followed unless the request
// says otherwise; only http and https addresses are accepted.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/strings.h"
#include "os/beneath.h"

namespace os {

// Ordered header lines; a name may occur several times and is sent as written.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpLimits {
    // Time to resolve the host and open the connection.
    std::chrono::milliseconds connect{std::chrono::seconds(10)};
    // Longest time without any byte moving in either direction once connected. The Linux side
    // measures it in whole seconds (rounded up).
    std::chrono::milliseconds stall{std::chrono::seconds(60)};
    // When above zero, the longest time of the whole exchange. Windows bounds each wait for the
    // network by it rather than their sum; a body sink that checks the time ends the rest.
    std::chrono::milliseconds total{0};
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpHeaders headers;
    std::string body;
    // When set, the body is this file's content instead, read in chunks while it is sent, so the
    // memory used does not grow with the file.
    std::string bodyFile;
    // Or the body is read from this file, held open since it was checked, so that what is sent is
    // what was hashed whatever its name leads to meanwhile. bodyFile is then ignored.
    std::optional<HeldFile> bodyHeld;
    // With bodyFile or bodyHeld: the body is the bodyLength bytes from bodyOffset on (one part of a
    // large file); a bodyLength of -1 takes the file from bodyOffset to its end.
    uint64_t bodyOffset = 0;
    int64_t bodyLength = -1;
    // The request carries "Connection: close" (replacing any Connection line in headers) and the
    // connection is never kept for another request.
    bool closeConnection = false;
    // When false, a 3xx answer is the response itself. A redirected PUT is re-sent without its body
    // by some clients, and the empty request's 200 would pass for the stored file.
    bool followRedirects = true;
    HttpLimits limits;
    // Called with the final answer's status and header lines as soon as its head has arrived,
    // before any of its body. Returning false skips the body: the exchange ends after the head and
    // the response holds the status and header lines with an empty body.
    std::function<bool(int status, const HttpHeaders& headers)> onHead;
    // With a body file: called as the file is read for sending, with the bytes read so far.
    std::function<void(uint64_t sent)> onBodySent;
    // With a body file: called before each piece of the file is handed to the connection, with its
    // length; it may wait, which paces the upload.
    std::function<void(size_t bytes)> beforeBodyPiece;

    // Adds a line after the present ones, keeping any of the same name.
    void addHeader(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
    // Replaces every line of that name (compared without case) by one line at the place of the
    // first, or adds it at the end.
    void setHeader(const std::string& name, std::string value) {
        bool done = false;
        for (auto it = headers.begin(); it != headers.end();) {
            if (!base::iequals(it->first, name)) {
                ++it;
            } else if (!done) {
                *it++ = {name, value};
                done = true;
            } else {
                it = headers.erase(it);
            }
        }
        if (!done) headers.emplace_back(name, std::move(value));
    }
};

struct HttpResponse {
    int status = 0;
    HttpHeaders headers;  // of the final answer (after redirects, where they are followed)
    std::string body;     // empty when the body went to a sink
};

// A header line that could not be sent as one line: a name that is not an HTTP token, or a value
// with a line break or NUL. Such texts can come from outside (the class state) and would otherwise
// smuggle extra lines into the request, so the request is refused.
inline base::Result<> checkHeaders(const HttpHeaders& headers) {
    for (const auto& [name, value] : headers) {
        bool nameOk = !name.empty();
        for (unsigned char c : name)
            nameOk = nameOk && c > 32 && c < 127 && std::string_view("\"(),/:;<=>?@[\\]{}").find(char(c)) == std::string_view::npos;
        if (!nameOk) return base::fail(base::cat("invalid header field name ", base::quote(name)));
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return base::fail(base::cat("invalid header field value for ", base::quote(name)));
    }
    return {};
}

// Receives the body piece by piece; returning false stops the transfer with an error.
using HttpBodySink = std::function<bool(std::string_view chunk)>;

// Sends the request and reads the whole answer into the response. Any status is a response;
// the error is for what kept the exchange from completing (bad address, no connection, a limit
// reached, a broken transfer), with a text that names the method and the address.
base::Result<HttpResponse> httpSend(const HttpRequest& req);

// The same, but the body goes to sink as it arrives and is not kept.
base::Result<HttpResponse> httpSend(const HttpRequest& req, const HttpBodySink& sink);

}  // namespace os
