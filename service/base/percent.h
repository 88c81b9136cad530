#pragma once
// Percent-encoding of URI parts: every byte but the unreserved ones (letters, digits, "-", "_",
// ".", "~") becomes %XX, so blanks, "&", "=", brackets and UTF-8 bytes arrive intact.
#include <string>
#include <string_view>

namespace base {

inline std::string percentEncode(std::string_view s, bool keepSlash = false) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '_' || c == '.' || c == '~' || (keepSlash && c == '/');
        if (plain) {
            out += char(c);
        } else {
            out += '%';
            out += kDigits[c >> 4];
            out += kDigits[c & 15];
        }
    }
    return out;
}

}  // namespace base
