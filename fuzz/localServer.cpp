// The local server's request handling without a network: the query string and a form-encoded body
// to their pairs, the form lookups, the route a path reaches, and the content type sniffed for a
// body that names none.
//
// The input is a small request: "METHOD target" on the first line, header lines up to a blank line,
// then the body.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/percent.h"
#include "base/strings.h"
#include "fuzzSupport.h"
#include "net/localServer.h"
#include "net/mimeSniff.h"

namespace {

// Exact paths and prefixes, overlapping as the two roles' routes do.
constexpr const char* kPatterns[] = {"/", "/getResource", "/material/*", "/material/list", "/a/*", "/a/b/*", "/a/b"};

net::LocalServer& server() {
    static net::LocalServer* s = [] {
        auto* s = new net::LocalServer;
        for (const char* p : kPatterns) s->Handle(p, [p](const net::LocalRequest&, net::LocalResponse& res) { res.body = p; });
        return s;
    }();
    return *s;
}

// The route the rules pick: an exact path first, else the longest prefix, else none.
std::string expectedRoute(const std::string& path) {
    std::string best;
    for (std::string_view p : kPatterns) {
        if (!p.ends_with("/*")) {
            if (path == p) return std::string(p);
        } else if (path.starts_with(p.substr(0, p.size() - 1)) && p.size() > best.size()) {
            best = std::string(p);
        }
    }
    return best;
}

std::string firstOf(const std::multimap<std::string, std::string>& m, const std::string& name) {
    auto it = m.find(name);
    return it == m.end() ? std::string() : it->second;
}

// The pairs written back in the encoding a browser uses; parsing that again gives the same pairs.
void checkFormRoundTrip(const std::multimap<std::string, std::string>& form) {
    std::string text;
    for (const auto& [k, v] : form) {
        if (!text.empty()) text += '&';
        text += base::percentEncode(k) + "=" + base::percentEncode(v);
    }
    FUZZ_CHECK(net::ParseForm(text) == form);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    size_t split = in.find("\n\n");
    std::string_view head = in.substr(0, split);
    std::string_view body = split == std::string_view::npos ? std::string_view{} : in.substr(split + 2);

    net::LocalRequest req;
    size_t eol = head.find('\n');
    std::string_view line = head.substr(0, eol);
    size_t sp = line.find(' ');
    req.method = std::string(line.substr(0, sp));
    std::string target(sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1));
    std::string_view headers = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 1);
    while (!headers.empty()) {
        size_t n = headers.find('\n');
        std::string_view h = headers.substr(0, n);
        headers = n == std::string_view::npos ? std::string_view{} : headers.substr(n + 1);
        if (size_t colon = h.find(':'); colon != std::string_view::npos &&
                                        base::toLower(h.substr(0, colon)) == "content-type")
            req.contentType = std::string(base::trim(h.substr(colon + 1)));
    }

    // As the server fills the request.
    size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = net::ParseForm(target.substr(q + 1));
    req.body = std::string(body);
    if (base::toLower(req.contentType).starts_with("application/x-www-form-urlencoded"))
        req.bodyForm = net::ParseForm(req.body);

    checkFormRoundTrip(req.query);
    checkFormRoundTrip(req.bodyForm);
    for (const auto& form : {req.query, req.bodyForm})
        for (const auto& [k, v] : form) {
            FUZZ_CHECK(req.QueryValue(k) == firstOf(req.query, k));
            FUZZ_CHECK(req.FormValue(k) == (req.bodyForm.contains(k) ? firstOf(req.bodyForm, k) : firstOf(req.query, k)));
        }

    net::LocalResponse res = server().Dispatch(req);
    std::string want = expectedRoute(req.path);
    if (want.empty()) {
        FUZZ_CHECK(res.status == 404);
    } else {
        FUZZ_CHECK(res.status == 200);
        FUZZ_CHECK(res.body == want);
    }

    // Only the first bytes count, and the answer is one header value.
    std::string type = net::DetectContentType(body);
    FUZZ_CHECK(!type.empty());
    FUZZ_CHECK(type.find_first_of("\r\n") == std::string::npos);
    FUZZ_CHECK(net::DetectContentType(body.substr(0, net::kSniffLen)) == type);
    return 0;
}
