/*
 * Turns the bytes of a registry export into a map of keys and values. The bytes are first decoded
 * to UTF-8, then a parser walks the lines: a key header selects the current key, and the value
 * lines after it are stored there until the next header. A line that cannot be understood is
 * recorded with its number and reason, and parsing goes on, except that a wrong first line ends
 * it. Names are stored in lower case, and the path function produces lookups in the same form.
 */
#include "os/regFile.h"

#include <algorithm>
#include <cstdint>

#include "base/strings.h"

namespace os::regfile {

namespace {

// The bounds pick one to four bytes: U+20AC lies below 0x10000 and gives E2 82 AC.
void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

// UTF-16LE code units to UTF-8; a lone surrogate becomes U+FFFD. With stopAtNul the text ends at
// the first NUL unit (the terminator of a stored string). An odd last byte is dropped.
std::string utf16leToUtf8(std::string_view bytes, bool stopAtNul) {
    std::string out;
    out.reserve(bytes.size() / 2);
    size_t n = bytes.size() / 2;
    auto unit = [&](size_t i) { return uint16_t(uint8_t(bytes[2 * i]) | (uint8_t(bytes[2 * i + 1]) << 8)); };
    for (size_t i = 0; i < n; ++i) {
        uint32_t u = unit(i);
        if (u == 0 && stopAtNul) break;
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
            // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is
            // U+1F600. The low half is then stepped over so that it is not read again as a lone
            // one.
            u = 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            u = 0xFFFD;
        }
        appendUtf8(out, u);
    }
    return out;
}

// The file as UTF-8 text.
std::string decode(std::string_view bytes) {
    // Byte-order marks are cut off here, because the parser compares the first line with the
    // header text and a mark left in front would make it differ.
    if (bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFF && uint8_t(bytes[1]) == 0xFE)
        return utf16leToUtf8(bytes.substr(2), false);
    if (bytes.size() >= 3 && uint8_t(bytes[0]) == 0xEF && uint8_t(bytes[1]) == 0xBB && uint8_t(bytes[2]) == 0xBF)
        return std::string(bytes.substr(3));
    // UTF-16LE that lost its mark: the header's first letter followed by a zero byte.
    if (bytes.size() >= 2 && (bytes[0] == 'W' || bytes[0] == 'R') && bytes[1] == '\0')
        return utf16leToUtf8(bytes, false);
    return std::string(bytes);
}

constexpr std::string_view kHive = "HKEY_LOCAL_MACHINE";

bool startsWithI(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && base::iequals(s.substr(0, prefix.size()), prefix);
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A quoted text starting at s[0] == '"', with \\ and \" escapes; other backslashes stay as they
// are. Sets end to the index after the closing quote; false when there is none.
bool unquote(std::string_view s, std::string& out, size_t& end) {
    out.clear();
    for (size_t i = 1; i < s.size(); ++i) {
        char c = s[i];
        // The escaped character is consumed together with its backslash, so an escaped quote
        // cannot end the text. In C:\\a both backslashes become one; in C:\a the single one is
        // kept.
        if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"')) {
            out.push_back(s[++i]);
        } else if (c == '"') {
            end = i + 1;
            return true;
        } else {
            out.push_back(c);
        }
    }
    return false;
}

// "aa,bb, cc" as bytes; false on anything else.
bool hexBytes(std::string_view s, std::string& out) {
    out.clear();
    s = base::trim(s);
    // No bytes at all is valid: "hex:" is an empty binary value.
    if (s.empty()) return true;
    size_t i = 0;
    for (;;) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        // A byte needs exactly two digits: "a,bb" fails because the comma is taken as the second
        // digit.
        if (i + 2 > s.size()) return false;
        int hi = hexDigit(s[i]), lo = hexDigit(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(char(hi * 16 + lo));
        i += 2;
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        if (i == s.size()) return true;
        if (s[i] != ',') return false;
        ++i;
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        if (i == s.size()) return true;  // a trailing comma before the end of the data
    }
}

// Owns the decoded text for the whole run, because line_ and the views cut from it point into
// text_. The result is moved out at the end, so a parser serves a single run.
class Parser {
public:
    explicit Parser(std::string text) : text_(std::move(text)) {}

