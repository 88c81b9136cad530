// The registry file reader: an export's bytes to keys and values, then every key looked up through
// each view as a key is opened, and its values by name in any case.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "fuzzSupport.h"
#include "os/regFile.h"

namespace rf = os::regfile;

namespace {

constexpr os::RegView kViews[] = {os::RegView::Default, os::RegView::Bit32, os::RegView::Bit64};

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    rf::Contents c = rf::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
    int last = 0;
    for (const auto& s : c.skipped) {
        FUZZ_CHECK(s.line >= 1 && s.line >= last);
        FUZZ_CHECK(!s.reason.empty());
        last = s.line;
    }
    for (const auto& [path, key] : c.keys) {
        // Paths are stored in lower case, and the parents of every key are present.
        FUZZ_CHECK(base::toLower(path) == path);
        for (size_t p = path.find('\\'); p != std::string::npos; p = path.find('\\', p + 1))
            if (p > 0) FUZZ_CHECK(c.keys.contains(path.substr(0, p)));
        for (const auto& [name, value] : key.values) {
            FUZZ_CHECK(base::toLower(name) == name);
            if (!value.text) FUZZ_CHECK(value.data.empty());
            FUZZ_CHECK(value.data.find('\0') == std::string::npos);
        }
        for (auto view : kViews) {
            // What opening the key by its path as written, in any case, reaches.
            std::string where = rf::ViewPath(upper(path), view);
            FUZZ_CHECK(base::toLower(where) == where);
            FUZZ_CHECK(rf::ViewPath(path, view) == where);
            auto it = c.keys.find(where);
            if (view != os::RegView::Bit32) FUZZ_CHECK(it != c.keys.end());
            if (it == c.keys.end()) continue;
            for (const auto& [name, value] : it->second.values) {
                auto v = it->second.values.find(base::toLower(upper(name)));
                FUZZ_CHECK(v != it->second.values.end() && v->second.data == value.data);
            }
        }
    }
    return 0;
}
