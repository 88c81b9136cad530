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

// What the installer passed: the role ("student", "teacher" or empty) and the business server
// (empty to keep the sample's).
struct SeedValues {
    std::string role;
    std::string domain;
};

// Refuses what cannot go into the file as one value: a role other than "student" or "teacher", or a
// line break or other control character in either value.
base::Result<> checkSeedValues(const SeedValues& v);

enum class SeedOutcome { Created, Kept };

// Creates target from the sample with the given values when target does not exist yet; leaves an
// existing target untouched. The new file is written beside the target and renamed into place, so
// a failed run leaves no half-written settings.
base::Result<SeedOutcome> seedSettings(const std::string& samplePath, const std::string& targetPath,
                                       const SeedValues& v);

}  // namespace setup
