#pragma once
// The installer's part in setting.ini: a station's first settings are the sample's, with the role
// and the business server given on the msiexec command line. A file that is already there belongs
// to the site and is left alone.
#include <string>
#include <string_view>

#include "base/error.h"

namespace setup {

// Sets key in section of an INI text to value, by the reader's rules: section and key names match
// without regard to case, "key = value" and "key: value" are both key lines, and the lines after a
// key line that are not key lines continue its value (they go with the old value). A missing key
// is added at the end of its section, a missing section at the end of the text. Other lines, the
// comments among them, stay as they are.
std::string setIniValue(std::string_view text, std::string_view section, std::string_view key,
                        std::string_view value);

// What the installer passed: the role ("student", "teacher" or empty), the business server (empty
// to keep the sample's) and a site's own settings file to start from instead of the sample (empty
// for none).
struct SeedValues {
    std::string role;
    std::string domain;
    std::string siteFile{};
};

// Refuses what cannot go into the file as one value: a role other than "student" or "teacher", or a
// line break or other control character in either value.
base::Result<> checkSeedValues(const SeedValues& v);

enum class SeedOutcome { Created, Kept };

// Whether a site's settings file would be taken for target: when target exists nothing is taken
// and nothing needs checking; otherwise the file must load with the service's own settings reader,
// and the error carries the reader's message.
base::Result<> checkSiteFile(const std::string& siteFile, const std::string& targetPath);

// Creates target when it does not exist yet, from the site's file when one is given (it must load
// as checkSiteFile says), else from the sample, with the given role and business server on top;
// leaves an existing target's content untouched. Either way the file is left to the system and
// the administrators alone: a new one from its creation (os::replaceForAdmins, which also writes
// it beside the target and renames it into place, so a failed run leaves no half-written
// settings), a kept one by os::restrictToAdmins.
base::Result<SeedOutcome> seedSettings(const std::string& samplePath, const std::string& targetPath,
                                       const SeedValues& v);

}  // namespace setup
