// With net/httpConnection.cpp, the translation units of the service that include httplib.h: it is
// a large header, and the rest of the service sees only net/localServer.h.
#include "net/localServer.h"

#include "net/httpConnection.h"
#include "os/socketOptions.h"

#include <atomic>
#include <limits>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "net/localAccess.h"
#include "net/mimeSniff.h"
#include "os/adminEvents.h"

namespace net {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "+" is a blank and "%XX" a byte; a "%" without two hex digits stays as it is.
std::string unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out.push_back(' ');
        } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
            out.push_back(char(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::string firstOf(const std::multimap<std::string, std::string>& m, const std::string& name) {
    auto it = m.find(name);
    return it == m.end() ? std::string() : it->second;
}

struct Route {
    std::string path;
    bool prefix = false;
    LocalServer::Access access = LocalServer::Access::readOnly;
    LocalHandler handler;
};

// Form bodies count only for the methods that carry one.
bool takesForm(const std::string& method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

// Largest piece of a streamed body handed to the socket at once: large enough that the system
// calls do not dominate on loopback.
constexpr size_t kChunk = 1024 * 1024;

// Longest request path served; the routes and the material names in the query need far less.
constexpr size_t kMaxPath = 1024;

}  // namespace

std::multimap<std::string, std::string> ParseForm(const std::string& text) {
    std::multimap<std::string, std::string> out;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t amp = text.find('&', pos);
        if (amp == std::string::npos) amp = text.size();
        std::string_view pair(text.data() + pos, amp - pos);
        if (!pair.empty()) {
            size_t eq = pair.find('=');
            if (eq == std::string_view::npos)
                out.emplace(unescape(pair), std::string());
            else
                out.emplace(unescape(pair.substr(0, eq)), unescape(pair.substr(eq + 1)));
        }
        pos = amp + 1;
    }
    return out;
}

std::string LocalRequest::FormValue(const std::string& name) const {
    if (bodyForm.contains(name)) return firstOf(bodyForm, name);
    return firstOf(query, name);
}

std::string LocalRequest::QueryValue(const std::string& name) const { return firstOf(query, name); }

std::string LocalRequest::Header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (base::iequals(k, name)) return v;
    return {};
}

struct LocalServer::Impl {
    explicit Impl(LocalServerOptions o) : opt(std::move(o)), server(opt.limits) {}
    const LocalServerOptions opt;
    std::vector<Route> routes;
    PooledServer server;
    std::mutex m;
    std::condition_variable cv;
    bool settled = false;
    int port = 0;
    bool stopping = false;  // under m
    std::atomic<bool> ended{false};
    std::string address;  // listened on; set before serving

    const Route* find(const std::string& path) const {
        // An exact path wins over the prefixes, a longer prefix over a shorter one.
        const Route* best = nullptr;
        for (const auto& r : routes) {
            if (!r.prefix && path == r.path) return &r;
            if (r.prefix && path.starts_with(r.path) && (!best || r.path.size() > best->path.size())) best = &r;
        }
        return best;
    }

    // Before the body is read: false when the request has been answered here (a refusal, or a
    // preflight of an allowed origin).
    bool admit(const httplib::Request& req, httplib::Response& res) const {
        auto refuse = [&](const char* text, const std::string& key, const std::string& line) {
            logRefusal(key, line);
            closeAfterAnswer(res);
            res.status = 403;
            res.set_content(text, "text/plain; charset=utf-8");
            return false;
        };
        if (req.has_header("Host") ? !HostAllowed(req.get_header_value("Host"), address, port) : req.version == "HTTP/1.1")
            return refuse(kForbiddenHost, "host " + req.get_header_value("Host"),
                          base::cat("local HTTP service refused Host ", base::quote(req.get_header_value("Host"))));

        const bool hasOrigin = req.has_header("Origin");
        const std::string origin = req.get_header_value("Origin");
        const bool allowed = hasOrigin && OriginAllowed(origin, opt.allowedOrigins);
        if (allowed) {
            res.set_header("Access-Control-Allow-Origin", origin);
            res.set_header("Vary", "Origin");
        }
        if (allowed && req.method == "OPTIONS" && req.has_header("Access-Control-Request-Method")) {
            res.status = 204;
            res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
            if (req.has_header("Access-Control-Request-Headers"))
                res.set_header("Access-Control-Allow-Headers", req.get_header_value("Access-Control-Request-Headers"));
            res.set_header("Access-Control-Allow-Private-Network", "true");
            return false;
        }
        const Route* route = find(req.path);
        const std::string site = req.get_header_value("Sec-Fetch-Site");
        if (route && route->access == Access::changesState && !CallerAllowed(hasOrigin, origin, site, opt.allowedOrigins))
            return refuse(kForbiddenOrigin, "origin " + (hasOrigin ? origin : site),
                          base::cat("local HTTP service refused ", req.path, " to Origin ",
                                    hasOrigin ? base::quote(origin) : "(none)", " Sec-Fetch-Site ", base::quote(site)));
        return true;
    }

