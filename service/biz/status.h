#pragma once
// What the agent's tasks have been doing, for the operators' GET /status: counters and the last
// outcome of each periodic job. The tasks write here at the points where they already log or
// decide; the status route only reads (atomics and short locks), so it never waits on a task.
// Nothing written here may hold a secret: callers pass names and error texts that carry no key,
// token or signed address.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace status {

using Clock = std::chrono::system_clock;

// Nanoseconds since 1970, 0 for never.
int64_t nowNs();
// "2026-12-15T09:05:03.042Z" (UTC), null for 0.
nlohmann::ordered_json rfc3339(int64_t ns);

// The last outcome of a job: when, and a status code or an error text.
class Outcome {
public:
    void set(int code);
    void set(std::string text);
    // {"<atName>": time, "<resultName>": code or text}
    void write(nlohmann::ordered_json& j, const char* atName, const char* resultName) const;

private:
    mutable std::mutex m_;
    int64_t at_ = 0;
    std::variant<std::monostate, int, std::string> result_;
};

// One file on its way; its counts move without a lock.
struct Transfer {
    std::string name;
    std::string folder;  // uploads: the category folder
    std::atomic<uint64_t> bytes{0};
    std::atomic<int64_t> total{-1};  // -1 while unknown
};

// The transfers running at the moment.
class Running {
public:
    using Handle = std::list<Transfer>::iterator;
    Handle begin(std::string name, int64_t total = -1, std::string folder = {});
    void end(Handle h);
    nlohmann::ordered_json list() const;

private:
    mutable std::mutex m_;
    std::list<Transfer> items_;
};

// Ends a transfer when it goes out of scope.
class RunningScope {
public:
    RunningScope(Running& r, std::string name, int64_t total = -1, std::string folder = {})
        : r_(r), h_(r.begin(std::move(name), total, std::move(folder))) {}
    ~RunningScope() { r_.end(h_); }
    RunningScope(const RunningScope&) = delete;
    RunningScope& operator=(const RunningScope&) = delete;
    Transfer& operator*() const { return *h_; }
    Transfer* operator->() const { return &*h_; }

private:
    Running& r_;
    Running::Handle h_;
};

struct Downloads {
    std::atomic<int64_t> queued{0};  // listed by the server, not yet taken by a worker
    std::atomic<uint64_t> done{0}, failed{0}, bytes{0};
    Running current;
};

struct UploadFolder {
    std::atomic<uint64_t> found{0}, stored{0}, failed{0}, bytes{0};
    Outcome lastError;
};

inline constexpr int kUploadFolders = 5;

struct Uploads {
    UploadFolder folders[kUploadFolders];
    Running current;
    // The counters of a category folder ("stuAudios"...) or of a category ("audios"...); null for
    // an unknown one.
    UploadFolder* of(const std::string& folderOrType);
};

// The process's one record; never destroyed, tasks write to it until the process ends.
struct Agent {
    std::atomic<int64_t> startedAt{0};
    std::mutex roleMu;
    std::string role, version;

    std::atomic<int64_t> classSince{0};

    std::atomic<uint64_t> datagramsTaken{0}, datagramsRefused{0};
    std::atomic<int64_t> datagramLastAt{0};

    Outcome logBatch;
    std::atomic<uint64_t> logBatchEntries{0};  // in the last batch sent
    std::atomic<int64_t> logBatchPending{0};   // waiting for the next batch

    Outcome answerTool, receiver, updater, tracking;
    Downloads downloads;
    Uploads uploads;
    std::atomic<uint64_t> relaysSent{0}, relaysFailed{0};

    // The classroom sharing of materials, while it is on: the peers known and refused, and where
    // the last materials came from. Its report takes only short locks.
    void setPeers(std::function<nlohmann::ordered_json()> report);
    nlohmann::ordered_json peers() const;

    // Marks the start of the business services in their role.
    void started(const std::string& role);
    // The build identification (the program sets it; the library does not hold it).
    void setVersion(const std::string& version);
    void datagram(bool taken) {
        (taken ? datagramsTaken : datagramsRefused).fetch_add(1, std::memory_order_relaxed);
    }
    void datagramSeen() { datagramLastAt.store(nowNs(), std::memory_order_relaxed); }

private:
    mutable std::mutex peersMu_;
    std::function<nlohmann::ordered_json()> peers_;
};

Agent& agent();

// The status document: the fields of both roles, and those of the running role.
nlohmann::ordered_json Document();

// The text of a request error without the address in front ("GET http://...: "), which may carry
// parameters that are not for an operator's screen.
std::string withoutAddress(const std::string& text, const std::string& method, const std::string& url);

}  // namespace status
