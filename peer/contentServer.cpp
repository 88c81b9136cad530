#include "peer/contentServer.h"

#include <algorithm>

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

// The peers being served: one place per address, each with the time when it ends. An answer
// holds its place until the connection has sent it or dropped it, or until its time is up: then
// the place is free for another and the answer's body ends where it is.
struct ContentServer::Slots {
    std::mutex m;
    struct Place {
        uint64_t id = 0;
        Clock::time_point until;
    };
    std::map<std::string, Place> served;
    uint64_t nextId = 0;
    int max = 0;

    struct Held {
        std::shared_ptr<Slots> slots;
        std::string addr;
        uint64_t id = 0;
        Clock::time_point until;
        ~Held() {
            std::lock_guard lk(slots->m);
            auto it = slots->served.find(addr);
            if (it != slots->served.end() && it->second.id == id) slots->served.erase(it);
        }
    };
    enum class Refusal { none, sameAddress, full };
    // A place for addr until then, or null (and why) when addr holds one already or max others
    // are being served.
    static std::shared_ptr<Held> take(const std::shared_ptr<Slots>& s, const std::string& addr, Clock::time_point now,
                                      Clock::time_point until, Refusal& why) {
        std::lock_guard lk(s->m);
        std::erase_if(s->served, [&](const auto& kv) { return kv.second.until <= now; });
        why = s->served.contains(addr) ? Refusal::sameAddress : int(s->served.size()) >= s->max ? Refusal::full : Refusal::none;
        if (why != Refusal::none) return nullptr;
        const uint64_t id = ++s->nextId;
        s->served[addr] = Place{id, until};
        return std::shared_ptr<Held>(new Held{s, addr, id, until});
    }
    // Moves the end of a place that no one else has seen yet.
    static void shorten(const std::shared_ptr<Held>& h, Clock::time_point until) {
        std::lock_guard lk(h->slots->m);
        h->until = std::min(h->until, until);
        auto it = h->slots->served.find(h->addr);
        if (it != h->slots->served.end() && it->second.id == h->id) it->second.until = h->until;
    }
};

namespace {

// How long an answer of n bytes may hold its place.
std::chrono::milliseconds placeTime(uint64_t n, uint64_t floorRate, std::chrono::milliseconds grace) {
    const uint64_t rate = std::max<uint64_t>(floorRate, 1);
    return std::chrono::milliseconds(n / rate * 1000 + n % rate * 1000 / rate) + grace;
}

// The nonce of a /peers request: visible ASCII, long enough not to repeat.
bool goodNonce(std::string_view n) {
    if (n.size() < 16 || n.size() > 128) return false;
    return std::all_of(n.begin(), n.end(), [](char c) { return c > 32 && c < 127; });
}

}  // namespace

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
            const std::string from = base::loggable(req.remoteAddr, 64);
            net::logRefusal("peers " + from, base::cat("halden-peer refused /peers to ", from));
            plain(res, 403, "forbidden: the table of peers is for this PC only\n");
        } else {
            servePeers(req, res);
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

void ContentServer::servePeers(const net::LocalRequest& req, net::LocalResponse& res) const {
    const std::string nonce = req.Header(net::peer::kNonceHeader);
    if (!opt_.secret.empty() && !goodNonce(nonce)) {
        plain(res, 400, base::cat("bad request: ", net::peer::kNonceHeader, " of 16 to 128 visible characters required\n"));
        return;
    }
    nlohmann::ordered_json j;
    j["self"] = opt_.self ? opt_.self() : std::string();
    j["settled"] = opt_.settled ? opt_.settled() : true;
    j["peers"] = nlohmann::ordered_json::array();
    for (const auto& p : table_.Peers()) j["peers"].push_back({{"addr", p.addr}, {"port", p.port}});
    res.status = 200;
    res.body = j.dump();
    res.contentType = "application/json";
    res.headers.emplace_back("Cache-Control", "no-store");
    if (!opt_.secret.empty())
        res.headers.emplace_back(std::string(net::peer::kProofHeader), net::peer::peersProof(opt_.secret, nonce, res.body));
}

void ContentServer::serveContent(const net::LocalRequest& req, net::LocalResponse& res, const std::string& id) {
    if (opt_.onBattery && opt_.onBattery()) {
        plain(res, 503, "this PC runs on its battery and serves no peers\n");
        return;
    }
    const std::string path = opt_.store + "/" + id;
    // A link in the store is never followed: the store holds the agent's files only.
    auto file = os::MappedFile::Open(path, os::MappedFile::Link::refuse);
    const uint64_t length = std::stoull(id.substr(33));
    // A copy whose size is not the one its name gives is not the material: never sent.
    if (!file || file->size() != length) {
        plain(res, 404, "not here\n");
        if (auto part = os::MappedFile::Open(path + std::string(net::peer::kPartSuffix), os::MappedFile::Link::refuse))
            res.headers.emplace_back(std::string(net::peer::kProgressHeader), std::to_string(part->size()));
        return;
    }
    auto clock = opt_.now ? opt_.now : [] { return Clock::now(); };
    const auto now = clock();
    Slots::Refusal why{};
    // Held at first for the whole copy; for the answer's own length once that is known.
    auto held = Slots::take(slots_, req.remoteAddr, now, now + placeTime(length, opt_.floorRate, opt_.placeGrace), why);
    if (!held) {
        plain(res, 503, why == Slots::Refusal::sameAddress ? "busy: an answer to this address is being sent\n"
                                                          : "busy: serving other peers\n");
        res.headers.emplace_back("Retry-After", "1");
        return;
    }
    // The answer goes out from the file by the system's own copy. A peer too slow for the floor
    // rate keeps its connection, under the connection limits, but not its place: the place is
    // free for the others once its time is up.
    net::StoredFile stored{file->size(), file->modifiedNs(),
                           net::BodyStream{file->size(),
                                           [f = *file, held](uint64_t offset, size_t n) mutable { return f.View(offset, n); },
                                           net::FileStretch{*file, 0}}};
    net::AnswerFile(req, res, std::move(stored));
    if (res.stream) Slots::shorten(held, now + placeTime(res.stream->size, opt_.floorRate, opt_.placeGrace));
    if (res.contentType.empty() && res.stream) res.contentType = "application/octet-stream";
}

}  // namespace peer
