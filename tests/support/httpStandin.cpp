/*
 * Runs an httplib server on its own thread, answers each GET, POST or PUT through the test's
 * function and queues the request for next(). The handler runs on the server's threads, so the
 * answer function does too; hits_ is the channel that carries requests over to the test.
 */
#include "support/httpStandin.h"

#include <httplib.h>

#include <thread>

#include "base/select.h"
#include "base/ticker.h"

namespace testing_support {

struct HttpStandin::Impl {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::function<Reply(const Hit&)> answer;
};

HttpStandin::HttpStandin(std::function<Reply(const Hit&)> answer) : impl_(std::make_unique<Impl>()) {
    impl_->answer = answer ? std::move(answer) : [](const Hit&) { return Reply{200, "ok"}; };
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        Hit h{req.method, req.path, req.body, {}};
        for (const auto& [k, v] : req.params) h.query.emplace(k, v);
        Reply r = impl_->answer(h);
        res.status = r.status;
        for (const auto& [name, value] : r.headers) res.set_header(name, value);
        res.set_content(r.body, "text/plain");
        // Sent last because the move empties h, which the answer function reads.
        hits_.send(std::move(h));
    };
    impl_->server.Get(".*", handler);
    impl_->server.Post(".*", handler);
    impl_->server.Put(".*", handler);
    // Binding here, before the thread starts, lets url() give the real port once the constructor
    // returns.
    impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
}

HttpStandin::~HttpStandin() {
    impl_->server.stop();
    impl_->thread.join();
}

std::string HttpStandin::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::optional<Hit> HttpStandin::next(int timeoutMs) {
    std::optional<Hit> got;
    base::Ticker deadline{std::chrono::milliseconds(timeoutMs)};
    base::Select sel;
    // Whichever comes first ends the wait; if the ticker does, got stays empty.
    sel.recv(hits_, [&](Hit h) { got = std::move(h); }).recv(deadline.C(), [](auto) {});
    sel.wait();
    return got;
}

}  // namespace testing_support
