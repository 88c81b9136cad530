/*
 * Walks the words from left to right, taking off each option with its value, and returns either
 * the filled Options or the first error. The default path stands until a -config replaces it, and
 * the last one given wins.
 */
#include "config/options.h"

#include "base/strings.h"

namespace config {

namespace {
constexpr std::string_view kConfigHelp = "set storage config file.";
}

std::variant<Options, OptionsError> ParseOptions(std::span<const std::string> args, std::string defaultConfig) {
    Options o{std::move(defaultConfig), {}};
    size_t i = 0;
    for (; i < args.size(); ++i) {
        std::string_view a = args[i];
        // A lone "-" or an empty word is no option and ends the parsing.
        if (a.size() < 2 || a[0] != '-') break;
        std::string_view name = a.substr(1);
        if (name[0] == '-') {
            name.remove_prefix(1);
            if (name.empty()) {  // "--" ends the options
                ++i;
                break;
            }
        }
        if (name.empty() || name[0] == '-' || name[0] == '=') return OptionsError{"bad flag syntax: " + std::string(a)};
        std::string_view value;
        bool hasValue = false;
        // Only the first "=" splits, so a path may contain others; "-config=" gives an empty path,
        // not an error.
        if (auto eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }
        if (name != "config") return OptionsError{"flag provided but not defined: -" + std::string(name)};
        if (!hasValue) {
            if (i + 1 >= args.size()) return OptionsError{"flag needs an argument: -" + std::string(name)};
            // The next word is taken as it is, even when it begins with a hyphen.
            value = args[++i];
        }
        o.config = std::string(value);
    }
    // Here i stands on the first word not consumed, already past a "--".
    o.rest.assign(args.begin() + std::ptrdiff_t(i), args.end());
    return o;
}

std::string Usage(const std::string& program, const std::string& defaultConfig) {
    return base::cat("Usage of ", program, ":\n  -config string\n    \t", kConfigHelp, " (default ",
                     base::quote(defaultConfig), ")\n");
}

}  // namespace config