    Contents run() {
        if (!nextLine()) {
            skip("not a registry export: the file is empty");
            return std::move(c_);
        }
        std::string_view head = base::trim(line_);
        if (head == "Windows Registry Editor Version 5.00") {
            wide_ = true;
        } else if (head != "REGEDIT4") {
            skip("not a registry export: the first line is not \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\"");
            return std::move(c_);
        }
        while (nextLine()) {
            std::string_view l = base::trim(line_);
            if (l.empty() || l[0] == ';') continue;
            if (l[0] == '[') header(l);
            else value(l);
        }
        return std::move(c_);
    }

private:
    bool nextLine() {
        // pos_ passes the end only once the last line has been handed out, so a final line without
        // a newline still counts.
        if (pos_ > text_.size()) return false;
        size_t nl = text_.find('\n', pos_);
        if (nl == std::string::npos) nl = text_.size();
        line_ = std::string_view(text_).substr(pos_, nl - pos_);
        pos_ = nl + 1;
        ++lineNo_;
        return true;
    }

    void skip(std::string reason) { c_.skipped.push_back({lineNo_, std::move(reason)}); }

    void header(std::string_view l) {
        // Cleared first, so that every early return below leaves the following values without a
        // key to land in. inKey_ tells that case from a value that comes before any header.
        key_ = nullptr;
        inKey_ = true;
        if (l.back() != ']') return skip("a key header without its closing bracket");
        std::string_view path = l.substr(1, l.size() - 2);
        bool remove = !path.empty() && path[0] == '-';
        if (remove) path.remove_prefix(1);
        if (!startsWithI(path, kHive)) return;  // another hive: its values are read over
        path.remove_prefix(kHive.size());
        if (!path.empty() && path[0] != '\\') return;  // e.g. HKEY_LOCAL_MACHINEX
        if (!path.empty()) path.remove_prefix(1);
        while (!path.empty() && path.back() == '\\') path.remove_suffix(1);
        std::string lower = base::toLower(path);
        if (remove) {
            // An import that deletes the key and everything below it.
            c_.keys.erase(lower);
            // The added backslash spares siblings: deleting software\a removes software\a\b but
            // not software\ab.
            std::string below = lower + '\\';
            for (auto it = c_.keys.lower_bound(below); it != c_.keys.end() && it->first.starts_with(below);)
                it = c_.keys.erase(it);
            return;
        }
        // Adds the parents that the export may leave out: software\a\b creates software and
        // software\a. Parents already present keep their values.
        for (size_t p = lower.find('\\'); p != std::string::npos; p = lower.find('\\', p + 1))
            c_.keys.try_emplace(lower.substr(0, p));
        // The pointer stays valid while other keys come and go, since std::map does not move its
        // nodes. A repeated header continues the same key.
        key_ = &c_.keys[lower];
    }

