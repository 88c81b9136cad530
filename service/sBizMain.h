#pragma once
// BizMng owns every business service of the process for its role, carries out the classroom
// client's commands and runs the supervision loop.
#include <memory>
#include <string>
#include <thread>

#include "base/chan.h"
#include "base/error.h"
#include "biz/greenScreen/greenScreen.h"
#include "biz/monitor/monitorRecv.h"
#include "biz/monitor/runnerMoniter.h"
#include "biz/rcsManager/rcsManager.h"
#include "biz/networkCardSet/qomoNCSet.h"
#include "biz/updater/update.h"
#include "entity/commandEntity.h"

namespace os {
class UdpSocket;
}

struct BizOptions {
    monitor::MonitorOptions monitor;
    int64_t listenPort = monitor::kPort;
    int notifyPort = 999;  // the classroom client's notification port on 127.0.0.1
    std::string httpPort = "10101";  // the role's local HTTP service
    monitor::RunnerOptions runner;
    networkCardSet::QomoOptions qomo;
    updater::UpdaterOptions update;
};

class BizMng {
public:
    explicit BizMng(BizOptions opt = {});
    ~BizMng();

    // Builds the services of the role ("student" or anything else: teacher). Runs on every
    // command line, before the command word is looked at.
    base::Result<> Init(const std::string& btype);
    // Sets the services running; called once, in a task of its own.
    void Start();

    void command(const entity::CmdEntity& cmd);
    void notifyMainToReborn();
    void notifyQomoNetCheckError(int code);

    // Ends the supervision loop and the datagram tasks (tests only).
    void Stop();

    monitor::UdpMonitor monitor;
    networkCardSet::QomoNCSet qns;
    base::Chan<int> qomoCheckC;
    monitor::RunnerMoniter runmntor;
    base::Chan<bool> crushedC;
    rcsManager::RcsMng RcsMng;           // student role
    greenScreen::GreenScreen GreenScreen;  // teacher role
    updater::SysUpdater uper;

private:
    void run();
    void onCrushed(bool running);
    void onQomoCheck(int code);
    void classNotice(const entity::CmdEntity& cmd, bool start);

    BizOptions opt_;
    int errIndex = 1;
    int loopIndex = 1;
    std::string bType;
    std::unique_ptr<os::UdpSocket> udpSnd;
    std::thread loop_;
};
