#pragma once
// halden-peer at work: the discovery task and the LAN server, from Start until Stop.
#include <memory>
#include <thread>

#include "base/error.h"
#include "peer/contentServer.h"
#include "peer/discovery.h"
#include "peer/options.h"
#include "peer/peerTable.h"

namespace peer {

class PeerProgram {
public:
    explicit PeerProgram(Options opt);
    ~PeerProgram();
    // Opens both ports and starts serving; an error when either cannot be opened.
    base::Result<> Start();
    // Ends both tasks and waits for them.
    void Stop();
    // Waits until both tasks have ended.
    void Wait();
    int TcpPort() const { return tcpPort_; }
    int UdpPort() const { return udpPort_; }

private:
    Options opt_;
    PeerTable table_;
    std::unique_ptr<Discovery> discovery_;
    std::unique_ptr<ContentServer> server_;
    std::thread discoveryTask_, serverTask_;
    int tcpPort_ = 0, udpPort_ = 0;
};

}  // namespace peer
