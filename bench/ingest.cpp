// Ingest speed: client "log" datagrams during a class, one in every kCheckedEvery an update order
// whose sender the listener looks up, through the listener (socket, copy file, parse, batch, sender
// check), against a bare receive loop on a socket of the same kind with the same datagrams.
// Both runs send in windows of kWindow datagrams closed by a marker datagram and wait until the
// marker has come through, so no datagram is dropped and both sides see the same load.
// Then the status record's share: what the listener does per datagram for the agent's status,
// timed on its own, against the listener's time per datagram in the same run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "base/log.h"
#include "biz/monitor/monitorRecv.h"
#include "biz/status.h"
#include "config/config.h"
#include "os/paths.h"
#include "os/udp.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWindow = 200;
constexpr int kRounds = 3;
constexpr int kCheckedEvery = 100;
const std::string kMarker = R"({"cmd":"initLive","data":{"args":"marker"}})";
const std::string kOrder = R"({"cmd":"updateSoftware","data":{"args":"--bench"}})";

std::string logDatagram(int i) {
    return R"({"cmd":"log","data":{"level":"INFO","info":"student 17 answered question )" + std::to_string(i) +
           R"( with choice B after 12.4 s; camera ok, microphone ok, network ok"}})";
}

// Sends total datagrams in windows; waitMarker blocks until the receiving side saw the marker.
template <class WaitMarker>
double drive(int port, int total, WaitMarker waitMarker) {
    auto s = os::UdpSocket::Connect("127.0.0.1", port);
    if (!s) {
        std::fprintf(stderr, "connect: %s\n", s.error().text.c_str());
        std::exit(1);
    }
    std::vector<std::string> payloads;
    for (int i = 0; i < kWindow; ++i) payloads.push_back(i % kCheckedEvery == kCheckedEvery - 1 ? kOrder : logDatagram(i));
    auto start = Clock::now();
    for (int sent = 0; sent < total; sent += kWindow) {
        for (auto& p : payloads) (void)(*s)->Send(p);
        (void)(*s)->Send(kMarker);
        waitMarker();
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double bareLoop(int total) {
    auto l = os::UdpSocket::Listen("127.0.0.1", 0);
    if (!l) std::exit(1);
    auto sock = std::move(*l);
    std::atomic<int> markers{0};
    std::thread rx([&] {
        std::string buf(monitor::kDatagramMax, '\0');
        for (;;) {
            auto n = sock->Recv(buf.data(), buf.size());
            if (!n || *n == 0) return;
            if (std::string_view(buf.data(), *n) == kMarker) markers.fetch_add(1);
        }
    });
    int seen = 0;
    double secs = drive(sock->LocalPort(), total, [&] {
        ++seen;
        while (markers.load() < seen) std::this_thread::yield();
    });
    sock->Shutdown();
    rx.join();
    return secs;
}

// Update orders that passed the sender check, over every listener run.
int ordersTaken = 0;

double listener(int total, const std::filesystem::path& dir) {
    base::Chan<base::Ticker::Clock::time_point> ticks(1);  // no upload during the run
    monitor::UdpMonitor mon({.folder = dir.string(), .ticks = &ticks});
    (void)mon.Init(0);
    mon.Start();
    double secs = drive(mon.BoundPort(), total, [&] {
        while (auto c = mon.MasterOrder.recv()) {
            if (c->Cmd != "updateSoftware") break;
            ++ordersTaken;
        }
    });
    mon.Stop();
    return secs;
}

// Seconds for n datagrams' worth of the status record's work on the listener's path: the time of
// the last datagram, its count, and the entries waiting for the batch.
double statusWork(int n) {
    auto& a = status::agent();
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        a.datagramSeen();
        a.datagram(true);
        a.logBatchPending.store(i, std::memory_order_relaxed);
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    int total = argc > 1 ? std::atoi(argv[1]) : 100'000;
    total -= total % kWindow;
    auto dir = std::filesystem::temp_directory_path() / "halden-bench-ingest";
    std::filesystem::create_directories(dir);
    std::FILE* quiet = std::fopen((dir / "service.log").string().c_str(), "w");
    base::log::setOutput(quiet);
    config::SysConf.ListenAddress = "127.0.0.1";
    // This program sends the update orders: they pass the check, so each one is looked up whole.
    auto self = os::executablePath();
    if (self) config::SysConf.TrustedSenderFolders = {os::fromPath(os::toPath(*self).parent_path())};
    entity::LoginCmdEntity l;
    l.MaxClassId = "1001", l.ClassId = "2002", l.LessonNum = "3", l.Subject = "math";
    entity::ClassCtx.FromLoginCmdEntity(l);

    // Warm both paths once, then measure in turns and keep each side's best run: the scheduler of a
    // small machine makes single runs of either side vary by a third.
    bareLoop(kWindow * 5);
    listener(kWindow * 5, dir);
    double bare = 1e9, full = 1e9;
    for (int round = 0; round < kRounds; ++round) {
        bare = std::min(bare, bareLoop(total));
        full = std::min(full, listener(total, dir));
    }
    double counters = 1e9;
    for (int round = 0; round < kRounds; ++round) counters = std::min(counters, statusWork(total));
    base::log::setOutput(nullptr);

    double ratio = bare / full;
    std::printf("ingest: %d datagrams during a class, one in %d an update order with its sender checked, best of %d runs each\n",
                total, kCheckedEvery, kRounds);
    // Every order must have been looked up and passed, or the ratio measured something else.
    const int ordersSent = (kWindow * 5 + kRounds * total) / kCheckedEvery;
    std::printf("  bare receive loop             %8.3f s  %9.0f datagrams/s\n", bare, total / bare);
    std::printf("  listener (copy, parse, check) %8.3f s  %9.0f datagrams/s\n", full, total / full);
    std::printf("  ratio %.2f (goal >= 0.50): %s\n", ratio, ratio >= 0.5 ? "met" : "NOT MET");
    double share = counters / full * 100;
    std::printf("  status counters        %8.1f ns per datagram, %.2f %% of the listener's time (goal < 2 %%): %s\n",
                counters / total * 1e9, share, share < 2 ? "met" : "NOT MET");
    std::printf("  update orders that passed the sender check: %d of %d\n", ordersTaken, ordersSent);
    std::filesystem::remove_all(dir);
    return ratio >= 0.5 && share < 2 && ordersTaken == ordersSent ? 0 : 1;
}