    // False when Stop came first.
    bool settle(int p) {
        std::lock_guard lk(m);
        if (stopping) return false;
        settled = true;
        port = p;
        cv.notify_all();
        return true;
    }
};

LocalServer::LocalServer(LocalServerOptions opt) : impl_(std::make_unique<Impl>(opt)) {
    impl_->server.set_payload_max_length(opt.maxBody);
    // The library's default shares the port with any other listener (SO_REUSEPORT), and on Windows
    // leaves it open to be taken over. A second service on the port must fail instead.
    impl_->server.set_socket_options([](socket_t sock) { os::setExclusiveListen(std::uintptr_t(sock)); });
}

LocalServer::~LocalServer() { Stop(); }

const LocalServerOptions& LocalServer::Options() const { return impl_->opt; }

void LocalServer::Handle(const std::string& pattern, LocalHandler handler, Access access) {
    Route r;
    r.access = access;
    r.prefix = pattern.size() >= 2 && pattern.ends_with("/*");
    r.path = r.prefix ? pattern.substr(0, pattern.size() - 1) : pattern;
    r.handler = std::move(handler);
    impl_->routes.push_back(std::move(r));
}

LocalResponse LocalServer::Dispatch(const LocalRequest& req) const {
    const Route* best = impl_->find(req.path);
    LocalResponse res;
    if (!best) {
        res.status = 404;
        res.body = "404 page not found\n";
        return res;
    }
    best->handler(req, res);
    return res;
}

