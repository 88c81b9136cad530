/*
 * Matches requests to registered routes and wraps each route's answer in the service's access
 * checks, form parsing and content type. The connection layer calls back in two steps: admit sees
 * the header lines and may answer at once, then serve gets the whole request, fills its body form
 * and runs the handler through Dispatch. Routes are read without a lock, so they must be
 * registered before serving starts. ListenAndServe, WaitBound and Stop may run on different
 * threads and meet in settled, port and stopping, under one mutex.
 */
#include "net/localServer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "net/httpConnection.h"
#include "net/multipart.h"

#include "base/log.h"
#include "base/strings.h"
#include "net/localAccess.h"
#include "net/mimeSniff.h"
#include "os/adminEvents.h"

namespace net {

namespace {

// -1 marks a character that is no hex digit; unescape tests for it before it combines two digits.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%XX" is a byte, and in a form "+" is a blank; a "%" without two hex digits stays as it is.
std::string unescape(std::string_view s, bool form = true) {
    // A decoded byte is not looked at again, so "%2B" gives a "+" that stays. As a form "x%20y+z"
    // becomes "x y z", as a path "x y+z"; a cut-off "%4" at the end is copied unchanged.
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (form && s[i] == '+') {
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

// A missing name and an empty value both come back empty; callers that must tell them apart test
// for the name first.
std::string firstOf(const std::multimap<std::string, std::string>& m, const std::string& name) {
    auto it = m.find(name);
    return it == m.end() ? std::string() : it->second;
}

struct Route {
    // For a prefix route this keeps its closing "/" but not the "*".
    std::string path;
    bool prefix = false;
    LocalServer::Access access = LocalServer::Access::readOnly;
    LocalServer::Work work = LocalServer::Work::mayBlock;
    LocalHandler handler;
};

// Shared by admit, which answers before the body is read, and by Dispatch, which can be called
// without admit.
void notFound(LocalResponse& res) {
    res.status = 404;
    res.body = "404 page not found\n";
    res.contentType = "text/plain; charset=utf-8";
}

// Form bodies count only for the methods that carry one.
bool takesForm(const std::string& method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

// The fields of the request's body. Only POST, PUT and PATCH bodies are forms; a body that cannot
// be split has no fields, so the query string's values stand and the route answers as it always
// does (start-class answers 200 whatever it is sent). The body itself stays as sent. More form
// values than any route takes are refused.
base::Result<std::multimap<std::string, std::string>> bodyFields(const LocalRequest& req) {
    if (!takesForm(req.method)) return {};
    // Lower case serves only to compare the type. The boundary below is taken from the original
    // text, because its letters' case counts.
    const std::string type = base::toLower(req.contentType);
    std::multimap<std::string, std::string> fields;
    if (type.starts_with("multipart/form-data")) {
        fields = SplitMultipart(req.body, MultipartBoundary(req.contentType)).value_or(std::multimap<std::string, std::string>{});
    } else if (type.starts_with("application/x-www-form-urlencoded")) {
        // Counted before decoding, so an overfull body never gets its map built. 64 pairs pass, 65
        // are refused.
        if (FormPairs(req.body) > kMaxFormPairs) return base::fail(base::cat("more than ", kMaxFormPairs, " form values"));
        fields = ParseForm(req.body);
    }
    // Multipart fields can be counted only after the split, so their limit is applied here.
    if (fields.size() > kMaxFormPairs) return base::fail(base::cat("more than ", kMaxFormPairs, " form values"));
    return fields;
}

}  // namespace

// Empty pieces do not count, as ParseForm skips them too: "a=1&&b=2" has 2 pairs. A last piece
// without "&" ends at the text's size.
size_t FormPairs(std::string_view text) {
    size_t n = 0;
    for (size_t pos = 0; pos <= text.size();) {
        size_t amp = std::min(text.find('&', pos), text.size());
        if (amp > pos) ++n;
        pos = amp + 1;
    }
    return n;
}

std::multimap<std::string, std::string> ParseForm(const std::string& text) {
    std::multimap<std::string, std::string> out;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t amp = text.find('&', pos);
        if (amp == std::string::npos) amp = text.size();
        // The text is cut at "&" and "=" before anything is decoded, so an escaped "%26" or "%3D"
        // stays inside its value.
        std::string_view pair(text.data() + pos, amp - pos);
        if (!pair.empty()) {
            // Only the first "=" divides: "a=b=c" is a with the value "b=c", and "flag" alone gets
            // an empty value.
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

std::string DecodePath(std::string_view path) { return unescape(path, false); }

std::string LocalRequest::FormValue(const std::string& name) const {
    // Presence decides, not content: an empty field in the body still hides a value of the same
    // name in the query string.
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
    // The callbacks keep this and owner, so neither object may move; LocalServer cannot be copied
    // and holds Impl by pointer. The first callback turns the result round: Exchange expects true
    // for "answered", while admit returns false for it.
    explicit Impl(LocalServerOptions o, LocalServer& owner)
        : opt(std::move(o)),
          service(opt.limits, opt.maxBody,
                  Exchange{[this](const LocalRequest& q, LocalResponse& r) { return !admit(q, r); },
                           [&owner](LocalRequest& q, LocalResponse& r) { serve(owner, q, r); },
                           [this](const LocalRequest& q) {
                               // A path without a route has no handler that could block, so it
                               // needs no handler thread.
                               const Route* r = find(q.path);
                               return !r || r->work == Work::quick;
                           }}) {}
    // Must stay declared before service, whose constructor arguments read it: members are
    // initialised in order of declaration.
    const LocalServerOptions opt;
    std::vector<Route> routes;
    HttpService service;
    std::mutex m;
    std::condition_variable cv;
    // True once the outcome is known: bound, failed or stopped. It never goes back to false, so a
    // late WaitBound returns at once.
    bool settled = false;
    // admit reads this without m. That works because settle writes it before Run starts and Stop
    // leaves it alone once settled is true.
    int port = 0;
    bool stopping = false;  // under m
    std::string address;    // listened on; set before serving

    const Route* find(const std::string& path) const {
        // An exact path wins over the prefixes, a longer prefix over a shorter one.
        const Route* best = nullptr;
        for (const auto& r : routes) {
            if (!r.prefix && path == r.path) return &r;
            // A prefix ends in "/", so "/material/" takes "/material/a" but neither "/material"
            // nor "/materials". Of two equal prefixes the one registered first wins.
            if (r.prefix && path.starts_with(r.path) && (!best || r.path.size() > best->path.size())) best = &r;
        }
        return best;
    }

    // Before the body is read: false when the request has been answered here (a refusal, or a
    // preflight of an allowed origin).
    bool admit(const LocalRequest& req, LocalResponse& res) const {
        auto refuse = [&](const char* text, const std::string& key, const std::string& line) {
            // The key, not the line, sets the log's pace. Its first word keeps refused hosts and
            // refused origins apart.
            logRefusal(key, line);
            res.status = 403;
            res.body = text;
            res.contentType = "text/plain; charset=utf-8";
            return false;
        };
        const std::string host = req.Header("Host");
        // Comes before everything else, so a request under a foreign name gets neither a preflight
        // answer nor a 404. A missing Host is refused for HTTP/1.1, which requires one; an
        // HTTP/1.0 request without it goes on.
        if (hasHeader(req, "Host") ? !HostAllowed(host, address, port) : req.version == "HTTP/1.1")
            return refuse(kForbiddenHost, "host " + host, base::cat("local HTTP service refused Host ", base::quote(host)));

        const bool hasOrigin = hasHeader(req, "Origin");
        const std::string origin = req.Header("Origin");
        const bool allowed = hasOrigin && OriginAllowed(origin, opt.allowedOrigins);
        // The origin is echoed rather than answered with "*", so the answer differs by caller, and
        // Vary tells caches so. Set this early, the lines also go out with a 404, which the page
        // can then read.
        if (allowed) {
            res.headers.emplace_back("Access-Control-Allow-Origin", origin);
            res.headers.emplace_back("Vary", "Origin");
        }
        // A preflight is answered before the route is looked up, so an unknown path gets 204 too.
        // An OPTIONS request without the request-method header is treated like any other method.
        if (allowed && req.method == "OPTIONS" && hasHeader(req, "Access-Control-Request-Method")) {
            res.status = 204;
            res.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
            // Whatever header names the page asks for are granted, as the origin has already been
            // accepted.
            if (hasHeader(req, "Access-Control-Request-Headers"))
                res.headers.emplace_back("Access-Control-Allow-Headers", req.Header("Access-Control-Request-Headers"));
            // Some browsers want this consent before a page from a public site may call an address
            // on the local machine or network.
            res.headers.emplace_back("Access-Control-Allow-Private-Network", "true");
            return false;
        }
        const Route* route = find(req.path);
        // Without a route nothing of the body is wanted: the answer goes before it is read.
        if (!route) {
            notFound(res);
            return false;
        }
        const std::string site = req.Header("Sec-Fetch-Site");
        // Read-only routes skip this check: a foreign page can load them, but without the allow
        // header its scripts cannot read the answer. The path is not in the log key, so one origin
        // trying several paths logs one line a minute.
        if (route && route->access == Access::changesState && !CallerAllowed(hasOrigin, origin, site, opt.allowedOrigins))
            return refuse(kForbiddenOrigin, "origin " + (hasOrigin ? origin : site),
                          base::cat("local HTTP service refused ", req.path, " to Origin ",
                                    hasOrigin ? base::quote(origin) : "(none)", " Sec-Fetch-Site ", base::quote(site)));
        return true;
    }

    // With the whole request: its form values, the route's answer and the answer's content type.
    static void serve(const LocalServer& owner, LocalRequest& req, LocalResponse& res) {
        // A 400 leaves res.headers in place, so an allowed page can read the error as well.
        auto form = bodyFields(req);
        if (!form) {
            res.status = 400;
            res.body = base::cat("bad request: ", form.error().text, "\n");
            res.contentType = "text/plain; charset=utf-8";
            return;
        }
        req.bodyForm = std::move(*form);

        // Header lines set before the route (the origin's) come first.
        auto early = std::move(res.headers);
        // This assignment replaces all of res, which is why the early header lines were moved out
        // first.
        res = owner.Dispatch(req);
        res.headers.insert(res.headers.begin(), early.begin(), early.end());
        // "Not modified" has no body, so nothing to name a type for.
        if (res.status == 304 || !res.contentType.empty()) return;
        // A type is guessed only when the handler named none. A file is sniffed from the body's
        // own offset, which need not be the file's start; other streams are asked for their first
        // piece. An empty body comes out as plain text.
        if (!res.stream)
            res.contentType = DetectContentType(res.body);
        else if (res.stream->file)
            res.contentType = DetectContentType(res.stream->file->file.ReadAt(res.stream->file->offset, kSniffLen));
        else
            res.contentType = DetectContentType(res.stream->read(0, kSniffLen));
    }

    // Header returns empty both for a missing line and for an empty one; admit needs the
    // difference, for example to refuse an empty Host.
    static bool hasHeader(const LocalRequest& req, std::string_view name) {
        for (const auto& [k, v] : req.headers)
            if (base::iequals(k, name)) return true;
        return false;
    }

    // False when Stop came first.
    bool settle(int p) {
        std::lock_guard lk(m);
        // Stop has already published port 0 and woken the waiters, so a port bound too late is not
        // announced.
        if (stopping) return false;
        settled = true;
        port = p;
        cv.notify_all();
        return true;
    }
};

// impl_ is still empty while Impl is built; the reference to this object is only stored there and
// first used when a request is served.
LocalServer::LocalServer(LocalServerOptions opt) : impl_(std::make_unique<Impl>(opt, *this)) {}

LocalServer::~LocalServer() { Stop(); }

const LocalServerOptions& LocalServer::Options() const { return impl_->opt; }

void LocalServer::Handle(const std::string& pattern, LocalHandler handler, Access access, Work work) {
    Route r;
    r.access = access;
    r.work = work;
    r.prefix = pattern.size() >= 2 && pattern.ends_with("/*");
    r.path = r.prefix ? pattern.substr(0, pattern.size() - 1) : pattern;
    r.handler = std::move(handler);
    impl_->routes.push_back(std::move(r));
}

// Runs the route alone: no Host or Origin check, no parsing of the body into bodyForm and no
// content type guess. A direct caller has to fill in bodyForm itself.
LocalResponse LocalServer::Dispatch(const LocalRequest& req) const {
    const Route* best = impl_->find(req.path);
    LocalResponse res;
    if (!best) {
        notFound(res);
        return res;
    }
    best->handler(req, res);
    return res;
}

base::Result<> LocalServer::ListenAndServe(const std::string& address, int port) {
    // Set before serving, as admit compares each Host with it.
    impl_->address = address;
    auto bound = impl_->service.Bind(address, port);
    if (!bound) {
        // Wakes WaitBound with 0, which would otherwise wait for a port that never comes.
        impl_->settle(0);
        return std::unexpected(bound.error());
    }
    // Must come before Run, which blocks: waiters need the port now, and admit checks Host against
    // it. When Stop came first this ends without an error.
    if (!impl_->settle(*bound)) return {};
    impl_->service.Run();
    return {};
}

int LocalServer::WaitBound() {
    std::unique_lock lk(impl_->m);
    // The predicate also covers a port settled before this call, whose notification has already
    // gone by.
    impl_->cv.wait(lk, [this] { return impl_->settled; });
    return impl_->port;
}

void LocalServer::Stop() {
    {
        std::lock_guard lk(impl_->m);
        // Never reset, so a server once stopped cannot serve again: settle refuses and
        // ListenAndServe returns.
        impl_->stopping = true;
        // Only a server that is not yet settled reports 0; after a successful bind, WaitBound
        // keeps returning the real port.
        if (!impl_->settled) {
            impl_->settled = true;
            impl_->port = 0;
            impl_->cv.notify_all();
        }
    }
    // Called after m is released, so a thread that needs m while the service winds down is not
    // held up.
    impl_->service.Stop();
}

void LocalServer::BreakListener() { impl_->service.BreakListener(); }

namespace {
void serve(LocalServer& server, const std::string& port) {
    int p = -1;
    // At most five digits, so stoi cannot throw. "70000" gets through here but fails the range
    // test below, and "0" asks for a free port.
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
    // The thread copies port but only refers to server, so the caller must stop the server and
    // join the thread before destroying it.
    return std::thread([&server, port] { serve(server, port); });
}

}  // namespace net
