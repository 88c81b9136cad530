/*
 * Takes parameters out of header values and cuts a form body into field names and contents. One
 * parser, parameter, serves both public functions: it finds the boundary in a Content-Type value
 * and the name in each part's Content-Disposition. SplitMultipart walks the body in a single pass
 * with a position that only moves forward, and the first malformed part fails the whole call, so
 * no partial map is returned.
 */
#include "net/multipart.h"

#include <optional>

#include "base/strings.h"

namespace net {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The value of parameter key in a header value's "; key=value" list: a token, or a quoted string
// whose backslash escapes are taken away. nullopt when absent.
std::optional<std::string> parameter(std::string_view value, std::string_view key) {
    // What stands before the first ';' (the media type or "form-data") is skipped; without a ';'
    // there are no parameters.
    size_t i = value.find(';');
    while (i != std::string_view::npos && i < value.size()) {
        ++i;  // past the ';'
        size_t eq = value.find('=', i);
        if (eq == std::string_view::npos) return std::nullopt;
        std::string_view name = trim(value.substr(i, eq - i));
        i = eq + 1;
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
        std::string v;
        if (i < value.size() && value[i] == '"') {
            for (++i; i < value.size() && value[i] != '"'; ++i) {
                // The character after a backslash is taken as it is, so "a\"b" gives a"b and the
                // inner quote does not end the value.
                if (value[i] == '\\' && i + 1 < value.size()) ++i;
                v.push_back(value[i]);
            }
            if (i >= value.size()) return std::nullopt;  // no closing quote
            ++i;
        } else {
            size_t semi = std::min(value.find(';', i), value.size());
            v = std::string(trim(value.substr(i, semi - i)));
            i = semi;
        }
        // Compared only after the value is consumed, so a ';' or "name=" inside another
        // parameter's quotes is not mistaken for a parameter.
        if (base::iequals(name, key)) return v;
        i = value.find(';', i);
    }
    return std::nullopt;
}

}  // namespace

std::string MultipartBoundary(std::string_view contentType) {
    auto b = parameter(contentType, "boundary");
    // All three cases give the empty text, which SplitMultipart refuses.
    if (!b || b->empty() || b->size() > 70) return {};
    return *b;
}

base::Result<std::multimap<std::string, std::string>> SplitMultipart(std::string_view body, std::string_view boundary) {
    if (boundary.empty()) return base::fail("multipart: no boundary");
    const std::string delimiter = base::cat("--", boundary);
    const std::string between = base::cat("\r\n", delimiter);
    std::multimap<std::string, std::string> fields;

    // The first delimiter may follow a preamble; later ones follow a line end.
    size_t at = body.starts_with(delimiter) ? 0 : body.find(between);
    if (at == std::string_view::npos) return base::fail("multipart: no delimiter");
    // With boundary XY, a body that starts with "--XY" continues at 4; "hi\r\n--XY" is found at 2
    // and continues at 8.
    at += body.starts_with(delimiter) && at == 0 ? delimiter.size() : between.size();
    // Each round starts with at just past a delimiter.
    for (size_t parts = 0;; ++parts) {
        if (body.substr(at).starts_with("--")) return fields;  // the closing delimiter
        // Tested after the closing delimiter, so exactly kMaxParts parts still pass.
        if (parts == kMaxParts) return base::fail("multipart: too many parts");
        // The rest of the delimiter line: blanks, then the line end.
        size_t eol = body.find("\r\n", at);
        if (eol == std::string_view::npos || !trim(body.substr(at, eol - at)).empty())
            return base::fail("multipart: a delimiter line is not closed");
        at = eol + 2;

        std::optional<std::string> name;
        for (size_t lines = 0;; ++lines) {
            eol = body.find("\r\n", at);
            if (eol == std::string_view::npos) return base::fail("multipart: part headers are not closed");
            if (eol - at > kMaxPartHeaderLine) return base::fail("multipart: a part header line is too long");
            std::string_view line = body.substr(at, eol - at);
            at = eol + 2;
            // The blank line ends the headers and does not count towards their limit.
            if (line.empty()) break;
            if (lines == kMaxPartHeaderLines) return base::fail("multipart: too many part header lines");
            size_t colon = line.find(':');
            if (colon == std::string_view::npos) return base::fail("multipart: a part header line has no colon");
            if (base::iequals(trim(line.substr(0, colon)), "Content-Disposition"))
                name = parameter(line.substr(colon + 1), "name");
        }
        if (!name) return base::fail("multipart: a part has no name");

        // The line end before a delimiter belongs to the delimiter, so it is not part of the
        // content.
        size_t end = body.find(between, at);
        if (end == std::string_view::npos) return base::fail("multipart: a part is not closed");
        // Fields that share a name are all kept.
        fields.emplace(std::move(*name), std::string(body.substr(at, end - at)));
        at = end + between.size();
    }
}

}  // namespace net
