// The settings file reader: text to sections and lookups, references included, then the records
// filled as at start.
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/iniFile.h"
#include "fuzzSupport.h"

namespace {

// Section and key names as the text spells them, so lookups reach what the input defined.
std::set<std::pair<std::string, std::string>> namesIn(std::string_view text) {
    std::set<std::pair<std::string, std::string>> out;
    std::string section = "default";
    while (!text.empty() && out.size() < 64) {
        size_t nl = text.find('\n');
        std::string_view line = base::trim(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            section = std::string(base::trim(line.substr(1, line.size() - 2)));
            continue;
        }
        size_t sep = line.find_first_of("=:");
        if (sep != std::string_view::npos && sep > 0) out.emplace(section, base::trim(line.substr(0, sep)));
    }
    return out;
}

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The service log of millions of inputs is of no use.
    if (std::FILE* f = std::fopen("/dev/null", "w")) base::log::setOutput(f);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto ini = config::IniFile::Parse(text);
    if (!ini) {
        FUZZ_CHECK(!ini.error().text.empty());
        return 0;
    }
    for (const auto& [section, key] : namesIn(text)) {
        auto v = ini->Get(section, key);
        if (v) FUZZ_CHECK(ini->String(section, key) == *v);
        else FUZZ_CHECK(ini->String(section, key).empty());
        // Names are case-insensitive.
        auto up = ini->Get(upper(section), upper(key));
        FUZZ_CHECK(up.has_value() == v.has_value());
        if (v) FUZZ_CHECK(*up == *v);
    }
    std::string role = config::Apply(*ini);
    FUZZ_CHECK(role == config::kStudent || role == config::kTeacher);
    return 0;
}
