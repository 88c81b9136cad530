#pragma once
// A real HTTP server on 127.0.0.1 and a free port that records every request it gets and answers
// with a status the test chooses. Tests wait on the recorded requests, not on time.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/chan.h"

namespace testing_support {

struct SeenRequest {
    std::string method, path, body;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::vector<std::string> header(const std::string& name) const;
};

class RecordingServer {
public:
    RecordingServer();
    ~RecordingServer();
    std::string url() const;  // "http://127.0.0.1:PORT"
    void setStatus(int status);
    // The next request, waiting up to timeoutMs; nullopt on timeout.
    std::optional<SeenRequest> next(int timeoutMs = 20000);
    size_t waiting() const { return seen_.pending(); }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    base::Chan<SeenRequest> seen_{1000};
};

}  // namespace testing_support
