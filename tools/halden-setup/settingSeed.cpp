#include "settingSeed.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "base/strings.h"
#include "config/iniFile.h"
#include "os/fileAccess.h"
#include "os/paths.h"

namespace setup {

namespace {

struct Line {
    std::string_view text;  // without its line end
    std::string_view end;   // "\n", "\r\n" or empty for a last line without one
};

std::vector<Line> splitLines(std::string_view text) {
    std::vector<Line> lines;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        if (nl == std::string_view::npos) {
            lines.push_back({text, {}});
            break;
        }
        size_t len = nl > 0 && text[nl - 1] == '\r' ? nl - 1 : nl;
        lines.push_back({text.substr(0, len), text.substr(len, nl + 1 - len)});
        text.remove_prefix(nl + 1);
    }
    return lines;
}

enum class Kind { Blank, Comment, Section, Key, Other };

Kind kindOf(std::string_view raw, std::string* name) {
    std::string_view line = base::trim(raw);
    if (line.empty()) return Kind::Blank;
    if (line[0] == '#' || line[0] == ';') return Kind::Comment;
    if (line.size() >= 3 && base::iequals(line.substr(0, 3), "rem")) return Kind::Comment;
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
        *name = base::toLower(base::trim(line.substr(1, line.size() - 2)));
        return Kind::Section;
    }
    size_t sep = line.find_first_of("=:");
    if (sep != std::string_view::npos && sep > 0) {
        *name = base::toLower(base::trim(line.substr(0, sep)));
        return Kind::Key;
    }
    return Kind::Other;
}

}  // namespace

std::string setIniValue(std::string_view text, std::string_view section, std::string_view key,
                        std::string_view value) {
    const std::vector<Line> lines = splitLines(text);
    const std::string wantSection = base::toLower(section);
    const std::string wantKey = base::toLower(key);
    const std::string_view eol = !lines.empty() && lines[0].end == "\r\n" ? "\r\n" : "\n";
    const std::string newLine = base::cat(key, " = ", value);

    std::string out;
    bool inSection = false, sectionSeen = false, done = false, skipping = false;
    size_t insertAt = std::string::npos;  // where a missing key goes: after the section's last key line
    for (const Line& l : lines) {
        std::string name;
        Kind kind = kindOf(l.text, &name);
        if (skipping) {
            if (kind == Kind::Other) continue;  // a continuation of the replaced value
            skipping = false;
        }
        if (kind == Kind::Section) {
            if (inSection && !done && insertAt == std::string::npos) insertAt = out.size();
            inSection = name == wantSection;
            sectionSeen = sectionSeen || inSection;
        }
        if (inSection && !done && kind == Kind::Key && name == wantKey) {
            out += newLine;
            out += l.end.empty() ? eol : l.end;
            done = skipping = true;
            continue;
        }
        out += l.text;
        out += l.end;
        if (inSection && !done && (kind == Kind::Key || kind == Kind::Section)) insertAt = out.size();
    }
    if (done) return out;
    if (!out.empty() && out.back() != '\n') {
        if (insertAt == out.size()) insertAt += eol.size();  // after the last line, now ended
        out += eol;
    }
    if (sectionSeen) {
        if (insertAt > out.size()) insertAt = out.size();  // the section runs to the end
        out.insert(insertAt, base::cat(newLine, eol));
        return out;
    }
    return base::cat(out, "[", section, "]", eol, newLine, eol);
}

base::Result<> checkSeedValues(const SeedValues& v) {
    if (!v.role.empty() && v.role != "student" && v.role != "teacher")
        return base::fail("ROLE must be student or teacher, not " + base::quote(v.role));
    for (auto [name, value] : {std::pair{"ROLE", &v.role}, std::pair{"DOMAIN", &v.domain}})
        for (unsigned char c : *value)
            if (c < 0x20 || c == 0x7f)
                return base::fail(base::cat(name, " must be one line without control characters"));
    return {};
}

namespace {

base::Result<std::string> readText(const std::string& path) {
    std::ifstream in(os::toPath(path), std::ios::binary);
    if (!in) return base::fail("open " + path + ": " + std::strerror(errno));
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return base::fail("read " + path + ": " + std::strerror(errno));
    return ss.str();
}

// The text of a site's file, when the service would load it; the message is the one the service
// itself gives for a file it cannot load.
base::Result<std::string> loadSiteFile(const std::string& siteFile) {
    auto fail = [&](const std::string& why) {
        return base::fail("SETTINGS: Could not open " + base::quote(siteFile) + " for reading: " + why);
    };
    if (auto ini = config::IniFile::Load(siteFile); !ini) return fail(ini.error().text);
    auto text = readText(siteFile);
    if (!text) return fail(text.error().text);
    return text;
}

}  // namespace

base::Result<> checkSiteFile(const std::string& siteFile, const std::string& targetPath) {
    std::error_code ec;
    if (siteFile.empty() || std::filesystem::exists(os::toPath(targetPath), ec)) return {};
    if (auto text = loadSiteFile(siteFile); !text) return std::unexpected(text.error());
    return {};
}

base::Result<SeedOutcome> seedSettings(const std::string& samplePath, const std::string& targetPath,
                                       const SeedValues& v) {
    if (auto r = checkSeedValues(v); !r) return std::unexpected(r.error());
    std::error_code ec;
    const auto target = os::toPath(targetPath);
    if (std::filesystem::exists(target, ec)) {
        // A file placed by hand before this installer took care of it may still be open to all.
        if (auto r = os::restrictToAdmins(targetPath); !r) return std::unexpected(r.error());
        return SeedOutcome::Kept;
    }

    auto base = v.siteFile.empty() ? readText(samplePath) : loadSiteFile(v.siteFile);
    if (!base) return std::unexpected(base.error());
    std::string text = std::move(*base);
    if (!v.role.empty()) text = setIniValue(text, "system", "clientType", v.role);
    if (!v.domain.empty()) text = setIniValue(text, "Server", "domain", v.domain);

    // Closed to other users from its creation, before the secrets go in: a handle opened on a
    // file that is restricted only afterwards keeps its access.
    if (auto r = os::replaceForAdmins(targetPath, text); !r) return std::unexpected(r.error());
    return SeedOutcome::Created;
}

}  // namespace setup
