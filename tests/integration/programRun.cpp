/*
 * Starts a program with posix_spawn and gathers its exit code and output, optionally from a
 * private copy of the binary in a temporary folder. The child's output goes to two files, so a
 * test can reread the whole text while the child still runs. Process owns the child until wait()
 * reaps it, and its destructor kills and reaps a child nobody waited for. That destructor also
 * removes the files, so wait() first copies their text into Finished.
 */
#include "programRun.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testing_support {

namespace fs = std::filesystem;

ProgramFolder::ProgramFolder(const std::string& binary) {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("halden-test-" + std::to_string(rd()) + std::to_string(::getpid()));
    fs::create_directories(dir_);
    name_ = fs::path(binary).filename().string();
    fs::copy_file(binary, dir_ / name_);
}

ProgramFolder::~ProgramFolder() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

Process::Process(const fs::path& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env) {
    static int seq = 0;
    // The pid separates test processes running at once and the counter separates children of one
    // test, as in halden-proc-812-3.out.
    auto base = fs::temp_directory_path() / ("halden-proc-" + std::to_string(::getpid()) + "-" + std::to_string(++seq));
    outFile_ = base.string() + ".out";
    errFile_ = base.string() + ".err";

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

    std::vector<std::string> words{program.string()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of words, so words must not change before the spawn.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
        std::string s(*e);
        // An inherited variable that env also sets is dropped, so the child sees one value: with
        // ASAN_OPTIONS in env, the inherited ASAN_OPTIONS=... is left out.
        if (!env.count(s.substr(0, s.find('=')))) envs.push_back(s);
    }
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);

    int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("spawn " + program.string() + " failed");
}

Process::~Process() {
    // After wait() pid_ is -1, which kill would take as every process it may signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove(outFile_, ec);
    fs::remove(errFile_, ec);
}

bool Process::waitForErr(const std::function<bool(const std::string&)>& cond, int timeoutMs) {
    return eventually([&] { return cond(readFile(errFile_)); }, timeoutMs);
}

bool Process::waitForOut(const std::function<bool(const std::string&)>& cond, int timeoutMs) {
    return eventually([&] { return cond(readFile(outFile_)); }, timeoutMs);
}

void Process::signal(int sig) { ::kill(pid_, sig); }

Finished Process::wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    Finished f;
    f.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    f.out = readFile(outFile_);
    f.err = readFile(errFile_);
    return f;
}

Finished run(const fs::path& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env) {
    Process p(program, args, env);
    return p.wait();
}

bool eventually(const std::function<bool()>& cond, int timeoutMs) {
    // The condition is tested before the clock, so even a timeout of 0 gives it one try.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace testing_support
