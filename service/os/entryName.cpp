#include "os/entryName.h"

#include <array>
#include <cctype>
#include <string>

namespace os {

namespace {

bool isDeviceName(std::string_view name) {
    // Windows looks at what comes before the first dot, without the blanks that end it.
    std::string_view stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    std::string upper;
    for (char c : stem) upper.push_back(char(std::toupper(static_cast<unsigned char>(c))));
    static constexpr std::array<std::string_view, 6> kFixed = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    for (auto d : kFixed)
        if (upper == d) return true;
    if (upper.size() < 4 || (!upper.starts_with("COM") && !upper.starts_with("LPT"))) return false;
    std::string_view digit = std::string_view(upper).substr(3);
    if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
    // The superscript digits one to three, in UTF-8.
    return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

}  // namespace

bool isPlainName(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    if (name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) return false;
    if (name.back() == '.' || name.back() == ' ') return false;
    return !isDeviceName(name);
}

}  // namespace os
