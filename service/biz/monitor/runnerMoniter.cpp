/*
 * One thread waits on a ticker and on stopC_ together. A tick does nothing while isCheck is off;
 * otherwise it looks for the process, writes the finding to the agent status and sends it as a
 * bool on crushedC. A send that fails ends the loop, as Stop does.
 */
#include "biz/monitor/runnerMoniter.h"

#include "base/select.h"
#include "base/ticker.h"
#include "biz/status.h"
#include "os/processes.h"

namespace monitor {

RunnerMoniter::RunnerMoniter(RunnerOptions opt) : opt_(opt) {}

RunnerMoniter::~RunnerMoniter() { Stop(); }

void RunnerMoniter::Init(base::Chan<bool> crushedC) {
    // Cleared before the thread exists, so ticks stay idle until StartMoniter; a StartMoniter
    // called before Init is undone here.
    isCheck.store(false);
    task_ = std::thread([this, crushedC] { moniterRun(crushedC); });
}

base::Result<int> RunnerMoniter::checkExe() {
    auto r = os::processRunning(kAnswerTool);
    if (!r) return std::unexpected(r.error());
    return *r ? kFound : 0;
}

void RunnerMoniter::moniterRun(base::Chan<bool> crushedC) {
    base::Ticker ticker(opt_.period);
    bool stop = false;
    base::Select sel;
    sel.recv(ticker.C(), [&](auto) {
           if (!isCheck.load()) return;
           auto r = checkExe();
           if (!r) status::agent().answerTool.set(r.error().text);
           else status::agent().answerTool.set(std::string(*r == kFound ? "running" : "not running"));
           // An unreadable process list counts as a missing answer tool.
           if (!crushedC.send(r && *r == kFound)) stop = true;
       })
        .recv(stopC_, [&](int) { stop = true; });
    while (!stop && sel.wait()) {
    }
}

void RunnerMoniter::Stop() {
    stopC_.close();
    if (task_.joinable()) task_.join();
}

}  // namespace monitor
