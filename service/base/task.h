#pragma once
// Threads started on outside demand (a connection, a scan order, a report, a relay). Starting one
// can fail when the process is out of threads or address space; that must cost the one piece of
// work, never the process.
#include <functional>
#include <string_view>

namespace base::task {

// Starts fn on a detached thread. When the thread cannot start, fn is dropped, a line naming kind
// and the reason is logged (at most once a minute per kind) and the result is false.
bool startDetached(std::string_view kind, std::function<void()> fn);

// Logs a failed thread start of kind, at most once a minute per kind; for callers that start
// std::thread themselves and catch the failure.
void logStartFailure(std::string_view kind, std::string_view reason);

// For tests: while set, every startDetached fails as if the system had no thread left.
void failStartsForTest(bool fail);

}  // namespace base::task
