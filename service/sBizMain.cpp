/*
 * Runs the classroom side of the service. Init creates the channels and starts one supervision
 * thread, and Start then sets the services running. That thread waits on three channels: client
 * commands, reports on whether the watched program runs, and receiver check codes. Commands open
 * and close a class in the shared ClassCtx, which the other two handlers use for their reports.
 * Stop closes the channels and joins the thread.
 */
#include "sBizMain.h"

#include "base/log.h"
#include "base/select.h"
#include "base/task.h"
#include "base/strings.h"
#include "biz/aliyunlog/aliyunUpload.h"
#include "biz/status.h"
#include "biz/storage/upload.h"
#include "config/config.h"
#include "config/regConfig.h"
#include "os/adminEvents.h"
#include "os/udp.h"

using base::cat;
using entity::ClassCtx;

namespace {

// Compared with loopIndex after it has doubled, so it is reached on the 32nd missing report in a
// row, not the 64th.
constexpr int kClassOverIndex = 64;

const char* receiverText(int code) {
    switch (code) {
        case 1: return "科盟接收器没有接入usb";
        case 2: return "科盟接收器没有打开开关";
        case 3: return "检测到科盟接收器，但是ip地址设置不对，将对ip地址进行修改";
        default: return nullptr;
    }
}

}  // namespace

// opt_ is declared after the services, and members are initialised in declaration order, so opt is
// moved from only after each service has read its part.
BizMng::BizMng(BizOptions opt)
    : monitor(opt.monitor), qns(opt.qomo), runmntor(opt.runner), uper(opt.update), opt_(std::move(opt)) {}

BizMng::~BizMng() { Stop(); }

base::Result<> BizMng::Init(const std::string& btype) {
    errIndex = 1;
    loopIndex = 1;
    // Both channels must exist before the supervision thread starts, since run registers them once
    // at its beginning.
    crushedC = base::Chan<bool>();
    qomoCheckC = base::Chan<int>();
    ClassCtx.SetOnClass(false);
    bType = btype;
    status::agent().started(btype);
    (void)monitor.Init(opt_.listenPort);
    loop_ = std::thread([this] { run(); });
    // If the socket cannot be opened udpSnd stays null, and the two notify methods then only write
    // to the log.
    if (auto s = os::UdpSocket::Connect("127.0.0.1", opt_.notifyPort)) udpSnd = std::move(*s);
    // The role's local HTTP service: the material cache, or the green-screen bridge.
    if (bType == config::kStudent)
        RcsMng.Init(opt_.httpPort);
    else
        GreenScreen.Init(opt_.httpPort);
    if (bType == "student") runmntor.Init(crushedC);
    return {};
}

void BizMng::Start() {
    monitor.Start();
    uper.StartUpdate(config::RegConfs.UpdatePath, config::RegConfs.Updatecycle);
    if (bType == config::kStudent) {
        // Done, and waited for, before the receiver check starts: its first WMI query loads the
        // WMI provider, and under wine a service manager call made during that load waited on
        // the loader lock for minutes.
        RcsMng.StartLanProgram();
        storage::Start();
        qns.Start(qomoCheckC);
    }
}

void BizMng::Stop() {
    monitor.Stop();
    RcsMng.Stop();
    GreenScreen.Stop();
    crushedC.close();
    qomoCheckC.close();
    runmntor.Stop();
    qns.Stop();
    uper.Stop();
    // A std::thread destroyed while joinable ends the process. The check also lets the destructor
    // call Stop again after an explicit call.
    if (loop_.joinable()) loop_.join();
}

// ---- commands

void BizMng::command(const entity::CmdEntity& cmd) {
    const std::string& c = cmd.Cmd;
    if (c == "updateSoftware") {
        base::log::line("启动升级程序");
        // The cast gives null for a missing or different record, so such a command is logged and
        // then ignored.
        if (auto* u = dynamic_cast<const entity::UpdaterCmdEntity*>(cmd.Data.get())) uper.OrderUpdate(u->Args);
    } else if (c == "sciSnapshot") {
        base::log::line("收到上传截图指令");
        storage::RecvScanOrder();
    } else if (c == "initLive") {
        base::log::line("收到设置live参数指令");
        // The arguments are copied into the task because the command may be gone before the
        // detached task runs.
        if (auto* live = dynamic_cast<const entity::InitLiveCmdEntity*>(cmd.Data.get()))
            base::task::startDetached("initLive", [args = live->Args] { aliyunlog::ReceiveInitParam(args); });
    } else if (c == "login") {
        classNotice(cmd, true);
    } else if (c == "logout") {
        classNotice(cmd, false);
    }
}

