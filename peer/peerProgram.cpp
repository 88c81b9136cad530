/*
 * Ties discovery and the content server to one shared peer table and runs each on its own thread.
 * Start opens UDP, then TCP, and creates the threads only when both succeeded, so an error leaves
 * no thread behind.
 */
#include "peer/peerProgram.h"

#include "base/log.h"
#include "net/peerProtocol.h"
#include "os/power.h"

namespace peer {

PeerProgram::PeerProgram(Options opt) : opt_(std::move(opt)), table_(opt_.port, opt_.forget) {}

PeerProgram::~PeerProgram() { Stop(); }

base::Result<> PeerProgram::Start() {
    DiscoveryOptions d;
    d.port = opt_.port;
    d.hosts = opt_.hosts;
    d.announce = opt_.announce;
    d.forget = opt_.forget;
    d.group = std::string(net::peer::kDiscoveryGroup);
    d.onBattery = os::onBattery;
    discovery_ = std::make_unique<Discovery>(d, table_);
    auto udp = discovery_->Open();
    if (!udp) return std::unexpected(udp.error());
    udpPort_ = *udp;

    ContentOptions c;
    c.store = opt_.store;
    c.maxServed = net::peer::kMaxServed;
    c.onBattery = os::onBattery;
    // These callbacks use discovery_ from the server, so it must outlive server_; the member order
    // ensures that, as members are destroyed in reverse.
    c.self = [this] { return discovery_->Self(); };
    c.settled = [this] { return discovery_->Settled(Clock::now()); };
    c.secret = opt_.secret;
    server_ = std::make_unique<ContentServer>(c, table_);
    auto tcp = server_->Bind("0.0.0.0", opt_.port);
    if (!tcp) return std::unexpected(tcp.error());
    tcpPort_ = *tcp;

    discoveryTask_ = std::thread([this] { discovery_->Run(); });
    serverTask_ = std::thread([this] { server_->Run(); });
    base::log::println("halden-peer serving", opt_.store, "on port", tcpPort_);
    return {};
}

void PeerProgram::Stop() {
    // Both are told to stop before either is joined. The null checks cover a Start that failed
    // early or never ran.
    if (discovery_) discovery_->Stop();
    if (server_) server_->Stop();
    Wait();
}

void PeerProgram::Wait() {
    if (discoveryTask_.joinable()) discoveryTask_.join();
    if (serverTask_.joinable()) serverTask_.join();
}

}  // namespace peer
