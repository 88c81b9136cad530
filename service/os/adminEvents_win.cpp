#include <windows.h>

#include <mutex>

#include "adminEventMessages.h"  // made by the message compiler from os/adminEvents.mc
#include "os/adminEvents.h"
#include "os/winText.h"

namespace os {

namespace {

std::mutex mu;
std::wstring source;  // under mu

}  // namespace

void setEventSource(std::string_view name) {
    std::lock_guard lk(mu);
    source = win::widen(std::string(name));
}

void reportEvent(EventKind kind, std::string_view text) {
    WORD type = EVENTLOG_INFORMATION_TYPE;
    DWORD id = HALDEN_EVENT_INFO;
    if (kind == EventKind::error) {
        type = EVENTLOG_ERROR_TYPE;
        id = HALDEN_EVENT_ERROR;
    } else if (kind == EventKind::warning) {
        type = EVENTLOG_WARNING_TYPE;
        id = HALDEN_EVENT_WARNING;
    }
    std::lock_guard lk(mu);
    if (source.empty()) return;
    // Events are rare: a handle per event keeps nothing open for the life of the service.
    HANDLE h = RegisterEventSourceW(nullptr, source.c_str());
    if (!h) return;
    std::wstring w = win::widen(std::string(text));
    LPCWSTR strings[] = {w.c_str()};
    ReportEventW(h, type, 0, id, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(h);
}

}  // namespace os