void BizMng::classNotice(const entity::CmdEntity& cmd, bool start) {
    auto* l = dynamic_cast<const entity::LoginCmdEntity*>(cmd.Data.get());
    if (!l) return;  // the listener always sends a login record with these words
    std::string msg = cat(start ? "收到上课通知，大班id:" : "收到下课通知，大班id:", l->MaxClassId, "小班id：", l->ClassId,
                          ", 课次号：", l->LessonNum, "，学科:", l->Subject, ", 版本信息：", l->Version);
    base::log::line(msg);
    if (start) {
        const bool wasOn = ClassCtx.IsOnClass();
        ClassCtx.FromLoginCmdEntity(*l);
        // classSince moves only when the state really changes, so a repeated login during a class
        // keeps the first start time.
        if (!wasOn && ClassCtx.IsOnClass()) status::agent().classSince.store(status::nowNs());
        runmntor.StartMoniter();
        errIndex = 1;
        loopIndex = 1;
        storage::SetLoopWait(2000);
        monitor.PostInfo(ClassCtx.GetContextString(), msg, true);
    } else {
        storage::SetLoopWait(10);
        runmntor.StopMoniter();
        // Posted before Clear, because the report needs the context of the class that is ending.
        monitor.PostInfo(ClassCtx.GetContextString(), msg, true);
        const bool wasOn = ClassCtx.IsOnClass();
        ClassCtx.Clear();
        if (wasOn) status::agent().classSince.store(status::nowNs());
    }
}

// ---- supervision loop

void BizMng::run() {
    base::Select sel;
    sel.recv(monitor.MasterOrder, [this](entity::CmdEntity c) { command(c); })
        .recv(crushedC, [this](bool running) { onCrushed(running); })
        .recv(qomoCheckC, [this](int code) { onQomoCheck(code); });
    while (sel.wait()) {
    }
}

// Restart requests back off by doubling. Starting from 1 and 1, missing reports 1, 2, 4, 8, 16 and
// 32 match loopIndex and ask for a restart, while those between only raise errIndex. One report
// that the program runs, or a login, starts the count again.
void BizMng::onCrushed(bool running) {
    if (running) {
        errIndex = 1;
        loopIndex = 1;
        return;
    }
    if (loopIndex == errIndex) {
        std::string msg = cat("检测到异常情况，并尝试重启:答题器端异常终止, index:", errIndex, ", errIndex:", errIndex);
        base::log::line(msg);
        loopIndex *= 2;
        monitor.PostError(ClassCtx.GetContextString(), msg, true);
        notifyMainToReborn();
    }
    // On report 32 the doubling above has just made loopIndex 64, so the last restart request and
    // the end-of-class decision happen in the same call.
    if (loopIndex == kClassOverIndex) {
        const char* msg = "长时间没有检测到进程并且是上课状态，这种情况，逻辑上判定为下课";
        base::log::line(msg);
        const std::string context = ClassCtx.GetContextString();
        os::reportEvent(os::EventKind::warning, context.empty() ? std::string(msg) : cat(msg, "\n", context));
        monitor.PostError(context, msg, false);
        runmntor.StopMoniter();
        errIndex = 1;
        loopIndex = 1;
    } else {
        ++errIndex;
    }
}

// Codes are dropped outside a class, and so are codes without a text in receiverText. For the rest
// the client is told first, then the monitor.
void BizMng::onQomoCheck(int code) {
    if (!ClassCtx.IsOnClass()) return;
    const char* text = receiverText(code);
    if (!text) return;
    notifyQomoNetCheckError(code);
    monitor.PostWarning(ClassCtx.GetContextString(), text, false);
}

void BizMng::notifyMainToReborn() {
    base::log::line("notifyMainToReborn");
    if (!udpSnd) return;
    base::log::line("notifyMainToReborn send");
    (void)udpSnd->Send(cat("reborn--", ClassCtx.GetContextString()));
}

// Code 3 is sent as the text qomoNetError--3. The result of the send is ignored, so a lost
// datagram is not repeated.
void BizMng::notifyQomoNetCheckError(int code) {
    base::log::println("notifyQomoNetCheckError code:", code);
    if (!udpSnd) return;
    base::log::line("notifyQomoNetCheckError send");
    (void)udpSnd->Send(cat("qomoNetError--", code));
}
