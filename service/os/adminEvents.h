#pragma once
// Events for the PC's administrators, where they look for a service's events: the Windows event
// log under the service's own source, the systemd journal with its priority on Linux. Always in
// addition to the log line that says the same, never instead of it.
#include <string>
#include <string_view>

namespace os {

enum class EventKind { error, warning, info };

// Names the source of the events (the service). Until a source is named nothing is reported, so
// the command-line paths, and the tests that run the business code, leave no events behind.
// An empty name stops the reports again.
void setEventSource(std::string_view name);

// Reports one event. Windows: the source's event log, with the message of the program's message
// table for the kind, which shows the text as it is. Linux: only when standard error is the
// journal's stream (systemd's JOURNAL_STREAM names it), each line of the text with its priority
// prefix ("<3>" error, "<4>" warning, "<6>" info). A report that fails is dropped: the log has
// the line already.
void reportEvent(EventKind kind, std::string_view text);

}  // namespace os
