#pragma once
// The process logger. Every line: local "YYYY/MM/DD HH:MM:SS", a blank, the message, written whole
// with one write. Lines go to standard error until the daily file is opened.
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/strings.h"

namespace base::log {

void line(std::string_view message);

// Several lines, each stamped as line() does, written together with one write.
void lines(std::initializer_list<std::string_view> messages);

// Written once to standard error, with the system's error text, when the daily file stops taking
// lines; the lines it refuses go to standard error too.
inline constexpr const char* kFileError = "write log file error:";

// Items joined by one blank: texts as they are, numbers in decimal, errors as their text.
template <class... Args>
void println(const Args&... args) { line(join(args...)); }

// Sends every later line to f (the daily file); nullptr returns to standard error.
void setOutput(std::FILE* f);

// A fatal start-up failure: the line goes to the current destination and the process ends with 1.
[[noreturn]] void fatal(std::string_view message);

// Called by fatal with the message after the line is written (the service path reports it to the
// administrators too); nullptr for none.
void onFatal(void (*hook)(std::string_view message));

// The few diagnostic lines that go to standard output instead of the log.
void out(std::string_view text);

}  // namespace base::log
