#include "os/launch.h"

namespace os {

std::string quoteArg(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
    std::string out = "\"";
    size_t slashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        // Backslashes count only in front of a quote: there each one is doubled and the quote
        // itself escaped.
        out.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
        slashes = 0;
        out.push_back(c);
    }
    // The closing quote must not be escaped by the argument's own trailing backslashes.
    out.append(slashes * 2, '\\');
    out.push_back('"');
    return out;
}

std::string commandLineOf(const std::string& program, const std::vector<std::string>& args) {
    // The program word follows other rules (no escapes; quotes only group), and a path holds no
    // quote, so plain quotes around it are always right.
    std::string out = "\"" + program + "\"";
    for (const auto& a : args) {
        out.push_back(' ');
        out += quoteArg(a);
    }
    return out;
}

}  // namespace os
