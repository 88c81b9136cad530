#include "peer/contentServer.h"

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "biz/localService.h"
#include "base/strings.h"
#include "net/fileAnswer.h"
#include "net/localAccess.h"
#include "net/peerProtocol.h"
#include "os/mappedFile.h"

namespace peer {

namespace {

void plain(net::LocalResponse& res, int status, std::string body) {
    res.status = status;
    res.body = std::move(body);
    res.contentType = "text/plain; charset=utf-8";
    res.stream.reset();
}

}  // namespace

bool contentId(std::string_view id) {
    if (id.size() < 34 || id[32] != '-') return false;
    for (size_t i = 0; i < 32; ++i)
        if (!((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f'))) return false;
    std::string_view len = id.substr(33);
    if (len.empty() || len.size() > 19 || (len.size() > 1 && len[0] == '0')) return false;
    for (char c : len)
        if (c < '0' || c > '9') return false;
    return true;
}

// The peers being served, each with its answers in flight. An answer holds its peer's place until
// the connection has sent it or dropped it.
struct ContentServer::Slots {
    std::mutex m;
    std::map<std::string, int> served;
    int max = 0;

    struct Held {
        std::shared_ptr<Slots> slots;
        std::string addr;
        ~Held() {
            std::lock_guard lk(slots->m);
            if (--slots->served[addr] == 0) slots->served.erase(addr);
        }
    };
    // A place for addr, or null when max other peers are being served.
    static std::shared_ptr<Held> take(const std::shared_ptr<Slots>& s, const std::string& addr) {
        std::lock_guard lk(s->m);
        if (!s->served.contains(addr) && int(s->served.size()) >= s->max) return nullptr;
        ++s->served[addr];
        return std::shared_ptr<Held>(new Held{s, addr});
    }
};

ContentServer::ContentServer(ContentOptions opt, const PeerTable& table)
    : opt_(std::move(opt)), table_(table), slots_(std::make_shared<Slots>()) {
    slots_->max = opt_.maxServed;
    service_ = std::make_unique<net::HttpService>(
        opt_.limits, 0,
        net::Exchange{[this](const net::LocalRequest& q, net::LocalResponse& r) { return !admit(q, r); },
                      [this](net::LocalRequest& q, net::LocalResponse& r) { r = Answer(q); },
                      [](const net::LocalRequest&) { return true; }});
}

ContentServer::~ContentServer() { Stop(); }

base::Result<int> ContentServer::Bind(const std::string& address, int port) { return service_->Bind(address, port); }
void ContentServer::Run() { service_->Run(); }
void ContentServer::Stop() { service_->Stop(); }

bool ContentServer::admit(const net::LocalRequest& req, net::LocalResponse& res) {
    if (req.method != "GET" && req.method != "HEAD") {
        plain(res, 405, "method not allowed\n");
        res.headers.emplace_back("Allow", "GET, HEAD");
        return false;
    }
    return true;
}

net::LocalResponse ContentServer::Answer(const net::LocalRequest& req) {
    net::LocalResponse res;
    if (!admit(req, res)) return res;
    if (req.path == net::peer::kPeersPath) {
        if (!biz::isLoopbackAddress(req.remoteAddr)) {
            net::logRefusal("peers " + req.remoteAddr, base::cat("halden-peer refused /peers to ", req.remoteAddr));
            plain(res, 403, "forbidden: the table of peers is for this PC only\n");
        } else {
            servePeers(res);
        }
        return res;
    }
    if (req.path.starts_with(net::peer::kContentPrefix)) {
        const std::string id = req.path.substr(net::peer::kContentPrefix.size());
        if (contentId(id)) {
            serveContent(req, res, id);
            return res;
        }
    }
    plain(res, 404, "404 page not found\n");
    return res;
}

void ContentServer::servePeers(net::LocalResponse& res) const {
    nlohmann::ordered_json j;
    j["self"] = opt_.self ? opt_.self() : std::string();
    j["peers"] = nlohmann::ordered_json::array();
    for (const auto& p : table_.Peers()) j["peers"].push_back({{"addr", p.addr}, {"port", p.port}});
    res.status = 200;
    res.body = j.dump();
    res.contentType = "application/json";
    res.headers.emplace_back("Cache-Control", "no-store");
}

void ContentServer::serveContent(const net::LocalRequest& req, net::LocalResponse& res, const std::string& id) {
    if (opt_.onBattery && opt_.onBattery()) {
        plain(res, 503, "this PC runs on its battery and serves no peers\n");
        return;
    }
    const std::string path = opt_.store + "/" + id;
    auto file = os::MappedFile::Open(path);
    const uint64_t length = std::stoull(id.substr(33));
    // A copy whose size is not the one its name gives is not the material: never sent.
    if (!file || file->size() != length) {
        plain(res, 404, "not here\n");
        if (auto part = os::MappedFile::Open(path + std::string(net::peer::kPartSuffix)))
            res.headers.emplace_back(std::string(net::peer::kProgressHeader), std::to_string(part->size()));
        return;
    }
    auto held = Slots::take(slots_, req.remoteAddr);
    if (!held) {
        plain(res, 503, "busy: serving other peers\n");
        res.headers.emplace_back("Retry-After", "1");
        return;
    }
    net::StoredFile stored{file->size(), file->modifiedNs(),
                           net::BodyStream{file->size(),
                                           [f = *file, held](uint64_t offset, size_t n) mutable { return f.View(offset, n); },
                                           net::FileStretch{*file, 0}}};
    net::AnswerFile(req, res, std::move(stored));
    if (res.contentType.empty() && res.stream) res.contentType = "application/octet-stream";
}

}  // namespace peer
