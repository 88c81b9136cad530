#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>

#include "os/httpClient.h"
#include "os/paths.h"

#include "base/url.h"

namespace os {

namespace {

void globalInit() {
    // curl_global_init is not safe to race with other threads' first requests.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
    HttpResponse res;
    const HttpBodySink* sink = nullptr;
    bool sinkStopped = false;
    const std::function<bool(int, const HttpHeaders&)>* onHead = nullptr;
    int headStatus = 0;       // of the answer whose head is being read
    bool headStopped = false;  // onHead declined the body
    bool follow = true;        // redirects are followed, so a 3xx head is not the final one
};

// The status code of a status line "HTTP/1.1 200 OK" (or "HTTP/2 200").
int statusOf(std::string_view line) {
    size_t sp = line.find(' ');
    int code = 0;
    for (size_t i = sp == std::string_view::npos ? line.size() : sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        code = code * 10 + (line[i] - '0');
    return code;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    if (t->sink) {
        if (!(*t->sink)(std::string_view(data, len))) {
            t->sinkStopped = true;
            return 0;  // anything but len ends the transfer
        }
    } else {
        t->res.body.append(data, len);
    }
    return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t len = size * n;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim answer or a redirect came before; keep only the last one's.
        t->res.headers.clear();
        t->headStatus = statusOf(line);
    } else if (line.empty()) {
        // The end of a head. Interim answers and redirects that will be followed are not final.
        bool interim = t->headStatus >= 100 && t->headStatus < 200;
        bool followed = false;
        if (t->follow && t->headStatus >= 300 && t->headStatus < 400)
            for (const auto& [name, value] : t->res.headers) followed = followed || base::iequals(name, "Location");
        if (t->onHead && *t->onHead && !interim && !followed && !(*t->onHead)(t->headStatus, t->res.headers)) {
            t->res.status = t->headStatus;
            t->headStopped = true;
            return 0;  // ends the transfer before the body
        }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        t->res.headers.emplace_back(std::string(base::trim(line.substr(0, colon))),
                                    std::string(base::trim(line.substr(colon + 1))));
    }
    return len;
}

struct UploadSource {
    std::FILE* f = nullptr;
    const HeldFile* held = nullptr;  // read from at pos instead of f
    uint64_t pos = 0;
    const std::function<void(uint64_t)>* onSent = nullptr;
    const std::function<void(size_t)>* beforePiece = nullptr;
    uint64_t sent = 0;
    uint64_t left = 0;  // of the body
};

size_t onUpload(char* buf, size_t size, size_t n, void* user) {
    auto* u = static_cast<UploadSource*>(user);
    size_t want = size * n;
    if (want > u->left) want = size_t(u->left);
    if (want == 0) return 0;
    // Paced before reading, so the pause falls between two pieces on the wire.
    if (*u->beforePiece) (*u->beforePiece)(want);
    size_t got = 0;
    if (u->held) {
        auto r = u->held->readAt(u->pos, buf, want);
        if (!r) return CURL_READFUNC_ABORT;
        got = *r;
        u->pos += got;
    } else {
        got = std::fread(buf, 1, want, u->f);
    }
    if (got == 0) return CURL_READFUNC_ABORT;  // an error, or the file is shorter than announced
    u->left -= got;
    u->sent += got;
    if (got && *u->onSent) (*u->onSent)(u->sent);
    return got;
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Checks the address the way a request needs it: a scheme of http or https and a host. Curl alone
// would guess a scheme for "host/path" and accept other protocols.
base::Result<> checkUrl(const std::string& url) {
    if (url.empty()) return base::fail("empty address");
    std::unique_ptr<CURLU, CurlDeleter> u(curl_url());
    if (!u) return base::fail("out of memory");
    if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
        return base::fail(base::cat("bad address: ", curl_url_strerror(rc)));
    char* scheme = nullptr;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return base::fail("address without scheme");
    std::string s = base::toLower(scheme);
    curl_free(scheme);
    if (s != "http" && s != "https") return base::fail(base::cat("unsupported protocol scheme \"", s, "\""));
    return {};
}

base::Result<HttpResponse> send(const HttpRequest& req, const HttpBodySink* sink) {
    auto prefix = [&] { return base::cat(req.method, " ", req.url, ": "); };
    const std::string url = base::escapeUnsafe(req.url);
    if (auto ok = checkUrl(url); !ok) return base::fail(prefix() + ok.error().text);
    if (auto ok = checkHeaders(req.headers); !ok) return base::fail(prefix() + ok.error().text);
    globalInit();

    std::unique_ptr<CURL, CurlDeleter> c(curl_easy_init());
    if (!c) return base::fail(prefix() + "cannot create a transfer");
    CURL* h = c.get();

    Transfer t;
    t.sink = sink;
    t.onHead = &req.onHead;
    t.follow = req.followRedirects;
    char errbuf[CURL_ERROR_SIZE] = {};

    curl_slist* raw = nullptr;
    auto append = [&](const std::string& line) {
        if (curl_slist* n = curl_slist_append(raw, line.c_str())) raw = n;
    };
    for (const auto& [name, value] : req.headers) {
        if (req.closeConnection && base::iequals(name, "Connection")) continue;
        // "Name:" alone would remove a header of curl's own; "Name;" sends it with an empty value.
        append(value.empty() ? name + ";" : name + ": " + value);
    }
    if (req.closeConnection) append("Connection: close");
    // No waiting for "100 Continue" before sending a larger body.
    append("Expect:");
    std::unique_ptr<curl_slist, CurlDeleter> headers(raw);

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.followRedirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    if (req.closeConnection) {
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    }

    auto connectMs = req.limits.connect.count();
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(connectMs > 0 ? connectMs : 1));
    // Stalled: less than one byte a second over the whole stall period.
    long stallSeconds = long((req.limits.stall.count() + 999) / 1000);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stallSeconds > 0 ? stallSeconds : 1L);
    if (req.limits.total.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(req.limits.total.count()));

