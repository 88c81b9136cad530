/*
 * Carries out one HTTP exchange through synchronous WinHTTP calls. Both public overloads lead to
 * one routine that checks the address and headers, opens session, connection and request handles,
 * sends the body from memory or in pieces from a file, then reads the head and the body. The body
 * is collected in the response or handed to a sink. Options and header lines are set before the
 * request goes out, and the file part is written before the answer is awaited. Failures come back
 * as errors that begin with the method and address.
 */
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "os/httpClient.h"
#include "base/url.h"
#include "os/winText.h"

namespace os {

namespace {

// Lets unique_ptr own WinHTTP handles, which are plain void pointers; a null handle is never
// passed to the closer. Locals are destroyed in reverse order, so a request closes before its
// connection and the connection before its session, on every return path.
struct InternetCloser {
    void operator()(HINTERNET h) const { WinHttpCloseHandle(h); }
};
using Handle = std::unique_ptr<void, InternetCloser>;

// WinHTTP's own error codes have their texts in winhttp.dll, not in the system table.
std::string errorText(DWORD code) {
    if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
        wchar_t* buf = nullptr;
        // The system allocates the buffer, so it is released with LocalFree below. Inserts are
        // ignored because no arguments are passed for placeholders in the text.
        DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
        std::string text;
        if (n && buf) {
            text = win::narrow(std::wstring(buf, n));
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
        }
        if (buf) LocalFree(buf);
        // A timeout is named in fixed words first, so it stays recognisable even when no message
        // text was found.
        if (code == ERROR_WINHTTP_TIMEOUT) return "time limit reached" + (text.empty() ? "" : ": " + text);
        if (!text.empty()) return text;
        return "winhttp error " + std::to_string(code);
    }
    return win::errorText(code);
}

// Zero would mean no limit at all to WinHTTP, so zero and negative durations become 1 ms.
// Durations beyond the int range are capped at its maximum; 10 s gives 10000.
int timeoutMs(std::chrono::milliseconds d) {
    auto ms = d.count();
    if (ms <= 0) return 1;
    return ms > 0x7fffffff ? 0x7fffffff : int(ms);
}

base::Result<HttpResponse> send(const HttpRequest& req, const HttpBodySink* sink) {
    auto fail = [&](const std::string& what) { return base::fail(base::cat(req.method, " ", req.url, ": ", what)); };
    // Must be called straight after the failing step, since another system call in between could
    // replace the thread's last error.
    auto lastError = [&](const char* step) { return fail(base::cat(step, ": ", errorText(GetLastError()))); };

    if (req.url.empty()) return fail("empty address");
    if (auto ok = checkHeaders(req.headers); !ok) return fail(ok.error().text);
    // Escaped as the Linux side sends it; WinHTTP then escapes nothing more.
    std::wstring url = win::widen(base::escapeUnsafe(req.url));
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    // A length of -1 asks for a pointer into url instead of a copy. The parts are therefore not
    // zero-terminated, must be read with their lengths, and are valid only while url is unchanged.
    parts.dwSchemeLength = DWORD(-1);
    parts.dwHostNameLength = DWORD(-1);
    parts.dwUrlPathLength = DWORD(-1);
    parts.dwExtraInfoLength = DWORD(-1);
    if (!WinHttpCrackUrl(url.c_str(), DWORD(url.size()), 0, &parts)) return lastError("bad address");
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
        return fail("unsupported protocol scheme");
    std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    if (host.empty()) return fail("bad address: no host");
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    // The extra info begins with its own "?", so "/a/b" and "?x=1" join to "/a/b?x=1".
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";

    // A session per request: nothing is shared between requests, and closing it ends the connection.
    Handle session(WinHttpOpen(L"halden-client-service", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return lastError("open session");
    int connect = timeoutMs(req.limits.connect), stall = timeoutMs(req.limits.stall);
    // A total of 20 s with a stall limit of 60 s leaves 20 s for each wait; a larger total changes
    // nothing here.
    if (req.limits.total.count() > 0) stall = std::min(stall, timeoutMs(req.limits.total));
    // Send and receive limits apply to each wait for the network, so they bound a stall.
    if (!WinHttpSetTimeouts(session.get(), connect, connect, stall, stall)) return lastError("set time limits");
    // The wait for the answer's head has a limit of its own (90 s unless set).
    DWORD headWait = DWORD(stall);
    WinHttpSetOption(session.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headWait, sizeof headWait);

    // This only records host and port. The connection is opened when the request is sent, so an
    // unreachable host is reported by the send step.
    Handle conn(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
    if (!conn) return lastError("connect");

    std::wstring method = win::widen(req.method);
    DWORD flags = (parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE |
                  WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
    Handle request(WinHttpOpenRequest(conn.get(), method.c_str(), path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
    if (!request) return lastError("open request");

    for (const auto& [name, value] : req.headers) {
        if (req.closeConnection && base::iequals(name, "Connection")) continue;
        std::wstring line = win::widen(name + ": " + value);
        if (!WinHttpAddRequestHeaders(request.get(), line.c_str(), DWORD(line.size()), WINHTTP_ADDREQ_FLAG_ADD))
            return lastError("add header");
    }
    // Has to be set on the request handle before sending, because WinHTTP follows redirects by
    // itself while it receives the response.
    if (!req.followRedirects) {
        DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
        if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never))
            return lastError("set redirect policy");
        DWORD off = WINHTTP_DISABLE_REDIRECTS;
        if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off))
            return lastError("disable redirects");
    }
    if (req.closeConnection) {
        DWORD off = WINHTTP_DISABLE_KEEP_ALIVE;
        WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
        static const wchar_t kClose[] = L"Connection: close";
        // A length of -1 tells WinHTTP that the text is zero-terminated.
        if (!WinHttpAddRequestHeaders(request.get(), kClose, DWORD(-1),
                                      WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
            return lastError("add header");
    }

    // A held file takes precedence over bodyFile. In that case f stays null, and the tests of f
    // below choose between the two sources.
    if (req.bodyHeld || !req.bodyFile.empty()) {
        const std::string& shown = req.bodyHeld ? req.bodyHeld->path() : req.bodyFile;
        std::unique_ptr<std::FILE, decltype(&std::fclose)> f(nullptr, &std::fclose);
        long long size = 0;
        if (req.bodyHeld) {
            size = (long long)req.bodyHeld->size();
        } else {
            f.reset(_wfopen(win::widen(req.bodyFile).c_str(), L"rb"));
            if (!f) return fail(base::cat("open ", req.bodyFile, ": cannot read the file"));
            _fseeki64(f.get(), 0, SEEK_END);
            size = _ftelli64(f.get());
            if (size < 0) return fail(base::cat("open ", req.bodyFile, ": cannot read the file"));
        }
        // The offset is checked first so that the subtraction cannot go below zero. With a file of
        // 100 bytes and offset 60, a length of 50 is refused because only 40 remain.
        if (req.bodyOffset > uint64_t(size) || (req.bodyLength >= 0 && req.bodyLength > size - (long long)req.bodyOffset))
            return fail(base::cat("read ", shown, ": the file is shorter than the part to send"));
        if (f) _fseeki64(f.get(), (long long)req.bodyOffset, SEEK_SET);
        uint64_t pos = req.bodyOffset;
        // From here on size is the length of the part to send, no longer that of the file: 100
        // bytes from offset 60 with length -1 gives 40.
        size = req.bodyLength >= 0 ? req.bodyLength : size - (long long)req.bodyOffset;
        // The total length is a DWORD; a larger body states its length in a header of its own.
        DWORD total = DWORD(size);
        if (size > 0xffffffffLL) {
            std::wstring line = L"Content-Length: " + std::to_wstring(size);
            if (!WinHttpAddRequestHeaders(request.get(), line.c_str(), DWORD(line.size()),
                                          WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
                return lastError("add header");
            total = WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH;
        }
        // Sends the head with the announced length but no body; the loop below must then supply
        // exactly size bytes.
        if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, total, 0))
            return lastError("send");
        std::vector<char> buf(64 * 1024);
        long long left = size;
        // With full reads, a part of 150000 bytes goes out as 65536, 65536 and 18928 bytes, and
        // onBodySent sees 65536, 131072 and 150000.
        while (left > 0) {
            size_t want = left < (long long)buf.size() ? size_t(left) : buf.size();
            // Paced before each write: WinHTTP has no rate limit of its own.
            if (req.beforeBodyPiece) req.beforeBodyPiece(want);
            size_t got = 0;
            if (f) {
                got = std::fread(buf.data(), 1, want, f.get());
            } else {
                auto r = req.bodyHeld->readAt(pos, buf.data(), want);
                if (!r) return fail(r.error().text);
                got = *r;
                pos += got;
            }
            // A read of nothing while bytes are still due means a read error or a file that
            // shrank; the announced length can no longer be met, so the exchange is given up.
            if (got == 0) return fail(base::cat("read ", shown, ": the file ended early"));
            if (got > size_t(left)) got = size_t(left);
            DWORD written = 0;
            if (!WinHttpWriteData(request.get(), buf.data(), DWORD(got), &written)) return lastError("send body");
            left -= (long long)got;
            if (req.onBodySent) req.onBodySent(uint64_t(size - left));
        }
    } else {
        // The in-memory body goes out in the same call as the head; an empty one is passed as a
        // null pointer with length 0.
        DWORD bodyLen = DWORD(req.body.size());
        void* body = bodyLen ? const_cast<char*>(req.body.data()) : WINHTTP_NO_REQUEST_DATA;
        if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, bodyLen, bodyLen, 0))
            return lastError("send");
    }
    if (!WinHttpReceiveResponse(request.get(), nullptr)) return lastError("receive");

    HttpResponse res;
    DWORD status = 0, size = sizeof status;
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
        return lastError("read status");
    res.status = int(status);

    DWORD rawLen = 0;
    // Called without a buffer, this is expected to fail and only to store the needed size, in
    // bytes, in rawLen.
    WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr,
                        &rawLen, WINHTTP_NO_HEADER_INDEX);
    if (rawLen) {
        // rawLen counts bytes while the string counts two-byte characters: 200 bytes need 100
        // characters, plus one spare. The second call sets rawLen to the length without the
        // terminator, and the resize cuts the string to it.
        std::wstring raw(rawLen / sizeof(wchar_t) + 1, L'\0');
        if (WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                                raw.data(), &rawLen, WINHTTP_NO_HEADER_INDEX)) {
            raw.resize(rawLen / sizeof(wchar_t));
            std::string text = win::narrow(raw);
            size_t pos = text.find("\r\n");  // the status line comes first
            // pos is the line break before the next line. Lines without a colon, such as the blank
            // one at the end, add nothing, and only the first colon splits, so a value may contain
            // colons.
            while (pos != std::string::npos && pos + 2 < text.size()) {
                size_t start = pos + 2;
                pos = text.find("\r\n", start);
                std::string_view line(text.data() + start, (pos == std::string::npos ? text.size() : pos) - start);
                if (auto colon = line.find(':'); colon != std::string_view::npos)
                    res.headers.emplace_back(std::string(base::trim(line.substr(0, colon))),
                                             std::string(base::trim(line.substr(colon + 1))));
            }
        }
    }

    if (req.onHead && !req.onHead(res.status, res.headers)) return res;  // closing the request ends the exchange

    // The length the head announces; a connection that ends before it is a broken transfer, as
    // the Linux side reports it, not a short answer.
    long long announced = -1;
    // Stays -1 when no length is announced, as with a chunked answer, and the check after the loop
    // is then skipped.
    for (const auto& [name, value] : res.headers)
        if (base::iequals(name, "Content-Length")) announced = std::strtoll(value.c_str(), nullptr, 10);
    long long received = 0;

    std::string chunk;
    for (;;) {
        DWORD avail = 0;
        // Waits until data has arrived or the body has ended; zero bytes available means the end.
        if (!WinHttpQueryDataAvailable(request.get(), &avail)) return lastError("read body");
        if (avail == 0) break;
        chunk.resize(avail);
        DWORD got = 0;
        if (!WinHttpReadData(request.get(), chunk.data(), avail, &got)) return lastError("read body");
        if (got == 0) break;
        // The view points into chunk, which the next round overwrites, so a sink has to copy
        // whatever it wants to keep.
        std::string_view piece(chunk.data(), got);
        received += got;
        if (sink) {
            if (!(*sink)(piece)) return fail("transfer stopped by the receiver of the body");
        } else {
            res.body.append(piece);
        }
    }
    // A HEAD, a 204 and a 304 announce the length of a body they never carry.
    bool bodiless = req.method == "HEAD" || res.status == 204 || res.status == 304;
    // With 1000 bytes announced and 600 received, the error reports 400 missing. By then a sink
    // has already been given those 600 bytes.
    if (announced >= 0 && received < announced && !bodiless)
        return fail(base::cat("read body: the connection ended ", announced - received, " bytes before the announced length"));
    return res;
}

}  // namespace

base::Result<HttpResponse> httpSend(const HttpRequest& req) { return send(req, nullptr); }

// Only the sink's address is passed on, which is enough because send finishes with it before
// returning.
base::Result<HttpResponse> httpSend(const HttpRequest& req, const HttpBodySink& sink) { return send(req, &sink); }

}  // namespace os
