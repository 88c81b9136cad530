/*
 * Folds ASCII case, trims white space and escapes text for log lines. trim and quote walk the text
 * one UTF-8 sequence at a time through utf8At, where a length of 0 marks a broken byte that they
 * step over singly; loggable shortens a text and lets quote do the escaping. The functions keep no
 * state between calls.
 */
#include "base/strings.h"

#include <cstdint>
#include <cstdio>

namespace base {

// Only A to Z change. The bytes of other letters in UTF-8 are 0x80 or above and pass through as
// they are.
std::string toLower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}


// Folds A to Z on both sides, so non-ASCII letters must match byte for byte.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

namespace {
// Length of the UTF-8 sequence at s[i] and its code point, or 0 when the bytes are not valid UTF-8.
size_t utf8At(std::string_view s, size_t i, uint32_t& cp) {
    auto b = [&](size_t k) { return uint8_t(s[k]); };
    uint8_t c = b(i);
    size_t n;
    if (c < 0x80) { cp = c; return 1; }
    if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
    else return 0;
    // A sequence cut off by the end of the text is invalid; without this check the loop below
    // would read past the end.
    if (i + n > s.size()) return 0;
    // Each continuation byte adds six bits. For E2 82 AC the lead byte leaves cp = 2, then (2 <<
    // 6) | 0x02 = 0x82, then (0x82 << 6) | 0x2C = 0x20AC, the euro sign.
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // The smallest code point for each length, indexed by n. An overlong form is refused this way:
    // C0 AF decodes to 0x2F, which is below 0x80. Surrogates and values above 0x10FFFF are refused
    // too.
    static const uint32_t minOf[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minOf[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

bool isSpace(uint32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

// Both ends belong to the range.
struct Range {
    uint32_t lo, hi;
};

// Format characters (Cf) and the white space that is not the blank: they show nothing, or look
// like a blank, so a quoted text names them.
constexpr Range kInvisible[] = {
    {0x00A0, 0x00A0}, {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD},
    {0x070F, 0x070F}, {0x0890, 0x0891}, {0x08E2, 0x08E2}, {0x1680, 0x1680}, {0x180E, 0x180E},
    {0x2000, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x2064}, {0x2066, 0x206F}, {0x3000, 0x3000},
    {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
    {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
};

bool isPrintable(uint32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return false;
    for (const Range& r : kInvisible)
        if (cp >= r.lo && cp <= r.hi) return false;
    if ((cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000) return false;  // private use
    // The mask keeps bits 1 to 15, so it catches the last two code points of every plane: 0x1FFFF
    // & 0xFFFE is 0xFFFE.
    if ((cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE) return false;  // noncharacters
    return true;
}
}  // namespace

std::string_view trim(std::string_view s) {
    // The white space that ends s: scanned from the start, so a byte that merely looks like the
    // end of a sequence is never taken for one.
    size_t begin = 0;
    while (begin < s.size()) {
        uint32_t cp = 0;
        size_t n = utf8At(s, begin, cp);
        if (n == 0 || !isSpace(cp)) break;
        begin += n;
    }
    // end moves just past each character that is not white space, so blanks inside the text stay:
    // " a b " gives begin 1, end 4 and the result "a b". A text of white space alone gives an
    // empty view.
    size_t end = begin;
    for (size_t i = begin; i < s.size();) {
        uint32_t cp = 0;
        size_t n = utf8At(s, i, cp);
        if (n == 0) n = 1, cp = 0xFFFD;
        i += n;
        if (!isSpace(cp)) end = i;
    }
    return s.substr(begin, end - begin);
}

std::string loggable(std::string_view s, size_t max) {
    const size_t whole = s.size();
    if (whole > max) {
        // s[max] exists because the text is longer than max. The loop steps back over continuation
        // bytes: for the bytes 61 62 63 C3 A9 and max 4, s[4] is A9, so n becomes 3 and the split
        // character is left out whole.
        size_t n = max;
        while (n > 0 && (uint8_t(s[n]) & 0xC0) == 0x80) --n;
        s = s.substr(0, n);
    }
    // The limit counts bytes before escaping, so the result can be longer: one control byte may
    // become four characters.
    std::string q = quote(s);
    std::string out = q.substr(1, q.size() - 2);
    if (whole > s.size()) out += cat("... (", whole, " bytes)");
    return out;
}

std::string quote(std::string_view s) {
    std::string out = "\"";
    // The longest escape, a backslash, U and eight digits, needs 11 bytes with its terminator.
    char buf[16];
    for (size_t i = 0; i < s.size();) {
        uint32_t cp = 0;
        size_t n = utf8At(s, i, cp);
        if (n == 0) {
            // Only this one byte is escaped and the scan resumes at the next, so valid characters
            // after a broken one still show.
            std::snprintf(buf, sizeof buf, "\\x%02x", unsigned(uint8_t(s[i])));
            out += buf;
            ++i;
            continue;
        }
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\v': out += "\\v"; break;
            default:
                if (isPrintable(cp)) {
                    out.append(s.substr(i, n));
                } else {
                    if (cp < 0x80) std::snprintf(buf, sizeof buf, "\\x%02x", unsigned(cp));
                    else if (cp < 0x10000) std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(cp));
                    else std::snprintf(buf, sizeof buf, "\\U%08x", unsigned(cp));
                    out += buf;
                }
        }
        i += n;
    }
    out += '"';
    return out;
}

}  // namespace base
