#include <windows.h>

#include "os/launch.h"
#include "os/winText.h"

namespace os {

namespace {

struct Started {
    HANDLE process;
};

// Starts the program with the exact command line; no handles are inherited, so the child has no
// standard input or output of ours.
base::Result<Started> create(const std::string& program, std::wstring commandLine, DWORD flags) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    std::wstring app = win::widen(program);
    if (!CreateProcessW(app.c_str(), commandLine.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si,
                        &pi))
        return base::fail("start " + program + ": " + win::errorText(GetLastError()));
    CloseHandle(pi.hThread);
    return Started{pi.hProcess};
}

base::Result<int> waitFor(const std::string& program, HANDLE h) {
    DWORD code = 0;
    bool ok = WaitForSingleObject(h, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(h, &code);
    DWORD err = GetLastError();
    CloseHandle(h);
    if (!ok) return base::fail("wait " + program + ": " + win::errorText(err));
    return int(code);
}

}  // namespace

base::Result<> startDetached(const std::string& program, const std::vector<std::string>& args) {
    auto p = create(program, win::widen(commandLineOf(program, args)), DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP);
    if (!p) return std::unexpected(p.error());
    CloseHandle(p->process);
    return {};
}

base::Result<int> runAndWait(const std::string& program, const std::vector<std::string>& args) {
    auto p = create(program, win::widen(commandLineOf(program, args)), CREATE_NO_WINDOW);
    if (!p) return std::unexpected(p.error());
    return waitFor(program, p->process);
}

base::Result<int> runScript(const std::string& path) {
    wchar_t sys[MAX_PATH];
    UINT n = GetSystemDirectoryW(sys, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return base::fail("system folder: " + win::errorText(GetLastError()));
    std::string cmd = win::narrow(std::wstring(sys, n)) + "\\cmd.exe";
    // cmd /c removes the first and the last quote of what follows and runs the rest; the script
    // path therefore goes in two pairs of quotes, or a folder such as "Program Files (x86)"
    // would be cut at its first blank.
    std::string line = "\"" + cmd + "\" /c \"\"" + path + "\"\"";
    auto p = create(cmd, win::widen(line), CREATE_NO_WINDOW);
    if (!p) return std::unexpected(p.error());
    return waitFor(cmd, p->process);
}

}  // namespace os
