/*
 * Reads text values from registry keys under HKEY_LOCAL_MACHINE. Open asks for query rights only
 * and puts the handle in a shared Impl, whose destructor closes it. String then queries that
 * handle, growing its buffer until the value fits, and returns the text narrowed.
 */
#include <windows.h>

#include <vector>

#include "os/registry.h"
#include "os/winText.h"

namespace os {

struct RegKey::Impl {
    HKEY key = nullptr;
    ~Impl() {
        if (key) RegCloseKey(key);
    }
};

base::Result<RegKey> RegKey::Open(std::string_view path, RegView view) {
    REGSAM sam = KEY_QUERY_VALUE;
    if (view == RegView::Bit32) sam |= KEY_WOW64_32KEY;
    if (view == RegView::Bit64) sam |= KEY_WOW64_64KEY;
    auto impl = std::make_shared<Impl>();
    LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, win::widen(std::string(path)).c_str(), 0, sam, &impl->key);
    if (rc != ERROR_SUCCESS) {
        // The destructor must find null here, since a failed open leaves nothing to close.
        impl->key = nullptr;
        return base::fail("open registry key HKEY_LOCAL_MACHINE\\" + std::string(path) + ": " +
                          win::errorText(DWORD(rc)));
    }
    return RegKey(std::move(impl));
}

std::optional<std::string> RegKey::String(std::string_view name) const {
    std::wstring wname = win::widen(std::string(name));
    std::vector<BYTE> buf(256);
    DWORD type = 0;
    for (;;) {
        DWORD size = DWORD(buf.size());
        LSTATUS rc = RegQueryValueExW(impl_->key, wname.c_str(), nullptr, &type, buf.data(), &size);
        if (rc == ERROR_MORE_DATA) {  // the value may grow between two calls: ask again
            // size now holds the bytes needed: for a 300-byte value the 256-byte buffer grows to
            // 302.
            buf.resize(size_t(size) + 2);
            continue;
        }
        if (rc != ERROR_SUCCESS) return std::nullopt;
        // REG_EXPAND_SZ text is returned with its variables unexpanded.
        if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
        // The stored bytes need not end with a terminator; the text ends at the first NUL if any.
        size_t units = size / sizeof(wchar_t);
        const auto* w = reinterpret_cast<const wchar_t*>(buf.data());
        size_t len = 0;
        while (len < units && w[len] != L'\0') ++len;
        return win::narrow(std::wstring(w, len));
    }
}

}  // namespace os
