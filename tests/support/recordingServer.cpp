/*
 * Serves HTTP on a thread of its own and passes each GET or POST to the test through the channel
 * seen_. The handler runs on the server's threads, so the status it answers with is atomic, and
 * next() takes the recorded requests out on the test's thread.
 */
#include "recordingServer.h"

#include <httplib.h>

#include <atomic>
#include <thread>

#include "base/select.h"
#include "base/strings.h"
#include "base/ticker.h"

namespace testing_support {

std::vector<std::string> SeenRequest::header(const std::string& name) const {
    std::vector<std::string> out;
    for (auto& [k, v] : headers)
        if (base::iequals(k, name)) out.push_back(v);
    return out;
}

struct RecordingServer::Impl {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::atomic<int> status{200};
};

RecordingServer::RecordingServer() : impl_(std::make_unique<Impl>()) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        SeenRequest s{req.method, req.path, req.body, {}};
        for (auto& [k, v] : req.headers) s.headers.emplace_back(k, v);
        res.status = impl_->status.load();
        res.set_content(res.status == 200 ? "{\"code\":0}" : "error page", "application/json");
        // Comes last because it moves s away. The channel holds 1000 requests; with that many
        // unread, send blocks and the answer is held back.
        seen_.send(std::move(s));
    };
    impl_->server.Post(".*", handler);
    impl_->server.Get(".*", handler);
    impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    // A stop that comes before the listen loop runs is lost, and the destructor's join then waits
    // for good: the server is only handed out once it runs.
    while (!impl_->server.is_running()) std::this_thread::yield();
}

RecordingServer::~RecordingServer() {
    // The handlers use seen_, which is destroyed before impl_ as it is declared after it: the
    // server has to be stopped and joined here, while both still exist.
    impl_->server.stop();
    impl_->thread.join();
}

std::string RecordingServer::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void RecordingServer::setStatus(int status) { impl_->status = status; }

std::optional<SeenRequest> RecordingServer::next(int timeoutMs) {
    std::optional<SeenRequest> got;
    // The ticker's first tick comes one period after its start, so it serves as the timeout. If it
    // wins, got stays empty.
    base::Ticker deadline{std::chrono::milliseconds(timeoutMs)};
    base::Select sel;
    sel.recv(seen_, [&](SeenRequest r) { got = std::move(r); }).recv(deadline.C(), [](auto) {});
    sel.wait();
    return got;
}

}  // namespace testing_support
