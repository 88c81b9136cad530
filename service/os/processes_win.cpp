/*
 * Walks a snapshot of the process list and stops at the first image name that equals the wanted
 * one.
 */
#include <windows.h>
#include <tlhelp32.h>

#include "os/processes.h"
#include "os/winText.h"

namespace os {

base::Result<bool> processRunning(std::string_view name) {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return base::fail("process snapshot: " + win::errorText(GetLastError()));
    PROCESSENTRY32W e{};
    // Process32FirstW fails unless the structure's size is filled in first.
    e.dwSize = sizeof e;
    if (!Process32FirstW(snap, &e)) {
        DWORD err = GetLastError();
        CloseHandle(snap);
        return base::fail("first process: " + win::errorText(err));
    }
    bool found = false;
    do {
        static_assert(sizeof(wchar_t) == sizeof(char16_t));
        // The comparison is by bytes, so Chess.exe does not match chess.exe.
        if (parseUint16(reinterpret_cast<const char16_t*>(e.szExeFile), MAX_PATH) == name) {
            found = true;
            break;
        }
    } while (Process32NextW(snap, &e));
    CloseHandle(snap);
    return found;
}

}  // namespace os