    void value(std::string_view l) {
        // Kept because continuation lines move lineNo_ on, while a bad value is reported at the
        // line where it began.
        int first = lineNo_;
        std::string name;
        size_t i;
        if (l[0] == '@') {
            // "@" stands for the default value, which is stored under the empty name.
            i = 1;
        } else if (l[0] == '"') {
            if (!unquote(l, name, i)) return skip("a value name without its closing quote");
        } else {
            return skip("neither a key header nor a value");
        }
        while (i < l.size() && (l[i] == ' ' || l[i] == '\t')) ++i;
        if (i == l.size() || l[i] != '=') return skip("a value name without \"=\"");
        ++i;
        while (i < l.size() && (l[i] == ' ' || l[i] == '\t')) ++i;
        std::string_view data = l.substr(i);

        // Binary data may go on over lines that end with a backslash; they belong to this value
        // whatever their content, so a bad one costs only this value.
        std::string joined;
        if (!data.empty() && data.back() == '\\' && startsWithI(data, "hex")) {
            // The backslash is dropped and the next line appended: "hex(2):41,00,\" followed by
            // "42,00" becomes "hex(2):41,00,42,00".
            joined = std::string(data.substr(0, data.size() - 1));
            while (nextLine()) {
                std::string_view more = base::trim(line_);
                bool goesOn = !more.empty() && more.back() == '\\';
                if (goesOn) more.remove_suffix(1);
                joined += more;
                if (!goesOn) break;
            }
            // From here data is a view of joined, which must therefore live as long as data is
            // used.
            data = joined;
        }

        Value v;
        bool erase = false;
        if (data.starts_with('"')) {
            size_t end = 0;
            if (!unquote(data, v.data, end)) return skipAt(first, "a string value without its closing quote");
            if (!base::trim(data.substr(end)).empty()) return skipAt(first, "text after a string value");
            // A NUL typed into the quotes ends the text, as it ends a stored string.
            v.data.resize(std::min(v.data.size(), v.data.find('\0')));
            v.text = true;
        } else if (data == "-") {
            erase = true;
        } else if (startsWithI(data, "dword:")) {
            std::string_view d = data.substr(6);
            // The number is checked but not kept: the value is stored with text unset, so it is
            // present without being readable as a string.
            if (d.empty() || d.size() > 8) return skipAt(first, "a bad dword value");
            for (char ch : d)
                if (hexDigit(ch) < 0) return skipAt(first, "a bad dword value");
        } else if (startsWithI(data, "hex")) {
            std::string_view rest = data.substr(3);
            uint64_t type = 3;  // hex: is binary
            if (rest.starts_with('(')) {
                size_t close = rest.find(')');
                // The bracket's index is one more than the count of digits: 1 means empty
                // brackets, and 9 allows the longest type, eight digits.
                if (close == std::string_view::npos || close == 1 || close > 9)
                    return skipAt(first, "a bad hex value type");
                type = 0;
                for (char ch : rest.substr(1, close - 1)) {
                    int d = hexDigit(ch);
                    if (d < 0) return skipAt(first, "a bad hex value type");
                    type = type * 16 + d;
                }
                rest.remove_prefix(close + 1);
            }
            if (!rest.starts_with(':')) return skipAt(first, "a hex value without \":\"");
            std::string bytes;
            if (!hexBytes(rest.substr(1), bytes)) return skipAt(first, "bad bytes in a hex value");
            if (type == 1 || type == 2) {  // plain and expandable strings
                v.text = true;
                // In version 5.00 the bytes 41 00 42 00 00 00 read as "AB". REGEDIT4 holds
                // one-byte text, which is copied unchanged up to the first zero byte.
                if (wide_) {
                    v.data = utf16leToUtf8(bytes, true);
                } else {
                    v.data = bytes.substr(0, bytes.find('\0'));
                }
            }
        } else {
            return skipAt(first, "a value of an unknown form");
        }
        // Tested only after the data has been parsed, so continuation lines are already consumed
        // and a malformed value is reported even under another hive.
        if (!inKey_) return skipAt(first, "a value before the first key header");
        if (!key_) return;  // a value of another hive or of a deleted key
        std::string lname = base::toLower(name);
        // Later lines win, as in an import: a repeated name overwrites the earlier value, and "-"
        // removes it. Erasing a name that is not there does nothing.
        if (erase) key_->values.erase(lname);
        else key_->values[lname] = std::move(v);
    }

    void skipAt(int line, std::string reason) { c_.skipped.push_back({line, std::move(reason)}); }

    std::string text_;
    size_t pos_ = 0;
    std::string_view line_;
    int lineNo_ = 0;
    bool wide_ = false;   // version 5.00: strings in hex data are UTF-16LE
    bool inKey_ = false;  // a key header has been seen
    Key* key_ = nullptr;
    Contents c_;
};

}  // namespace

Contents Parse(std::string_view bytes) { return Parser(decode(bytes)).run(); }

std::string ViewPath(std::string_view path, RegView view) {
    std::string lower = base::toLower(path);
    while (!lower.empty() && lower.back() == '\\') lower.pop_back();
    if (view != RegView::Bit32) return lower;
    constexpr std::string_view kSoftware = "software\\";
    constexpr std::string_view kWow = "wow6432node";
    if (!lower.starts_with(kSoftware)) return lower;
    std::string_view rest = std::string_view(lower).substr(kSoftware.size());
    // Already in the 32-bit branch, so redirecting again would double the node. The backslash in
    // the test keeps a longer name such as wow6432nodex from counting as that branch.
    if (rest == kWow || rest.starts_with(std::string(kWow) + '\\')) return lower;
    return std::string(kSoftware) + std::string(kWow) + '\\' + std::string(rest);
}

}  // namespace os::regfile
