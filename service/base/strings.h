#pragma once
// Small text helpers shared by the service: joining items the way the log writes them.
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace base {

namespace detail {
inline void append(std::string& out, std::string_view s) { out.append(s); }
inline void append(std::string& out, const char* s) { out.append(s ? s : ""); }
inline void append(std::string& out, const std::string& s) { out.append(s); }
inline void append(std::string& out, char c) { out.push_back(c); }
inline void append(std::string& out, bool b) { out.append(b ? "true" : "false"); }
inline void append(std::string& out, const Error& e) { out.append(e.text); }
template <class T>
    requires(std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>)
void append(std::string& out, T v) { out.append(std::to_string(v)); }
}  // namespace detail

// Concatenates the items with nothing between them: texts as they are, numbers in decimal,
// errors as their text.
template <class... Args>
std::string cat(const Args&... args) {
    std::string out;
    (detail::append(out, args), ...);
    return out;
}

// Joins the items with one blank between them, as a log line made of several items.
template <class... Args>
std::string join(const Args&... args) {
    std::string out;
    bool first = true;
    ((first ? void(first = false) : out.push_back(' '), detail::append(out, args)), ...);
    return out;
}

std::string toLower(std::string_view s);
// Without the white space at both ends: ASCII blanks and every other Unicode white-space
// character in UTF-8 (U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000). The byte-order mark is not white space.
std::string_view trim(std::string_view s);
bool iequals(std::string_view a, std::string_view b);

// Quotes a text in double quotes with backslash escapes; non-printable characters (controls,
// white space other than the blank, format characters, private use, noncharacters) and bytes that
// are not UTF-8 are escaped: \x.. below U+0080, \u.... and \U........ above.
std::string quote(std::string_view s);

// A value from outside as a log item: escaped as quote() escapes, without the quotes, so that it
// cannot break or forge a line, and cut to about max bytes (at a character's start) with its
// length told.
std::string loggable(std::string_view s, size_t max = 256);

}  // namespace base
