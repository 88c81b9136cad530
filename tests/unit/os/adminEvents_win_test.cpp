// The event log: the program's message table shows each event's text, and a reported event reads
// back with its kind and text. Wine keeps no events (its ReportEventW prints the text on wine's
// debug channel, ReadEventLogW finds nothing): there the reading back is skipped, and
// tests/integration/wine_events.sh looks at the calls the service makes instead.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/adminEvents.h"
#include "os/winText.h"

namespace {

// The event IDs are what administrators filter on: error 1, warning 2, information 3, with the
// severity in the top bits as the message compiler writes them.
struct Kind {
    os::EventKind kind;
    WORD type;
    DWORD id;
} const kKinds[] = {
    {os::EventKind::error, EVENTLOG_ERROR_TYPE, 0xC0000001},
    {os::EventKind::warning, EVENTLOG_WARNING_TYPE, 0x80000002},
    {os::EventKind::info, EVENTLOG_INFORMATION_TYPE, 0x40000003},
};

const std::string kText = "长时间没有检测到进程并且是上课状态，这种情况，逻辑上判定为下课\n1001--2002--3--math";

// What Event Viewer does with an event: the message of its ID from the source's message file,
// with the event's strings put in.
std::string formatted(HMODULE module, DWORD id, const std::wstring& text) {
    DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(text.c_str())};
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                             module, id, 0, reinterpret_cast<wchar_t*>(&buf), 0, reinterpret_cast<va_list*>(args));
    if (n == 0) return "<FormatMessage failed: " + os::win::errorText(GetLastError()) + ">";
    std::wstring w(buf, n);
    LocalFree(buf);
    return os::win::narrow(w);
}

bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

}  // namespace

TEST(EventMessages, TheProgramsMessageTableShowsTheTextOfEachKind) {
    HMODULE program = LoadLibraryExW(os::win::widen(HALDEN_SERVICE_BIN).c_str(), nullptr,
                                     LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(program, nullptr) << os::win::errorText(GetLastError());
    for (const Kind& k : kKinds) {
        // The message compiler ends the message with a line break, written as CR LF.
        EXPECT_EQ(formatted(program, k.id, os::win::widen(kText)), kText + "\r\n") << std::hex << k.id;
    }
    // No message beyond them: an event ID the program does not report has no text.
    EXPECT_EQ(formatted(program, 0xC0000004, L"x").rfind("<FormatMessage failed", 0), 0u);
    FreeLibrary(program);
}

TEST(EventLog, AReportedEventReadsBackWithItsKindAndText) {
    const std::wstring source = L"HaldenEventTest" + std::to_wstring(GetCurrentProcessId());
    os::setEventSource(os::win::narrow(source));
    for (const Kind& k : kKinds) os::reportEvent(k.kind, kText);
    os::setEventSource("");

    // A source that is not registered writes to the Application log.
    HANDLE log = OpenEventLogW(nullptr, L"Application");
    ASSERT_NE(log, nullptr) << os::win::errorText(GetLastError());
    std::vector<const Kind*> found;
    std::vector<BYTE> buf(64 * 1024);
    for (bool more = true; more && found.size() < std::size(kKinds);) {
        DWORD read = 0, need = 0;
        if (!ReadEventLogW(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0, buf.data(), DWORD(buf.size()),
                           &read, &need)) {
            if (GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
                buf.resize(need);
                continue;
            }
            break;
        }
        for (DWORD at = 0; at < read;) {
            auto* rec = reinterpret_cast<const EVENTLOGRECORD*>(buf.data() + at);
            at += rec->Length;
            const auto* name = reinterpret_cast<const wchar_t*>(rec + 1);
            if (source != name) continue;
            const auto* text = reinterpret_cast<const wchar_t*>(reinterpret_cast<const BYTE*>(rec) + rec->StringOffset);
            EXPECT_EQ(rec->NumStrings, 1);
            EXPECT_EQ(os::win::narrow(text), kText);
            for (const Kind& k : kKinds)
                if (rec->EventID == k.id && rec->EventType == k.type) found.push_back(&k);
        }
    }
    CloseEventLog(log);
    if (found.empty() && underWine()) GTEST_SKIP() << "wine keeps no events";
    EXPECT_EQ(found.size(), std::size(kKinds));
}
