/*
 * Reads settings text in one pass into a map of sections, each a map of keys to raw values. Load
 * fetches the bytes and hands them to Parse; Get looks a value up and unfolds its references on
 * each call, so a reference may name a key that stands further down the file. Section and key
 * names are lowercased both when stored and when looked up, which makes them case-insensitive,
 * while values keep their case.
 */
#include "config/iniFile.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "base/strings.h"
#include "os/paths.h"

namespace config {

namespace {

constexpr std::string_view kDefault = "default";
// Bounds the work of one Get: 199 replacements are made at most, and a reference still left after
// them is reported as a cycle.
constexpr int kMaxReplacements = 200;

// Cuts a comment at the end of a value: the first ";" or "#" with a blank or tab right before it.
std::string_view cutComment(std::string_view v) {
    // Starts at 1 because the mark needs a blank before it: "a;b" stays whole, "a ;b" becomes "a".
    for (size_t i = 1; i < v.size(); ++i)
        if ((v[i] == ';' || v[i] == '#') && (v[i - 1] == ' ' || v[i - 1] == '\t')) return v.substr(0, i - 1);
    return v;
}

bool isRefNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
}

// The first reference "%(name)s" in v: its position, length and name.
struct Ref {
    size_t pos, len;
    std::string name;
};
std::optional<Ref> findRef(std::string_view v) {
    for (size_t p = v.find("%("); p != std::string_view::npos; p = v.find("%(", p + 1)) {
        size_t q = p + 2;
        while (q < v.size() && isRefNameChar(v[q])) ++q;
        // Needs at least one name character and the closing ")s". Anything else, such as "%(a)d"
        // or "%()s", stays as plain text and the search goes on behind it.
        if (q > p + 2 && q + 1 < v.size() && v[q] == ')' && v[q + 1] == 's')
            return Ref{p, q + 2 - p, std::string(v.substr(p + 2, q - p - 2))};
    }
    return std::nullopt;
}

}  // namespace

base::Result<IniFile> IniFile::Parse(std::string_view text) {
    IniFile f;
    std::string section(kDefault);
    bool emptySection = false;
    std::map<std::string, std::string> lastKey;  // per section: the key that continuation lines extend
    // Keys above the first header land in this section, which Get also falls back on for
    // references.
    f.sections_[section];

    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = base::trim(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);

        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line.size() >= 3 && base::iequals(line.substr(0, 3), "rem")) continue;

        if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
            std::string name = base::toLower(base::trim(line.substr(1, line.size() - 2)));
            // An empty header is accepted by itself; the error comes with the first key or
            // continuation line below it.
            emptySection = name.empty();
            section = name;
            if (!emptySection) f.sections_[section];
            continue;
        }

        size_t sep = line.find_first_of("=:");
        // The first "=" or ":" splits, so "path=C:\x" keeps its colon in the value. A continuation
        // line holding either sign is read as a new key, unless the sign comes first in the line.
        if (sep != std::string_view::npos && sep > 0) {
            if (emptySection) return base::fail("empty section name not allowed");
            std::string key = base::toLower(base::trim(line.substr(0, sep)));
            // A repeated key replaces the earlier value, also when its section is opened a second
            // time.
            f.sections_[section][key] = std::string(base::trim(cutComment(line.substr(sep + 1))));
            lastKey[section] = key;
            continue;
        }

        if (emptySection) return base::fail("empty section name not allowed");
        // A line without a separator extends the last key of its own section, even if other
        // sections came between; with no such key there is nothing to extend and parsing fails.
        auto last = lastKey.find(section);
        if (last == lastKey.end()) return base::fail("could not parse line: " + std::string(line));
        std::string& value = f.sections_[section][last->second];
        value += '\n';
        value += base::trim(cutComment(line));
    }
    return f;
}

base::Result<IniFile> IniFile::Load(const std::string& path) {
    // A folder opens as a stream on some systems and reads as nothing: it is not a settings file.
    std::error_code ec;
    if (std::filesystem::is_directory(os::toPath(path), ec)) return base::fail("read " + path + ": is a directory");
    std::ifstream in(os::toPath(path), std::ios::binary);
    if (!in) return base::fail("open " + path + ": " + std::strerror(errno));
    std::string text;
    char buf[16384];
    for (;;) {
        // Cleared before each read, so that an old error is not reported as the cause of this one.
        errno = 0;
        in.read(buf, sizeof buf);
        // Appended before the checks: the last, short read sets both eof and fail, yet its bytes
        // belong to the text.
        text.append(buf, size_t(in.gcount()));
        if (in.bad() || (in.fail() && !in.eof()))
            return base::fail("read " + path + ": " + (errno ? std::strerror(errno) : "input/output error"));
        if (in.eof()) break;
    }
    return Parse(text);
}

// The pointer looks into the map and holds only while the IniFile lives and its entry stays.
const std::string* IniFile::raw(std::string_view section, std::string_view key) const {
    auto s = sections_.find(base::toLower(section));
    if (s == sections_.end()) return nullptr;
    auto k = s->second.find(base::toLower(key));
    return k == s->second.end() ? nullptr : &k->second;
}

base::Result<std::string> IniFile::Get(std::string_view section, std::string_view key) const {
    const std::string* v = raw(section, key);
    if (!v) return base::fail("option " + std::string(key) + " not found in section " + std::string(section));
    std::string value = *v;
    for (int n = 0;; ++n) {
        auto ref = findRef(value);
        if (!ref) return value;
        if (n + 1 >= kMaxReplacements)
            return base::fail("possible cycle while unfolding variables: max depth of " +
                              std::to_string(kMaxReplacements) + " reached");
        // The section asked for wins over the default one, so a section can override a shared
        // value.
        const std::string* r = raw(section, ref->name);
        if (!r) r = raw(kDefault, ref->name);
        if (!r || r->empty()) return base::fail("option " + ref->name + " not found or empty");
        // The search restarts on the new text, so nested references unfold too: with dir=/a and
        // sub=%(dir)s/b, the value "%(sub)s/c" becomes "%(dir)s/b/c", then "/a/b/c".
        value.replace(ref->pos, ref->len, *r);
    }
}

std::string IniFile::String(std::string_view section, std::string_view key) const {
    auto v = Get(section, key);
    return v ? *v : std::string();
}

}  // namespace config
