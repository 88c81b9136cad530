/*
 * Answers the account and process calls with fixed results, because the program they concern is a
 * separate service on Windows; only takeEnvironment does real work.
 */
#include <windows.h>

#include <cstdlib>

#include "os/userProcess.h"
#include "os/winText.h"

namespace os {

namespace {
constexpr const char* kOwnService = "on Windows the LAN program runs as a service of its own";
}

base::Result<int64_t> startAsUser(const std::string&, const std::string&, const std::vector<std::string>&,
                                  const std::vector<EnvVar>&) {
    return base::fail(kOwnService);
}

std::optional<std::string> takeEnvironment(const std::string& name) {
    const std::wstring w = win::widen(name);
    // With no buffer the call returns the size including the final null, so a variable set to
    // empty text gives 1 and only an unset one gives 0.
    DWORD n = GetEnvironmentVariableW(w.c_str(), nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring v(n, L'\0');
    n = GetEnvironmentVariableW(w.c_str(), v.data(), n);
    // The second call counts without the null, which this cuts off.
    v.resize(n);
    SetEnvironmentVariableW(w.c_str(), nullptr);
    // The C runtime keeps a copy of its own.
    _wputenv_s(w.c_str(), L"");
    std::string out = win::narrow(v);
    // Wipes the wide copy; the caller holds the remaining one.
    SecureZeroMemory(v.data(), v.size() * sizeof(wchar_t));
    return out;
}

bool userExists(const std::string&) { return false; }

base::Result<int> waitEnd(int64_t) { return base::fail(kOwnService); }

void askToEnd(int64_t) {}

// Success here means only that nothing was checked.
base::Result<> reachableBy(const std::string&, const std::string&) { return {}; }

bool readableBy(const std::string&, const std::string&) { return false; }

}  // namespace os
