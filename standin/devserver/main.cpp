// devserver: stands in for the business server and the interaction server on 127.0.0.1.
//   devserver --port N [--materials DIR] [--listen ADDR]
// N = 0 picks a free port; the first line printed names it. DIR holds one folder per chapter
// identifier with that chapter's material files; the material list names them with addresses on
// this server, which serves them from there, as an object store does: byte ranges, the MD5 of the
// content as a strong entity tag, or the tag written in "<name>.etag" beside the file when there
// is one (an empty one: no tag). GET /stats/sent tells the body bytes sent per material, for the
// measurements of the traffic a classroom causes. ADDR (default 127.0.0.1) is the address it
// listens on and names in the addresses it lists. Every request it takes is printed to standard
// output.
#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "os/crypto.h"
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
    std::fputs("usage: devserver --port N [--materials DIR] [--listen ADDR]   (N = 0 picks a free port)\n", stderr);
    return 2;
}

namespace fs = std::filesystem;

// A chapter folder or file name from a request: one plain path component.
bool plainName(const std::string& s) {
    return !s.empty() && s != "." && s != ".." && s.find_first_of("/\\") == std::string::npos;
}

// The material list of a chapter: every file in DIR/<chapter>, by name; null when there is no
// such folder.
void materialList(const std::string& dir, const std::string& host, int port, const httplib::Request& req,
                  httplib::Response& res) {
    std::string chapter = req.matches[1];
    print(base::join("material list: chapter", chapter, "types", req.matches[2].str(), "courseId",
                     req.get_param_value("courseId"), "rule", req.get_param_value("rule")));
    nlohmann::json answer = {{"code", 0}, {"msg", "ok"}};
    std::error_code ec;
    fs::path folder = fs::path(dir) / chapter;
    if (dir.empty() || !plainName(chapter) || !fs::is_directory(folder, ec)) {
        answer["materials"] = nullptr;
    } else {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder, ec))
            if (e.is_regular_file() && e.path().extension() != ".etag") names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        answer["materials"] = nlohmann::json::array();
        for (const auto& n : names)
            answer["materials"].push_back({{"url", base::cat("http://", host, ":", port, "/files/", chapter, "/", n)}});
    }
    res.set_content(answer.dump(), "application/json");
}

// The body bytes sent per material ("chapter/name"), and the MD5 of each file by its size and time.
struct Sent {
    std::mutex m;
    std::map<std::string, uint64_t> bytes;
    std::map<std::string, std::pair<std::string, fs::file_time_type>> md5;
};
Sent& sent() {
    static Sent& s = *new Sent;
    return s;
}

std::string md5Of(const fs::path& p) {
    std::error_code ec;
    auto t = fs::last_write_time(p, ec);
    {
        std::lock_guard lk(sent().m);
        auto it = sent().md5.find(p.string());
        if (it != sent().md5.end() && it->second.second == t) return it->second.first;
    }
    auto d = os::md5File(p.string());
    std::string hex = d ? os::hex(*d) : "";
    std::lock_guard lk(sent().m);
    sent().md5[p.string()] = {hex, t};
    return hex;
}

// One material file, sent in pieces so that a large video does not sit in memory.
void materialFile(const std::string& dir, const httplib::Request& req, httplib::Response& res) {
    std::string chapter = req.matches[1], name = req.matches[2];
    print(base::join("material file:", chapter, name));
    fs::path p = fs::path(dir) / chapter / name;
    std::error_code ec;
    if (dir.empty() || !plainName(chapter) || !plainName(name) || !fs::is_regular_file(p, ec)) {
        res.status = 404;
        res.set_content("no such material", "text/plain");
        return;
    }
    fs::path tagFile = p;
    tagFile += ".etag";
    std::string tag;
    if (fs::is_regular_file(tagFile, ec)) {
        std::ifstream t(tagFile, std::ios::binary);
        std::getline(t, tag);
    } else {
        tag = "\"" + md5Of(p) + "\"";
    }
    if (!tag.empty()) res.set_header("ETag", tag);
    auto in = std::make_shared<std::ifstream>(p, std::ios::binary);
    size_t size = size_t(fs::file_size(p, ec));
    std::string key = chapter + "/" + name;
    res.set_content_provider(size, "application/octet-stream", [in, key](size_t offset, size_t length, httplib::DataSink& sink) {
        std::string buf(std::min<size_t>(length, 256 * 1024), '\0');
        in->clear();
        in->seekg(std::streamoff(offset));
        in->read(buf.data(), std::streamsize(buf.size()));
        size_t got = size_t(in->gcount());
        if (got == 0 || !sink.write(buf.data(), got)) return false;
        std::lock_guard lk(sent().m);
        sent().bytes[key] += got;
        return true;
    });
}

}  // namespace

int main(int argc, char** argv) {
    int port = -1;
    std::string materials, listen = "127.0.0.1";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--materials" && i + 1 < argc) {
            materials = argv[++i];
        } else if (a == "--listen" && i + 1 < argc) {
            listen = argv[++i];
        } else if (a == "--port" && i + 1 < argc) {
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
    server.Get(R"(/classroom/v1/chapter/([^/]*)/material/([^/]*))", [&](const httplib::Request& req, httplib::Response& res) {
        materialList(materials, listen, port, req, res);
    });
    server.Get(R"(/files/([^/]+)/([^/]+))", [&](const httplib::Request& req, httplib::Response& res) {
        materialFile(materials, req, res);
    });
    server.Get("/stats/sent", [](const httplib::Request&, httplib::Response& res) {
        nlohmann::json j = nlohmann::json::object();
        {
            std::lock_guard lk(sent().m);
            for (const auto& [k, v] : sent().bytes) j[k] = v;
        }
        res.set_content(j.dump(), "application/json");
    });
    // The interaction server: launches and finishes of green-screen activities.
    server.Post("/classroom/activity/action/start", [](const httplib::Request& req, httplib::Response& res) {
        print(base::join("activity:", req.body));
        res.set_content("{\"code\":0,\"msg\":\"ok\"}", "application/json");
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

    // A fixed port that a server just closed still has connections waiting out their time on it;
    // the address may be taken again all the same (never while another program listens on it).
    server.set_socket_options([](socket_t sock) {
        int one = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    });
    bool bound = port == 0 ? (port = server.bind_to_any_port(listen)) > 0 : server.bind_to_port(listen, port);
    if (!bound) {
        std::fprintf(stderr, "devserver: cannot listen on %s:%d\n", listen.c_str(), port);
        return 1;
    }
    print(base::cat("devserver listening on ", listen, ":", port));
    return server.listen_after_bind() ? 0 : 1;
}
