#pragma once
// The time formats the service writes: local time, and UTC for documents that tools read.
#include <chrono>
#include <string>

namespace base {

using SysTime = std::chrono::system_clock::time_point;

// "2026/12/15 09:05:03": the log line stamp.
std::string logStamp(SysTime t);
// "2026 12-15 09:05:03.042": a line of the datagram copy file.
std::string recordStamp(SysTime t);
// "12-15 09:05:03.042": the time of a log entry made by the service.
std::string entryStamp(SysTime t);
// "3-5 09:05:03.042": the time of a log entry from a client line (month and day without zeros).
std::string clientEntryStamp(SysTime t);
// 1 to 366.
int dayOfYear(SysTime t);
// "2026-12-15T08:05:03.042Z": RFC 3339 in UTC, for documents that tools read.
std::string utcStamp(SysTime t);

}  // namespace base
