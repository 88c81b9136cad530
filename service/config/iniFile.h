#pragma once
// Reader of the settings file format: sections, key lines with "=" or ":", end-of-line comments,
// continuation lines, the "default" section and %(name)s references.
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace config {

class IniFile {
public:
    static base::Result<IniFile> Parse(std::string_view text);
    static base::Result<IniFile> Load(const std::string& path);

    // The value with its references replaced; an error when the section or key is missing, a
    // reference names a missing or empty key, or the replacements do not come to an end.
    base::Result<std::string> Get(std::string_view section, std::string_view key) const;
    // Get, with an empty text for every failure.
    std::string String(std::string_view section, std::string_view key) const;

private:
    using Section = std::map<std::string, std::string>;
    const std::string* raw(std::string_view section, std::string_view key) const;

    std::map<std::string, Section> sections_;
};

}  // namespace config
