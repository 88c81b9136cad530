/*
 * Escapes the path and query of an absolute address byte by byte and copies the rest unchanged. An
 * address without "://", or with nothing after the host, comes back as it is.
 */
#include "base/url.h"

namespace base {

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool unsafe(unsigned char c) {
    return c <= 0x20 || c >= 0x7F || std::string_view("\"<>\\^`{|}").find(char(c)) != std::string_view::npos;
}

}  // namespace

std::string escapeUnsafe(std::string_view url) {
    size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    // Starts behind "://", so the slashes of the scheme are not taken for the path.
    size_t from = url.find_first_of("/?#", scheme + 3);
    if (from == std::string_view::npos) return std::string(url);
    size_t to = url.find('#', from);
    if (to == std::string_view::npos) to = url.size();
    static const char kHex[] = "0123456789ABCDEF";
    std::string out(url.substr(0, from));
    for (size_t i = from; i < to; ++i) {
        auto c = static_cast<unsigned char>(url[i]);
        // Both hex digits must come before the fragment: "%20" stays, so an escaped address is not
        // escaped twice, while "%2#" becomes "%252#".
        bool escape = unsafe(c) || (c == '%' && !(i + 2 < to && isHex(url[i + 1]) && isHex(url[i + 2])));
        if (escape) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += char(c);
        }
    }
    out.append(url.substr(to));
    return out;
}

}  // namespace base
