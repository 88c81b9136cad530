#pragma once
// An HTTP server on 127.0.0.1 and a free port whose answers the test writes as a function, and
// which hands every request it got (with its decoded query) to the test.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/chan.h"

namespace testing_support {

struct Hit {
    std::string method, path, body;
    std::multimap<std::string, std::string> query;  // names and values decoded
};

struct Reply {
    int status = 200;
    std::string body;
    std::multimap<std::string, std::string> headers{};
};

class HttpStandin {
public:
    explicit HttpStandin(std::function<Reply(const Hit&)> answer = {});
    ~HttpStandin();
    std::string url() const;  // "http://127.0.0.1:PORT"
    // The next request, waiting up to timeoutMs; nullopt on timeout.
    std::optional<Hit> next(int timeoutMs = 20000);
    size_t waiting() const { return hits_.pending(); }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    base::Chan<Hit> hits_{1000};
};

}  // namespace testing_support
