#pragma once
// Starting other programs: the updater's launch program (not waited for) and the receiver's
// address script (waited for). Arguments reach the started program exactly as given; no shell
// ever sees them.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace os {

// Starts program with args (the program path itself becomes the first word). The new process has
// no standard input or output and inherits the environment and the current folder; nobody waits
// for it or looks at its exit.
base::Result<> startDetached(const std::string& program, const std::vector<std::string>& args);

// Starts program with args and waits for its end; the value is its exit code.
base::Result<int> runAndWait(const std::string& program, const std::vector<std::string>& args);

// The ending of the scripts that ship for runScript: cmd hands a ".vbs" to the script host.
#ifdef _WIN32
inline constexpr const char* kScriptSuffix = ".vbs";
#else
inline constexpr const char* kScriptSuffix = ".sh";
#endif

// Runs a script with the system's command interpreter ("cmd" "/c" on Windows, /bin/sh elsewhere)
// and waits for its end; the value is its exit code.
base::Result<int> runScript(const std::string& path);

// One argument in the form that the standard Windows command-line parsing (CommandLineToArgvW
// and the C runtime) turns back into the same text: empty texts, blanks, quotes and trailing
// backslashes survive.
std::string quoteArg(std::string_view arg);

// The command line for program and args: the program path in quotes, then each argument quoted.
std::string commandLineOf(const std::string& program, const std::vector<std::string>& args);

}  // namespace os
