#include "biz/monitor/monitorRecv.h"

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/select.h"
#include "base/timeFormat.h"
#include "biz/status.h"
#include "config/config.h"
#include "net/httpClient.h"
#include "os/memory.h"
#include "os/paths.h"
#include "os/udp.h"
#include "os/udpOwner.h"

namespace monitor {

namespace log = base::log;
using entity::ClassCtx;
using nlohmann::json;

namespace {
constexpr const char* kWebInfo = "webInfo.log";
constexpr const char* kLocalLogError = "saveLocalLog error:";

std::string nowEntryStamp() { return base::entryStamp(std::chrono::system_clock::now()); }
}  // namespace

UdpMonitor::UdpMonitor(MonitorOptions opt) : opt_(std::move(opt)), senders_(opt_.refusalLogGap) {}

UdpMonitor::~UdpMonitor() { Stop(); }

base::Result<> UdpMonitor::Init(int64_t p) {
    port = p;
    startUpload();
    std::string folder = opt_.folder.empty() ? config::Storage.RunPath : opt_.folder;
    std::string path = folder + os::kSep + kWebInfo;
    std::error_code ec;
    std::filesystem::remove(os::toPath(path), ec);
    auto f = os::openTruncate(path);
    if (!f) log::fatal(f.error().text);
    localf = *f;
    return {};
}

void UdpMonitor::startUpload() {
    if (!timer) timer = std::make_unique<base::Ticker>(opt_.uploadPeriod);
}

bool UdpMonitor::Start() {
    parseTask_ = std::thread([this] { logPorc(); });
    recvTask_ = std::thread([this] { recv(); });
    return true;
}

int UdpMonitor::BoundPort() {
    if (boundPort_ == 0) {
        if (auto p = bound_.recv()) boundPort_ = *p;
    }
    return boundPort_;
}

void UdpMonitor::Stop() {
    if (stopping_.exchange(true)) return;
    {
        std::lock_guard lk(sockMu_);
        if (sock_) sock_->Shutdown();
    }
    recvC.close();
    luC.close();
    MasterOrder.close();
    bound_.close();
    stopC_.close();
    if (timer) timer->stop();
    if (recvTask_.joinable()) recvTask_.join();
    if (parseTask_.joinable()) parseTask_.join();
    if (localf) {
        std::fclose(localf);
        localf = nullptr;
    }
}

// ---- reading task

void UdpMonitor::recv() {
    const std::string& host = config::SysConf.ListenAddress;
    std::unique_ptr<os::UdpSocket> s;
    while (!stopping_) {
        auto l = os::UdpSocket::Listen(host, int(port));
        if (l) {
            s = std::move(*l);
            break;
        }
        log::println(l.error().resolve ? "ResolveUDPAddr error:" : "ListenUDP error:", l.error().text);
        // Opening again at once would spin: a port held by another program stays held for a while.
        base::Ticker pause(opt_.listenRetry);
        base::Select sel;
        sel.recv(pause.C(), [](auto) {}).recv(stopC_, [](int) {});
        if (!sel.wait()) return;
    }
    if (!s) return;
    {
        std::lock_guard lk(sockMu_);
        if (stopping_) return;
        sock_ = std::move(s);
    }
    bound_.trySend(sock_->LocalPort());

    std::vector<char> buf(kDatagramMax);
    os::UdpSource from;
    while (!stopping_) {
        auto got = sock_->TryRecv(buf.data(), buf.size(), &from);
        if (!got) {
            // Nothing waits: the copy file is made current before the task sleeps, so a burst
            // costs one write and an idle service has every line on disk.
            errno = 0;
            if (std::fflush(localf) != 0) localLogFailed();
            else if (localPending_) localFailing_ = false;  // lines reached the file again
            localPending_ = false;
            got = sock_->Recv(buf.data(), buf.size(), &from);
        }
        auto& n = *got;
        if (stopping_) break;
        status::agent().datagramSeen();
        if (!n || *n == 0) {
            status::agent().datagram(false);
            log::println("udpCnn.ReadFromUDP, error:", n ? base::Error("empty datagram") : n.error());
            continue;
        }
        const int64_t at = os::ownerClock();
        saveLocalLog(buf.data(), *n);
        if (!recvC.send(Datagram{std::string(buf.data(), *n), from, at})) break;
    }
}

void UdpMonitor::saveLocalLog(const char* data, size_t n) {
    std::string line = base::recordStamp(std::chrono::system_clock::now());
    line += " \t ";
    line.append(data, n);
    line += '\n';
    errno = 0;
    if (std::fwrite(line.data(), 1, line.size(), localf) != line.size() || std::ferror(localf)) localLogFailed();
    else localPending_ = true;
}

// A copy file that stops taking lines (a full disk, a size limit) is said once in the service log,
// and again only after lines have reached it in between; the datagrams themselves go on as usual.
// The stream drops what it could not write, so only a flush that wrote something counts as a
// recovery.
void UdpMonitor::localLogFailed() {
    int err = errno;
    std::clearerr(localf);
    localPending_ = false;
    if (localFailing_) return;
    localFailing_ = true;
    log::println(kLocalLogError, std::strerror(err));
}

// ---- parse task

void UdpMonitor::logPorc() {
    base::Select sel;
    sel.recv(opt_.ticks ? *opt_.ticks : timer->C(), [this](auto) { uploadBatch(); })
        .recv(luC, [this](logger l) { addEntry(std::move(l)); })
        .recv(recvC, [this](Datagram d) { parseData(d); });
    while (sel.wait()) {
    }
}

void UdpMonitor::uploadBatch() {
    if (logs.empty()) return;
    // Taken, not cleared: a cleared vector keeps its storage, megabytes after a busy class. A
    // failed batch is dropped; postLogs has logged why.
    std::vector<logger> batch = takeBatch();
    auto r = postLogs(batch);
    auto& a = status::agent();
    a.logBatchEntries.store(batch.size());
    if (r) a.logBatch.set(200);
    else a.logBatch.set(r.error().text);
    batch = {};
    // A busy class's batch is tens of megabytes in small pieces; without this the process keeps
    // them resident until the next batch as large, for as long as it runs.
    os::releaseFreeMemory();
}

void UdpMonitor::addEntry(logger l) {
    logs.push_back(std::move(l));
    status::agent().logBatchPending.store(int64_t(logs.size()), std::memory_order_relaxed);
}

std::vector<logger> UdpMonitor::takeBatch() {
    status::agent().logBatchPending.store(0, std::memory_order_relaxed);
    return std::exchange(logs, {});
}

void UdpMonitor::parseData(const Datagram& d) {
    if (auto cmd = parseDatagram(d)) handOver(std::move(*cmd));
}

std::optional<entity::CmdEntity> UdpMonitor::parseDatagram(const Datagram& d) {
    try {
        return parseStep(d);
    } catch (const entity::DecodeFault& e) {
        std::string text = std::string("parseData pance:") + e.what();
        status::agent().datagram(false);
        // This task is the one that empties luC, so it adds to the batch directly.
        addEntry(logger{nowEntryStamp(), "warning", ClassCtx.GetContextString(), text});
        log::line(text);
        return std::nullopt;
    }
}

std::optional<entity::CmdEntity> UdpMonitor::parseStep(const Datagram& d) {
    json doc;
    try {
        doc = json::parse(d.bytes);
    } catch (const json::exception& e) {
        log::println("udp parseData error:", e.what());
        status::agent().datagram(false);
        return std::nullopt;
    }
    if (!doc.is_object() && !doc.is_null()) {
        log::println("udp parseData error:", "cannot decode a JSON " + std::string(doc.type_name()) + " as an object");
        status::agent().datagram(false);
        return std::nullopt;
    }
    auto cmdIt = doc.is_object() ? doc.find("cmd") : doc.end();
    if (!doc.is_object() || cmdIt == doc.end() || !cmdIt->is_string()) {
        log::line("udp parseData, data is not define json");
        status::agent().datagram(false);
        return std::nullopt;
    }
    const std::string cmd = cmdIt->get<std::string>();
    auto dataIt = doc.find("data");
    const json* data = dataIt == doc.end() || dataIt->is_null() ? nullptr : &*dataIt;

    // The class state is read once: a logout in between cannot give an in-class entry an empty context.
    if (entity::ClassState state = cmd == "log" ? ClassCtx.Snapshot() : entity::ClassState{}; state.IsOnClass) {
        entity::LogEntity le;
        if (auto r = le.FromInterface(data); !r) {
            log::line(r.error().text);
            status::agent().datagram(false);
            return std::nullopt;
        }
        status::agent().datagram(true);
        addEntry(logger{base::clientEntryStamp(std::chrono::system_clock::now()), base::toLower(le.Level),
                        entity::ContextString(state), le.Info});
        return std::nullopt;
    }

    std::shared_ptr<entity::CmdEntiyInterface> rec;
    if (cmd == "login" || cmd == "logout")
        rec = std::make_shared<entity::LoginCmdEntity>();
    else if (cmd == "updateSoftware")
        rec = std::make_shared<entity::UpdaterCmdEntity>();
    else if (cmd == "sciSnapshot")
        rec = std::make_shared<entity::SciSnapshotCmdEntity>();
    else if (cmd == "initLive")
        rec = std::make_shared<entity::InitLiveCmdEntity>();
    else {
        // Not a command of this service (or a log line out of class), but a readable datagram.
        status::agent().datagram(true);
        return std::nullopt;
    }

    if (auto r = rec->FromInterface(data); !r) {
        status::agent().datagram(false);
        PostWarning(ClassCtx.GetContextString(), r.error().text, true);
        log::line(r.error().text);
        return std::nullopt;
    }
    status::agent().datagram(true);
    // Only these are looked into: log lines and the other commands cost nothing more.
    if (senders_.checked(cmd) && !senders_.allow(cmd, d.from, d.arrivedAt)) return std::nullopt;
    return entity::CmdEntity{cmd, std::move(rec)};
}

// Waits until the business manager takes the command. Entries that other tasks queue meanwhile
// keep joining the batch: the business manager itself may be waiting for room in luC.
void UdpMonitor::handOver(entity::CmdEntity cmd) {
    bool taken = false;
    while (!taken) {
        base::Select sel;
        sel.send(MasterOrder, cmd, [&] { taken = true; }).recv(luC, [this](logger l) { addEntry(std::move(l)); });
        if (!sel.wait()) return;
    }
}

// ---- entries and upload

void UdpMonitor::PostInfo(const std::string& context, const std::string& info, bool f) {
    postLog("info", context, info, f);
}
void UdpMonitor::PostWarning(const std::string& context, const std::string& info, bool f) {
    postLog("warning", context, info, f);
}
void UdpMonitor::PostError(const std::string& context, const std::string& info, bool f) {
    postLog("error", context, info, f);
}

void UdpMonitor::postLog(const char* level, const std::string& context, const std::string& info, bool f) {
    logger l{nowEntryStamp(), level, context, info};
    if (f) {
        (void)postLogs({l});
        return;
    }
    luC.send(std::move(l));
}

base::Result<> UdpMonitor::postLogs(const std::vector<logger>& ls) {
    std::string body;
    try {
        // One entry at a time: a batch of a busy class holds tens of thousands of entries, and a
        // document of them all would double the memory the batch takes at its peak.
        body = "[";
        for (const auto& l : ls) {
            if (body.size() > 1) body += ',';
            body += nlohmann::ordered_json{{"time", l.Time}, {"level", l.Level}, {"context", l.Context}, {"info", l.Info}}
                        .dump();
        }
        body += ']';
    } catch (const nlohmann::json::exception& e) {
        log::println("encode json error :", e.what());
        return base::fail(e.what());
    }
    net::Headers head{{"Connection", "Keep-Alive"}};
    log::line("发送收集的客户端监控信息");
    auto r = net::PostJson(config::ServerConf.Domain + kLogPath, body, head);
    if (!r) {
        log::println("发送客户端监控信息异常 :", r.error());
        return std::unexpected(r.error());
    }
    return {};
}

}  // namespace monitor
