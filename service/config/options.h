#pragma once
// The command-line options: "-config path", "-config=path" (one or two hyphens). Parsing stops at
// the first word that is not an option; what follows is left for the command word.
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace config {

struct Options {
    std::string config;             // settings file
    std::vector<std::string> rest;  // the words after the options
};

// Parsing failed: the text to print before the usage.
struct OptionsError {
    std::string message;
};

std::variant<Options, OptionsError> ParseOptions(std::span<const std::string> args, std::string defaultConfig);

// The usage text printed to standard error when an option is not known.
std::string Usage(const std::string& program, const std::string& defaultConfig);

}  // namespace config
