/*
 * Keeps the peer table in step with the room from one receive loop. Run calls tick once a period
 * to expire peers and send announcements, and onDatagram for what arrives; both pass due probes to
 * a worker pool, whose results go back into the table. Open must succeed before Run, because tick
 * and the default send path use socket_. The loop's own state (own_, introductionsLeft_,
 * nextProbeScan_) has no lock, while self_ and probing_ are shared between threads under their own
 * mutexes.
 */
#include "peer/discovery.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "os/httpClient.h"

namespace peer {

namespace {

// An introduction names at most this many peers: it stays one datagram of a few kilobytes.
constexpr size_t kMaxIntroduced = 200;
// Room for a full introduction: a dotted IPv4 address with quotes and comma takes at most 18
// bytes, so 200 of them take 3600.
constexpr size_t kMaxDatagram = 8192;
// A peer known for long gets an introduction again after this many announce periods, in case
// the first was lost.
constexpr int kIntroduceEvery = 6;

}  // namespace

std::optional<Message> parseMessage(std::string_view datagram) {
    // With exceptions off, malformed text gives a discarded value, which is not an object and so
    // is refused below.
    auto j = nlohmann::json::parse(datagram, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    auto mark = j.find("halden-peer");
    auto port = j.find("port");
    if (mark == j.end() || !mark->is_number_integer() || *mark != 1) return std::nullopt;
    if (port == j.end() || !port->is_number_integer()) return std::nullopt;
    // The range is checked before narrowing to int; an unsigned value too big for int64_t, such as
    // 18446744073709551615, reads as -1 and is refused.
    const int64_t p = port->get<int64_t>();
    if (p < 1 || p > 65535) return std::nullopt;
    Message m;
    m.port = int(p);
    auto peers = j.find("peers");
    if (peers != j.end()) {
        if (!peers->is_array()) return std::nullopt;
        m.introduction = true;
        for (const auto& a : *peers) {
            if (m.peers.size() >= kMaxIntroduced) break;
            // An unusable entry is skipped without losing the rest of the datagram.
            if (a.is_string() && lanAddress(a.get_ref<const std::string&>())) m.peers.push_back(a.get<std::string>());
        }
    }
    return m;
}

std::string announcement(int port, const std::vector<std::string>* peers) {
    nlohmann::ordered_json j;
    j["halden-peer"] = 1;
    j["port"] = port;
    if (peers) j["peers"] = *peers;
    return j.dump();
}

bool probeOverHttp(const std::string& addr, int port, std::chrono::milliseconds limit) {
    os::HttpRequest q;
    q.method = "HEAD";
    q.url = base::cat("http://", addr, ":", port, "/");
    q.closeConnection = true;
    // A redirect is itself an answer, so following it would only test some other server.
    q.followRedirects = false;
    q.limits.connect = limit;
    q.limits.stall = limit;
    // A server that answers a byte at a time must not hold a probe either.
    q.limits.total = 2 * limit;
    auto r = os::httpSend(q);
    return r && r->status > 0;
}

Discovery::Discovery(DiscoveryOptions opt, PeerTable& table) : opt_(std::move(opt)), table_(table) {
    if (opt_.servePort == 0) opt_.servePort = opt_.port;
    if (!opt_.probe) opt_.probe = probeOverHttp;
    // Zero would leave startProbes no room, and no address could ever be confirmed.
    if (opt_.maxProbing == 0) opt_.maxProbing = 1;
    probes_ = std::make_unique<base::WorkerPool>(
        "peer probe", base::WorkerPoolOptions{.maxWorkers = opt_.maxProbing, .maxQueued = opt_.maxProbing, .idle = std::chrono::seconds(30)});
}

// Probe jobs use this object's fields, so the pool is shut down while they still exist.
Discovery::~Discovery() { probes_->Shutdown(); }

base::Result<int> Discovery::Open() {
    auto s = os::LanSocket::Open(opt_.port, opt_.group);
    if (!s) return std::unexpected(s.error());
    socket_ = std::move(*s);
    own_ = os::lanAddresses();
    updateSelf();
    opened_ = Clock::now();
    isOpen_ = true;
    return socket_->LocalPort();
}

bool Discovery::Settled(Clock::time_point now) const {
    // Before Open only a known peer can settle it. With the default period, an empty table gives
    // false 9999 ms after Open and true at 10000.
    return (isOpen_ && now - opened_ >= opt_.announce) || !table_.Peers().empty();
}

void Discovery::startProbes(Clock::time_point now) {
    size_t room;
    {
        std::lock_guard lk(probeM_);
        // The min keeps the unsigned subtraction from wrapping. With maxProbing 4 and 3 running,
        // one more address is requested.
        room = opt_.maxProbing - std::min(probing_, opt_.maxProbing);
        if (room == 0) return;
    }
    for (const auto& p : table_.ProbesDue(now, room)) {
        {
            std::lock_guard lk(probeM_);
            // Counted before Submit, since a quick job could otherwise decrement probing_ before
            // it was raised.
            ++probing_;
        }
        const bool handed = probes_->Submit([this, p] {
            const bool answered = opt_.probe(p.addr, p.port, opt_.probeLimit);
            // The table gets the result before the count drops, so when waitProbes returns,
            // finished probes are already recorded. The table is called without probeM_ held.
            table_.Probed(p.addr, answered, Clock::now());
            std::lock_guard lk(probeM_);
            --probing_;
            probeDone_.notify_all();
        });
        if (!handed) {
            // A job the pool refuses is recorded as unanswered and its count given back; otherwise
            // waitProbes would wait forever.
            table_.Probed(p.addr, false, now);
            std::lock_guard lk(probeM_);
            --probing_;
            probeDone_.notify_all();
        }
    }
}

void Discovery::waitProbes() {
    std::unique_lock lk(probeM_);
    probeDone_.wait(lk, [&] { return probing_ == 0; });
}

void Discovery::sendTo(std::string_view data, const std::string& addr, int port) {
    if (opt_.sendTo)
        opt_.sendTo(data, addr, port);
    else
        (void)socket_->SendTo(data, addr, port);
}

bool Discovery::silent() const { return opt_.onBattery && opt_.onBattery(); }

void Discovery::Stop() { stop_ = true; }

std::string Discovery::Self() const {
    std::lock_guard lk(selfM_);
    return self_;
}

bool Discovery::ownAddress(const std::string& addr) const {
    return std::any_of(own_.begin(), own_.end(), [&](const os::LanAddress& a) { return a.addr == addr; });
}

void Discovery::updateSelf() {
    // The peers must agree on one name for each PC: the address this PC reaches them from, which
    // is the one they hear it by.
    std::string self;
    // Sources are tried in order until one gives an address: the first peer, the configured hosts
    // other than this PC, then the first usable address of its own.
    auto peers = table_.Peers();
    if (!peers.empty()) self = os::sourceAddressFor(peers.front().addr);
    for (size_t i = 0; self.empty() && i < opt_.hosts.size(); ++i)
        if (!ownAddress(opt_.hosts[i])) self = os::sourceAddressFor(opt_.hosts[i]);
    for (size_t i = 0; self.empty() && i < own_.size(); ++i)
        if (lanAddress(own_[i].addr)) self = own_[i].addr;
    if (!lanAddress(self)) self.clear();
    // The lookups run before the lock is taken, so Self waits only for the string copy.
    std::lock_guard lk(selfM_);
    self_ = self;
}

void Discovery::tick(Clock::time_point now) {
    table_.Expire(now);
    table_.NewPeriod();
    introductionsLeft_ = kIntroductionsPerPeriod;
    // Refreshed each period because interfaces come and go; Join, updateSelf and the own-address
    // checks below all rely on the new list.
    own_ = os::lanAddresses();
    socket_->Join(own_);
    updateSelf();
    startProbes(now);
    // Expiry and probing come before this return, so a silent PC still keeps its table current.
    if (silent()) return;
    const std::string hello = announcement(opt_.servePort);
    for (const auto& a : own_) {
        if (!lanAddress(a.addr)) continue;
        (void)socket_->SendGroup(hello, a.addr, opt_.port);
        if (!a.broadcast.empty()) sendTo(hello, a.broadcast, opt_.port);
    }
    std::vector<std::string> sent;
    // One greeting per address and period: a configured host that is also in the table gets one
    // datagram, not two.
    auto send = [&](const std::string& addr, int port) {
        if (ownAddress(addr) || std::find(sent.begin(), sent.end(), addr) != sent.end()) return;
        sent.push_back(addr);
        sendTo(hello, addr, port);
    };
    for (const auto& h : opt_.hosts) send(h, opt_.port);
    for (const auto& p : table_.Known()) send(p.addr, opt_.port);
    for (const auto& c : table_.Candidates()) send(c.addr, opt_.port);
}

void Discovery::onDatagram(std::string_view data, const std::string& from, Clock::time_point now) {
    // Group and broadcast sends can come back to this PC, which must not become its own peer.
    if (!lanAddress(from) || ownAddress(from)) return;
    auto m = parseMessage(data);
    if (!m) return;
    // The port a datagram gives is not taken: every PC of the room serves on the configured one.
    const bool added = table_.Heard(from, now);
    if (m->introduction) {
        std::vector<std::string> named;
        // The sender was already recorded by Heard above.
        for (const auto& a : m->peers)
            if (a != from && !ownAddress(a)) named.push_back(a);
        table_.Introduced(named, now);
    }
    // A new address is probed at once; other traffic triggers a scan at most every 100 ms, so a
    // burst of datagrams does not rescan the table each time.
    if (added || now >= nextProbeScan_) {
        nextProbeScan_ = now + std::chrono::milliseconds(100);
        startProbes(now);
    }
    // Comes after the table updates: on battery, or with the period's budget spent, the PC still
    // learns from what it hears.
    if (silent() || introductionsLeft_ <= 0) return;
    // A newcomer is answered at once, so that it need not wait a period to be known; a peer known
    // for long, once in a while.
    if (!table_.IntroductionDue(from, now, opt_.announce * kIntroduceEvery)) return;
    --introductionsLeft_;
    std::vector<std::string> others;
    for (const auto& p : table_.Peers())
        if (p.addr != from && others.size() < kMaxIntroduced) others.push_back(p.addr);
    // Goes to the configured port, not to the one the message named.
    sendTo(announcement(opt_.servePort, &others), from, opt_.port);
}

void Discovery::Run() {
    std::vector<char> buf(kMaxDatagram);
    auto next = Clock::now();
    while (!stop_) {
        auto now = Clock::now();
        if (now >= next) {
            tick(now);
            // Counted from this tick's start, so a delayed loop does not send a burst of missed
            // announcements.
            next = now + opt_.announce;
        }
        // Short waits, so that Stop is seen soon.
        auto wait = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(next - now), std::chrono::milliseconds(200));
        // With 5 s left it waits 200 ms, with 50 ms left 50 ms. Less than a millisecond truncates
        // to 0, and the floor of 1 keeps the loop from spinning.
        auto d = socket_->Recv(buf.data(), buf.size(), std::max(wait, std::chrono::milliseconds(1)));
        if (d) {
            onDatagram(std::string_view(buf.data(), d->size), d->from, Clock::now());
        } else if (auto t = Clock::now(); t >= nextProbeScan_) {
            nextProbeScan_ = t + std::chrono::milliseconds(100);
            startProbes(t);
        }
    }
    probes_->Shutdown();
}

}  // namespace peer
