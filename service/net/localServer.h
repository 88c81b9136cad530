#pragma once
// The HTTP service on port 10101 that the classroom client calls on the same PC. Both roles use it
// with their own routes: exact paths and path prefixes, every method answered by the same handler,
// form values from the query string and from form-encoded or multipart bodies. A body without a
// content type gets one sniffed from its first bytes. Connections cost no thread of their own; the
// routes run on a bounded pool of handler threads (see net/httpConnection.h).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/workerPool.h"
#include "os/mappedFile.h"

namespace net {

struct LocalRequest {
    std::string method;
    std::string version = "HTTP/1.1";
    std::string path;  // without the query string
    std::string contentType;
    std::string body;  // as sent (a multipart body too, whose parts are also in the form)
    std::multimap<std::string, std::string> query;
    std::multimap<std::string, std::string> bodyForm;  // form-encoded or multipart fields
    std::vector<std::pair<std::string, std::string>> headers;
    std::string remoteAddr;  // the caller's numeric address; empty when not known

    // The first header line of that name (compared without case), else empty.
    std::string Header(std::string_view name) const;

    // The first value of name in the body's form, else in the query string, else empty.
    std::string FormValue(const std::string& name) const;
    // The first value of name in the query string, else empty.
    std::string QueryValue(const std::string& name) const;
};

// Where a body lies in an open file: the connection sends it from there without reading it.
struct FileStretch {
    os::MappedFile file;
    uint64_t offset = 0;  // of the body's first byte in the file
};

// A body read piece by piece: the handler's stand-in for a whole file in memory.
struct BodyStream {
    uint64_t size = 0;
    // Up to n bytes from offset on, valid until the next call. Empty ends the answer early, which
    // the client sees as a cut connection.
    std::function<std::string_view(uint64_t offset, size_t n)> read;
    // Set when the body is size bytes of one file: the connection then hands them to the system
    // from the file (read serves the content type's sniffing).
    std::optional<FileStretch> file = std::nullopt;
    // Set when the body is text and stretches of one file in turn (the parts of a several-range
    // answer): each stretch is handed to the system from the file as above, with the text before
    // it in front, so that a slow reader costs no memory of this process.
    struct FileParts {
        struct Part {
            std::string text;  // before the stretch
            uint64_t offset = 0, length = 0;
        };
        os::MappedFile file;
        std::vector<Part> parts;
    };
    std::shared_ptr<const FileParts> fileParts = nullptr;
};

struct LocalResponse {
    int status = 200;
    std::string body;
    std::optional<BodyStream> stream;  // replaces body when set
    std::string contentType;           // empty: sniffed from the body's first bytes
    // Further header lines, sent as they are.
    std::vector<std::pair<std::string, std::string>> headers;
};

using LocalHandler = std::function<void(const LocalRequest&, LocalResponse&)>;

struct ConnectionLimits {
    // Threads that run the connections; a slow or idle connection holds none of them.
    size_t ioThreads = 1;
    // Threads that run the routes, started on demand; a request that finds them all busy and the
    // queue full is answered 503.
    base::WorkerPoolOptions handlers{.maxWorkers = 8, .maxQueued = 64};
    // Open connections; at the limit, a closing one gives way to a new one, else the one idle for
    // longest.
    size_t maxConnections = 256;
    // From the first byte of a request to the end of its headers, and to the end of its body.
    std::chrono::milliseconds headerTime{5000};
    std::chrono::milliseconds requestTime{15000};
    // A kept connection waits this long for its next request.
    std::chrono::milliseconds keepAlive{5000};
    // An answer that the client takes nothing of for this long is cut.
    std::chrono::milliseconds stall{5000};
    // An answer that moves fewer than minRate bytes a second over one rateWindow is cut (one that
    // ends within the window is not held to it). At the connection limit, when no connection is
    // idle or still sending its request, the slowest answer gives way to the new connection.
    uint64_t minRate = 64 * 1024;
    std::chrono::milliseconds rateWindow{10000};
    // Requests on one connection; the client keeps its connection for many.
    size_t keepAliveMax = 1000;
    // After a failed accept, before the next.
    std::chrono::milliseconds acceptPause{100};
};

// What the business side tells the service: where it listens and whom it answers.
struct LocalServerOptions {
    std::string listenAddress = "127.0.0.1";
    // Origins (scheme://host[:port]) besides the loopback ones whose pages may call the routes
    // that change state; "*" allows every origin but "null", which must be listed itself.
    std::vector<std::string> allowedOrigins;
    ConnectionLimits limits;
    // A larger request body is answered 413, before any of it is read: the routes take a few form
    // values, never an upload.
    size_t maxBody = 16 * 1024;
};

class LocalServer {
public:
    explicit LocalServer(LocalServerOptions opt = {});
    ~LocalServer();
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    // pattern is an exact path, or a prefix when it ends in "/*" ("/material/*" takes every path
    // below "/material/"). Register before Serve. A route that changes state is refused to the
    // pages of sites that are not allowed; the others stay open to plain loads (<img>, <video>).
    enum class Access { readOnly, changesState };
    // A quick route (a file opened, a record read) runs on the connection's own I/O thread; any
    // other on a handler thread, where it may wait on the network or a lock for long.
    enum class Work { mayBlock, quick };
    void Handle(const std::string& pattern, LocalHandler handler, Access access = Access::readOnly,
                Work work = Work::mayBlock);

    // Listens on address:port (port 0 picks a free one) and serves until Stop. Returns the error
    // when the port cannot be opened, and when serving ends for another reason than Stop.
    base::Result<> ListenAndServe(const std::string& address, int port);

    // Waits until ListenAndServe has bound its port or failed; the port, or 0 after a failure.
    int WaitBound();

    // Ends ListenAndServe and the connections' tasks (tests).
    void Stop();

    // Closes the listening socket under the server, as a failing system might (tests).
    void BreakListener();

    const LocalServerOptions& Options() const;

    // What the routes answer, without a network; the server calls this for every request.
    LocalResponse Dispatch(const LocalRequest& req) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Starts the service task of both roles: logs "http server start" at once, so the line keeps its
// place among the start-up lines, then serves in a task of its own on the server's listen address
// and port (decimal text) until Stop. When the port cannot be opened or serving fails, the task
// logs "ListenAndServe:" with the error and ends; it is not restarted.
std::thread ServeInTask(LocalServer& server, const std::string& port);

// The texts of the refusals (status 403).
inline constexpr const char* kForbiddenHost = "forbidden: the Host names no address of this service\n";
inline constexpr const char* kForbiddenOrigin = "forbidden: requests from this site are not allowed\n";

// A request path with its "%XX" escapes decoded ("+" stays).
std::string DecodePath(std::string_view path);

// The most form values a request's query string or body may carry; more are answered 400. The
// routes take at most six.
inline constexpr size_t kMaxFormPairs = 64;
// The pairs of an application/x-www-form-urlencoded text, counted without decoding them.
size_t FormPairs(std::string_view text);

// Decodes an application/x-www-form-urlencoded text ("a=1&b=x%20y+z") into its pairs.
std::multimap<std::string, std::string> ParseForm(const std::string& text);

}  // namespace net