    if (req.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (req.method != "POST") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    std::unique_ptr<std::FILE, FileCloser> upload;
    UploadSource source;
    if (req.bodyHeld || !req.bodyFile.empty()) {
        const std::string& shown = req.bodyHeld ? req.bodyHeld->path() : req.bodyFile;
        std::error_code ec;
        uint64_t size = 0;
        if (req.bodyHeld) {
            size = req.bodyHeld->size();
            source.held = &*req.bodyHeld;
            source.pos = req.bodyOffset;
        } else {
            size = std::filesystem::file_size(toPath(req.bodyFile), ec);
            if (!ec) upload.reset(std::fopen(req.bodyFile.c_str(), "rb"));
            if (ec || !upload) return base::fail(base::cat(prefix(), "open ", req.bodyFile, ": cannot read the file"));
        }
        if (req.bodyOffset > size || (req.bodyLength >= 0 && uint64_t(req.bodyLength) > size - req.bodyOffset))
            return base::fail(base::cat(prefix(), "read ", shown, ": the file is shorter than the part to send"));
        if (upload && fseeko(upload.get(), off_t(req.bodyOffset), SEEK_SET) != 0)
            return base::fail(base::cat(prefix(), "read ", shown, ": cannot seek"));
        size = req.bodyLength >= 0 ? uint64_t(req.bodyLength) : size - req.bodyOffset;
        // An upload is a PUT to curl; the method is named again so another one keeps its name.
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        curl_easy_setopt(h, CURLOPT_READFUNCTION, onUpload);
        source.f = upload.get();
        source.onSent = &req.onBodySent;
        source.beforePiece = &req.beforeBodyPiece;
        source.left = size;
        curl_easy_setopt(h, CURLOPT_READDATA, &source);
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, curl_off_t(size));
    } else if (req.method != "GET" && req.method != "HEAD") {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    }

    CURLcode rc = curl_easy_perform(h);
    if (t.headStopped) return std::move(t.res);
    if (rc != CURLE_OK) {
        if (t.sinkStopped) return base::fail(prefix() + "transfer stopped by the receiver of the body");
        std::string text = curl_easy_strerror(rc);
        if (errbuf[0]) text += base::cat(": ", errbuf);
        return base::fail(prefix() + text);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    t.res.status = int(status);
    return std::move(t.res);
}

}  // namespace

base::Result<HttpResponse> httpSend(const HttpRequest& req) { return send(req, nullptr); }

base::Result<HttpResponse> httpSend(const HttpRequest& req, const HttpBodySink& sink) { return send(req, &sink); }

}  // namespace os
