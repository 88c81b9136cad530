#pragma once
// Read-only access to string values under HKEY_LOCAL_MACHINE in a chosen registry view.
// Windows reads the live registry; elsewhere a text file in the format of a registry editor
// export stands in for it (registry.reg in the program folder, or the file HALDEN_REGISTRY names).
// That file is read once per process; a missing file has no keys. It is laid out like an export of
// a 64-bit Windows system: the Bit32 view reads SOFTWARE\X at SOFTWARE\WOW6432Node\X, while the
// Default and Bit64 views read keys where they are written (the Linux program is native, so its
// own view is the non-redirected one). Key and value names match in any case, as on Windows.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace os {

enum class RegView {
    Default,  // the view of the calling program
    Bit32,    // the view of 32-bit programs (SOFTWARE\WOW6432Node\... in an export of a 64-bit system)
    Bit64,
};

class RegKey {
public:
    // Opens HKEY_LOCAL_MACHINE\path (backslash-separated, e.g. "SOFTWARE\\Zarvo\\warden") with the
    // right to query values only. Fails when the key does not exist or cannot be opened.
    static base::Result<RegKey> Open(std::string_view path, RegView view);

    // A plain or expandable string value, as stored (not expanded), in UTF-8. nullopt when the value
    // is missing or of another type. An empty name reads the key's default value.
    std::optional<std::string> String(std::string_view name) const;

    struct Impl;

private:
    explicit RegKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<const Impl> impl_;
};

}  // namespace os
