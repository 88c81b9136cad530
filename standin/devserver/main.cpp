// devserver: stands in for the business server on 127.0.0.1.
//   devserver --port N    (0 picks a free port; the first line printed names it)
// Every request it takes is printed to standard output.
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/strings.h"
#include "clientLog.h"

namespace {

void print(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::vector<std::string> values(const httplib::Request& req, const char* name) {
    std::vector<std::string> out;
    auto [from, to] = req.headers.equal_range(name);
    for (auto it = from; it != to; ++it) out.push_back(it->second);
    return out;
}

int usage() {
    std::fputs("usage: devserver --port N   (N = 0 picks a free port)\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int port = -1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--port" && i + 1 < argc) {
            char* end = nullptr;
            long p = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || p < 0 || p > 65535) return usage();
            port = int(p);
        } else {
            return usage();
        }
    }
    if (port < 0) return usage();

    httplib::Server server;
    server.Post("/api/v1/client/log", [](const httplib::Request& req, httplib::Response& res) {
        devserver::Reply r = devserver::clientLog({req.body, values(req, "maxClassId"), values(req, "classId"),
                                                   values(req, "lessonNum"), values(req, "client")});
        for (const auto& l : r.lines) print(l);
        res.status = r.status;
        res.set_content(r.body, "application/json");
    });
    // The snapshot report address (setting snapSendUrl): a non-empty 200 answer confirms it.
    server.Post("/api/v1/client/snapshot", [](const httplib::Request& req, httplib::Response& res) {
        print("snapshot report: " + req.body);
        res.set_content("{\"code\":0,\"msg\":\"ok\"}", "application/json");
    });
    // The log service's web tracking (setting trackEndpoint): one GET per report, printed decoded.
    server.Get(R"(/logstores/([^/]+)/track)", [](const httplib::Request& req, httplib::Response& res) {
        std::string line = base::cat("track ", req.matches[1].str(), ":");
        for (const auto& [k, v] : req.params) line += base::cat(" ", k, "=", base::quote(v));
        print(line);
        res.set_content("", "text/plain");
    });
    server.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
        if (res.status == 404) {
            print(base::join("not found:", req.method, req.path));
            res.set_content("{\"code\":404,\"msg\":\"not found\"}", "application/json");
        }
    });

    bool bound = port == 0 ? (port = server.bind_to_any_port("127.0.0.1")) > 0 : server.bind_to_port("127.0.0.1", port);
    if (!bound) {
        std::fprintf(stderr, "devserver: cannot listen on 127.0.0.1:%d\n", port);
        return 1;
    }
    print(base::cat("devserver listening on 127.0.0.1:", port));
    return server.listen_after_bind() ? 0 : 1;
}
