#pragma once
// Runs a built program in a temporary program folder and captures what it writes.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/files.h"

namespace testing_support {

// A fresh folder holding a copy of the program, removed at the end of the test.
class ProgramFolder {
public:
    explicit ProgramFolder(const std::string& binary);
    ~ProgramFolder();
    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path program() const { return dir_ / name_; }

private:
    std::filesystem::path dir_;
    std::string name_;
};

struct Finished {
    int exitCode = -1;  // -1 when ended by a signal
    std::string out, err;
};

class Process {
public:
    Process(const std::filesystem::path& program, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env = {});
    ~Process();
    // Waits until the standard error text satisfies cond (or the process ends); false on timeout.
    bool waitForErr(const std::function<bool(const std::string&)>& cond, int timeoutMs = 20000);
    // The same for the standard output text.
    bool waitForOut(const std::function<bool(const std::string&)>& cond, int timeoutMs = 20000);
    void signal(int sig);
    Finished wait();

private:
    pid_t pid_ = -1;
    std::filesystem::path outFile_, errFile_;
};

// Runs to the end.
Finished run(const std::filesystem::path& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env = {});

// Waits until cond holds, checking again each few milliseconds; false on timeout.
bool eventually(const std::function<bool()>& cond, int timeoutMs = 20000);

}  // namespace testing_support