base::Result<> LocalServer::ListenAndServe(const std::string& address, int port) {
    auto& s = impl_->server;
    auto serve = [this](const httplib::Request& hreq, httplib::Response& hres) {
        LocalRequest req;
        req.method = hreq.method;
        req.path = hreq.path;
        req.contentType = hreq.get_header_value("Content-Type");
        req.remoteAddr = hreq.remote_addr;
        // The connection hands the Range line on under a name of its own (see httpConnection.h).
        for (const auto& [k, v] : hreq.headers) req.headers.emplace_back(base::iequals(k, kRangeHeld) ? "Range" : k, v);
        if (auto q = hreq.target.find('?'); q != std::string::npos) req.query = ParseForm(hreq.target.substr(q + 1));
        const bool form = takesForm(req.method);
        if (hreq.is_multipart_form_data()) {
            req.body = multipartBodyAsSent();
            if (form)
                for (const auto& [name, part] : hreq.files) req.bodyForm.emplace(name, part.content);
        } else {
            req.body = hreq.body;
            if (form && base::toLower(req.contentType).starts_with("application/x-www-form-urlencoded"))
                req.bodyForm = ParseForm(req.body);
        }

        LocalResponse res = Dispatch(req);
        hres.status = res.status;
        for (const auto& [k, v] : res.headers) hres.set_header(k, v);
        // "Not modified" has no body, so nothing to name a type for.
        if (res.status == 304) return;
        if (res.stream) {
            auto stream = std::make_shared<BodyStream>(std::move(*res.stream));
            std::string type = res.contentType;
            if (type.empty())
                type = stream->file ? DetectContentType(stream->file->file.ReadAt(stream->file->offset, kSniffLen))
                                    : DetectContentType(stream->read(0, kSniffLen));
            if (stream->file) {
                // The library writes the header lines only; the connection sends the body.
                hres.set_header("Content-Type", type);
                hres.set_header("Content-Length", std::to_string(stream->size));
                if (hreq.method != "HEAD" && stream->size > 0) sendFileAfterHeaders(std::move(*stream->file), stream->size);
                return;
            }
            auto provide = [stream](size_t offset, size_t length, httplib::DataSink& sink) {
                std::string_view piece = stream->read(offset, std::min(length, kChunk));
                return !piece.empty() && sink.write(piece.data(), piece.size());
            };
            if (stream->size <= std::numeric_limits<size_t>::max()) {
                hres.set_content_provider(size_t(stream->size), type, provide);
            } else {
                // Larger than a 32-bit length: sent in chunks of unknown total, counting the
                // position in 64 bits (the library's offset would wrap).
                auto pos = std::make_shared<uint64_t>(0);
                hres.set_chunked_content_provider(type, [stream, pos](size_t, httplib::DataSink& sink) {
                    std::string_view piece = stream->read(*pos, kChunk);
                    if (piece.empty()) {
                        sink.done();
                        return true;
                    }
                    *pos += piece.size();
                    return sink.write(piece.data(), piece.size());
                });
            }
        } else {
            std::string type = res.contentType.empty() ? DetectContentType(res.body) : res.contentType;
            hres.set_content(res.body, type);
        }
    };
    // Every method the server knows reaches the same routes.
    const char* any = ".*";
    s.Get(any, serve);
    s.Post(any, serve);
    s.Put(any, serve);
    s.Patch(any, serve);
    s.Delete(any, serve);
    s.Options(any, serve);
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        // The library matches each route's pattern against the path with a matcher whose stack
        // grows with the path's length (about 450 bytes a character); a path longer than any route
        // needs is answered before the match, so no request can run a connection's stack out.
        if (req.path.size() > kMaxPath) {
            closeAfterAnswer(res);
            res.status = 414;
            res.set_content("URI Too Long\n", "text/plain; charset=utf-8");
            return httplib::Server::HandlerResponse::Handled;
        }
        return impl_->admit(req, res) ? httplib::Server::HandlerResponse::Unhandled
                                      : httplib::Server::HandlerResponse::Handled;
    });
    impl_->address = address;

    bool bound = port == 0 ? (port = s.bind_to_any_port(address)) > 0 : s.bind_to_port(address, port);
    if (!bound) {
        impl_->settle(0);
        return base::fail(base::cat("listen tcp ", address, ":", port, ": cannot open the port (taken, or the address is not this machine's)"));
    }
    s.widenListenQueue();
    if (!impl_->settle(port)) return {};
    bool ok = s.listen_after_bind();
    impl_->ended = true;
    std::lock_guard lk(impl_->m);
    if (!ok && !impl_->stopping) return base::fail(base::cat("serve tcp ", address, ":", port, ": the listening socket failed"));
    return {};
}

int LocalServer::WaitBound() {
    std::unique_lock lk(impl_->m);
    impl_->cv.wait(lk, [this] { return impl_->settled; });
    return impl_->port;
}

void LocalServer::Stop() {
    {
        std::lock_guard lk(impl_->m);
        impl_->stopping = true;
        if (!impl_->settled) {
            impl_->settled = true;
            impl_->port = 0;
            impl_->cv.notify_all();
            return;
        }
        if (impl_->port == 0) return;
    }
    // The port is bound; the server may be a moment away from running, and stop ignores a server
    // that is not running yet.
    while (!impl_->server.is_running() && !impl_->ended) std::this_thread::yield();
    impl_->server.stop();
}

namespace {
void serve(LocalServer& server, const std::string& port) {
    int p = -1;
    if (!port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos) p = std::stoi(port);
    base::Result<> r = p >= 0 && p <= 65535 ? server.ListenAndServe(server.Options().listenAddress, p)
                                            : base::fail(base::cat("listen tcp: invalid port ", base::quote(port)));
    if (!r) {
        base::log::println("ListenAndServe:", r.error());
        // Nothing restarts it: the material or green-screen routes stay away until the next start.
        os::reportEvent(os::EventKind::error, base::join("ListenAndServe:", r.error()));
        server.Stop();  // wakes a WaitBound that is still waiting
    }
}
}  // namespace

std::thread ServeInTask(LocalServer& server, const std::string& port) {
    base::log::line("http server start");
    return std::thread([&server, port] { serve(server, port); });
}

}  // namespace net
