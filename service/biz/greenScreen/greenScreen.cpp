/*
 * Turns local HTTP requests into JSON posts to the interaction server and counts each post as sent
 * or failed. Init registers the routes and starts the serving task; the handlers then run on
 * requests until Stop. A finish request takes its class from the shared class state, while a
 * launch takes its course fields from the context that start-class requests record, so a
 * start-class must come first for a launch to carry them. Both relays post to the same path. The
 * outcome of a post goes to the counters and not into the answer to the caller.
 */
#include "biz/greenScreen/greenScreen.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "biz/localService.h"
#include "biz/startClass.h"
#include "biz/status.h"
#include "config/config.h"
#include "net/httpClient.h"

namespace greenScreen {

namespace {

constexpr const char* kNoIndex = "结束绿慕互动异常，没有互动序号";
constexpr const char* kNoClass = "结束绿慕互动异常，当前没有上课";
constexpr const char* kLaunchIncomplete = "绿幕出题失败，参数不全，index:";

void countRelay(bool sent) {
    auto& a = status::agent();
    (sent ? a.relaysSent : a.relaysFailed).fetch_add(1);
}

// Request values can hold bytes that are not UTF-8; the replace handler puts U+FFFD in their
// place, where the default one would throw out of the route handler.
std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// A 400 answer is logged, then written with the message as its body; a 200 one has no body.
void answer(int status, const std::string& message, net::LocalResponse& res) {
    if (status == 400) {
        base::log::line(message);
        res.status = 400;
        res.body = message;
        return;
    }
    res.status = 200;
    res.body.clear();
}

}  // namespace

// The route handlers capture this, so the serving task has to end before the members go;
// destroying a joinable std::thread would also end the process.
GreenScreen::~GreenScreen() { Stop(); }

void GreenScreen::Init(const std::string& port) {
    using Access = net::LocalServer::Access;
    server_ = std::make_unique<net::LocalServer>(biz::LocalServiceOptions());
    server_->Handle(kFinishPath, [this](const auto& q, auto& r) { GSActFinish(q, r); }, Access::changesState);
    server_->Handle(kLauncherPath, [this](const auto& q, auto& r) { GSActLauncherVexo(q, r); }, Access::changesState);
    server_->Handle(kStartClassPath, [this](const auto& q, auto& r) { StartClass(q, r); }, Access::changesState);
    // The last route goes in before the task starts, so a first request finds the full set.
    biz::AddStatusRoute(*server_);
    task_ = net::ServeInTask(*server_, port);
}

int GreenScreen::WaitBound() { return server_ ? server_->WaitBound() : 0; }

void GreenScreen::Stop() {
    // Stopping comes before the join, which would otherwise wait on a server that is still
    // serving. The joinable test lets Stop run again from the destructor, or without Init.
    if (server_) server_->Stop();
    if (task_.joinable()) task_.join();
}

void GreenScreen::StartClass(const net::LocalRequest& req, net::LocalResponse& res) {
    biz::RecordStartClass(req);
    res.status = 200;
}

void GreenScreen::GSActFinish(const net::LocalRequest& req, net::LocalResponse& res) {
    int status = 200;
    std::string message;
    std::string index = req.FormValue("index");
    // One snapshot serves both the class check and the ids sent, so a logout in between cannot mix
    // two states.
    entity::ClassState cls = entity::ClassCtx.Snapshot();
    if (index.empty()) {
        message = kNoIndex;
        status = 400;
    } else if (!cls.IsOnClass) {
        message = kNoClass;
        status = 400;
    } else {
        base::log::println("结束互动，index:", index, "MaxClassId：", cls.MaxClassId, "，LessionNu：", cls.LessonNum);
        (void)gsActiveStateChange({index, cls.MaxClassId, cls.LessonNum, "finish", ""});
    }
    answer(status, message, res);
}

base::Result<> GreenScreen::gsActiveStateChange(const greenScreenActivityEntity& ge) {
    // nlohmann::json keeps its members sorted by name: the server gets them in alphabetical order.
    nlohmann::json j;
    j["classId"] = ge.MaxClassId;
    j["lessonNum"] = ge.LessionNum;
    j["token"] = "";
    j["index"] = ge.Index;
    j["method"] = "close";
    std::string text = dump(j);
    base::log::println("activt close, json:", text);
    auto r = net::PostJson(config::GCConf.RtiDomain + kActionPath, text);
    countRelay(bool(r));
    if (!r) return std::unexpected(r.error());
    return {};
}

void GreenScreen::GSActLauncherVexo(const net::LocalRequest& req, net::LocalResponse& res) {
    base::log::println("请求格式：", req.contentType, ",Method:", req.method, ",body:", req.body);
    int status = 200;
    std::string message;
    // Only the query string: the body has been read as a whole above, so its form fields are not seen.
    std::string index = req.QueryValue("index");
    std::string duration = req.QueryValue("duration");
    std::string micStatus = req.QueryValue("micStatus");
    // micStatus may be empty: index=3 with duration=60 is relayed, while index=3 alone gets a 400
    // whose text lists all three values.
    if (!index.empty() && !duration.empty()) {
        SendActivity({index, duration, micStatus});
    } else {
        message = base::cat(kLaunchIncomplete, index, ", duration:", duration, ", micStatus:", micStatus);
        status = 400;
    }
    answer(status, message, res);
}

void GreenScreen::SendActivity(const entity::ActivityEntity& ce) {
    entity::CourseContext c = entity::ClassCtxVexo.Get();
    nlohmann::json j;  // sorted by name
    j["lecturerId"] = c.LecturerId;
    j["courseId"] = c.CourseId;
    j["chapterId"] = c.ChapterId;
    j["chapterStartTime"] = c.ChapterStartTime;
    j["token"] = c.Token;
    j["version"] = c.Version;
    j["index"] = ce.Index;
    j["duration"] = ce.Duration;
    j["micStatus"] = ce.MicStatus;
    std::string text = dump(j);
    nlohmann::json logged = j;
    // The token is blanked in a copy for the log only; the text to post was built before and keeps
    // it.
    logged["token"] = "";
    base::log::println("activt start, json:", dump(logged));
    countRelay(bool(net::PostJson(config::GCConf.RtiDomain + kActionPath, text)));
}

}  // namespace greenScreen
