#include "biz/rcsManager/peers/peerClient.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>

#include "base/log.h"
#include "base/strings.h"
#include "biz/rcsManager/fileTurn.h"
#include "biz/rcsManager/partialFile.h"
#include "biz/rcsManager/peers/peerStore.h"
#include "biz/rcsManager/peers/rendezvous.h"
#include "biz/rcsManager/rcsManager.h"
#include "biz/status.h"
#include "net/httpClient.h"
#include "net/peerProtocol.h"
#include "os/crypto.h"
#include "os/fileSync.h"
#include "os/httpClient.h"

namespace rcsManager::peers {

namespace {

using Clock = std::chrono::steady_clock;

// The materials /status lists, the newest ones.
constexpr size_t kShownMaterials = 100;

std::string peerUrl(const Peer& p, const ContentId& id) {
    return base::cat("http://", p.addr, ":", p.port, net::peer::kContentPrefix, id.text());
}

std::optional<uint64_t> decimal(const std::optional<std::string>& s) {
    return s ? decimalNumber(*s) : std::nullopt;
}

}  // namespace

// The bytes written between two requests to the system to write them to the disk.
constexpr uint64_t kWritebackStep = 8 << 20;
// Copies that fail their check before the last try, which asks the origin alone.
constexpr int kRounds = 6;

// One content on its way into the store: "<id>.part" filled from peers and the origin, then
// checked and renamed to the id.
class Fetch {
public:
    // material: where the material itself goes (root-relative), or empty when only the store
    // copy is wanted.
    Fetch(PeerClient& pc, const ContentId& id, const std::string& url, const os::BeneathRoot& root, status::Transfer* progress,
          std::string material = "")
        : pc_(pc), id_(id), url_(url), root_(root), progress_(progress), part_(storePartRel(id)), material_(std::move(material)) {}
    ~Fetch() {
        close();
        dropMaterialCopy();
    }

    base::Result<Sources> run();
    // The material got its name from the very bytes the check was made on; else the caller copies
    // it from the store.
    bool materialPlaced() const { return materialPlaced_; }
    // The origin's own bytes did not match its validator: its tags are not MD5s of the content.
    bool originMismatch = false;

private:
    struct PeerAnswer {
        bool reached = false;  // an answer's head came
        int status = 0;
        std::optional<uint64_t> progress;  // of a 404: the bytes its ".part" holds
        uint64_t moved = 0;                // bytes taken
        bool cut = false;                  // the body stopped early
        std::string why;                   // why it stopped, when this end cut it
        std::string bad;                   // what the peer sent that no honest peer sends
    };
    // The fetcher this PC waits on, and how it has done so far.
    struct Waiting {
        std::string on;
        Clock::time_point since{}, lastMove{}, busySince{};
        std::optional<uint64_t> progress;
        bool moved = false;  // it has given bytes or made progress
        bool busy = false;   // its last answers were 503
    };
    enum class Step { poll, scan, next };

    bool open();
    void close();
    void dropMaterialCopy();
    base::Result<> placeMaterial();
    bool truncate();
    bool write(std::string_view chunk);
    base::Result<> fill();
    base::Result<bool> scanHolders(const std::vector<Peer>& live);
    base::Result<Step> waitOn(const Peer& fetcher, Waiting& w);
    base::Result<> restFromOrigin(const std::string& why);
    PeerAnswer fromPeer(const Peer& p);
    base::Result<> fromOrigin();
    base::Result<> check();
    void refuse(const std::string& addr, const std::string& why);
    void passOver(const std::string& addr, const std::string& why);
    bool late() const { return Clock::now() >= deadline_; }

    PeerClient& pc_;
    const ContentId& id_;
    const std::string& url_;
    const os::BeneathRoot& root_;
    status::Transfer* progress_;
    std::string part_;
    std::FILE* f_ = nullptr;
    uint64_t have_ = 0;
    Sources src_;
    Clock::time_point deadline_{};          // the room's time for this material ends
    std::set<std::string> passed_;          // peers given up on for this material
    // After a copy of several peers failed: each copy from then on comes from one source alone,
    // so that a failed check names its source. The bytes of an answer that stopped are dropped.
    bool oneSource_ = false;
    const std::string* from_ = nullptr;  // the peer the bytes now come from; null: the origin
    bool failedWrite_ = false;
    // The MD5 of the bytes as they are written, from an empty ".part" on; none while the ".part"
    // holds bytes of an earlier run, which are then read back for the check.
    std::optional<os::Hasher> md5_;
    uint64_t writtenBack_ = 0;  // the bytes the system has been asked to write to the disk
    // The material's own ".part", written with the same bytes as the store's while those are
    // hashed from the start, so that no second pass reads and hashes the store copy again.
    std::string material_;
    std::FILE* materialFile_ = nullptr;
    bool materialPlaced_ = false;
};

bool Fetch::open() {
    if (auto kept = os::appendFileBeneath(root_, part_); kept) {
        f_ = kept->f;
        have_ = kept->size;
        writtenBack_ = have_;
        if (have_ == 0) md5_.emplace(os::HashAlg::md5);
        if (have_ > id_.length && !truncate()) return false;
    } else {
        auto made = os::createFileBeneath(root_, part_);
        if (!made) {
            base::log::println("创建资源文件异常：", made.error());
            return false;
        }
        f_ = *made;
        have_ = 0;
        writtenBack_ = 0;
        md5_.emplace(os::HashAlg::md5);
    }
    if (md5_ && !material_.empty()) {
        if (auto m = os::createFileBeneath(root_, partName(material_)); m) materialFile_ = *m;
    }
    return true;
}

void Fetch::dropMaterialCopy() {
    if (!materialFile_) return;
    std::fclose(materialFile_);
    materialFile_ = nullptr;
    (void)os::removeFileBeneath(root_, partName(material_));
}

base::Result<> Fetch::placeMaterial() {
    auto synced = os::syncFile(materialFile_);
    const bool closed = std::fclose(materialFile_) == 0;
    materialFile_ = nullptr;
    if (synced && !closed) synced = base::fail(base::cat("write ", root_.path(), "/", partName(material_), ": failed"));
    if (synced) synced = os::replaceBeneath(root_, partName(material_), material_);
    if (!synced) (void)os::removeFileBeneath(root_, partName(material_));
    return synced;
}

void Fetch::close() {
    if (f_) std::fclose(f_);
    f_ = nullptr;
}

// Starts the copy again from nothing: the bytes thrown away are no longer any source's.
bool Fetch::truncate() {
    if (!os::truncateFile(f_, 0) || std::fseek(f_, 0, SEEK_SET) != 0) return false;
    have_ = 0;
    writtenBack_ = 0;
    md5_.emplace(os::HashAlg::md5);
    src_.peers.clear();
    src_.copyFromOrigin = 0;
    if (materialFile_ && (!os::truncateFile(materialFile_, 0) || std::fseek(materialFile_, 0, SEEK_SET) != 0)) dropMaterialCopy();
    if (progress_) progress_->bytes.store(0, std::memory_order_relaxed);
    return true;
}

bool Fetch::write(std::string_view chunk) {
    if (have_ + chunk.size() > id_.length) return false;
    if (std::fwrite(chunk.data(), 1, chunk.size(), f_) != chunk.size()) {
        failedWrite_ = true;
        return false;
    }
    have_ += chunk.size();
    if (md5_) md5_->update(chunk);
    // The material's own copy is a help, not a need: a failure drops it, and the store is copied.
    if (materialFile_ && std::fwrite(chunk.data(), 1, chunk.size(), materialFile_) != chunk.size()) dropMaterialCopy();
    if (have_ - writtenBack_ >= kWritebackStep) {
        os::startWriteback(f_, writtenBack_, have_ - writtenBack_);
        if (materialFile_) os::startWriteback(materialFile_, writtenBack_, have_ - writtenBack_);
        writtenBack_ = have_;
    }
    if (from_) {
        src_.fromPeers += chunk.size();
        src_.peers[*from_] += chunk.size();
    } else {
        src_.fromOrigin += chunk.size();
        src_.copyFromOrigin += chunk.size();
    }
    if (progress_) {
        progress_->bytes.store(have_, std::memory_order_relaxed);
        status::agent().downloads.bytes.fetch_add(chunk.size(), std::memory_order_relaxed);
    }
    return true;
}

void Fetch::refuse(const std::string& addr, const std::string& why) {
    pc_.bans_.ban(addr);
    base::log::println("peer", addr, "refused for", std::chrono::duration_cast<std::chrono::minutes>(pc_.opt_.ban).count(),
                       "minutes:", why);
}

void Fetch::passOver(const std::string& addr, const std::string& why) {
    base::log::println("peer", addr, "passed over for", id_.text() + ":", why);
    passed_.insert(addr);
}

Fetch::PeerAnswer Fetch::fromPeer(const Peer& p) {
    PeerAnswer a;
    os::HttpRequest req;
    req.url = peerUrl(p, id_);
    req.followRedirects = false;
    req.closeConnection = true;
    // An answer ends with the room's time, or soon after it for one that is no longer needed.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    req.limits = {pc_.opt_.connect, pc_.opt_.progress, std::max(left, std::chrono::milliseconds(1000))};
    if (have_ > 0) req.addHeader("Range", base::cat("bytes=", have_, "-"));
    bool taking = false;
    req.onHead = [&](int status, const os::HttpHeaders& headers) {
        a.reached = true;
        a.status = status;
        if (status == 404) a.progress = decimal(headerValue(headers, net::peer::kProgressHeader));
        if (status == 206) {
            auto cr = parseContentRange(headerValue(headers, "Content-Range").value_or(""));
            if (!cr || cr->first != have_ || cr->total != int64_t(id_.length)) {
                a.bad = base::cat("answered ", base::loggable(headerValue(headers, "Content-Range").value_or("no Content-Range"), 80),
                                  " for bytes ", have_, "- of ", id_.length);
                return false;
            }
        } else if (status == 200) {
            if (have_ > 0 && !truncate()) return false;
        } else {
            return false;
        }
        taking = true;
        return true;
    };
    // The answer must keep the minimum rate over each window, and ends with the room's time.
    // The first window is short: a LAN peer that holds the copy sends far more than the minimum in
    // its first second, and a trickle must not hold up a PC that has yet to fetch the material.
    auto window = std::min(pc_.opt_.firstWindow, pc_.opt_.rateWindow);
    auto windowStart = Clock::now();
    uint64_t inWindow = 0;
    bool slow = false;
    from_ = &p.addr;
    uint64_t before = have_;
    auto res = os::httpSend(req, [&](std::string_view chunk) {
        if (!write(chunk)) {
            if (!failedWrite_) a.bad = base::cat("sent more than the ", id_.length, " bytes of the material");
            return false;
        }
        const auto now = Clock::now();
        inWindow += chunk.size();
        if (now - windowStart >= window) {
            if (inWindow < pc_.opt_.minRate * uint64_t(window.count()) / 1000) {
                a.why = base::cat("its answer was slower than ", pc_.opt_.minRate, " bytes a second");
                slow = true;
                return false;
            }
            windowStart = now;
            inWindow = 0;
            window = pc_.opt_.rateWindow;
        }
        if (now >= deadline_ && have_ < id_.length) {
            a.why = "the room's time for it is up";
            return false;
        }
        return true;
    });
    from_ = nullptr;
    a.moved = have_ >= before ? have_ - before : have_;
    if (taking && (!res || have_ < id_.length)) {
        a.cut = true;
        if (a.why.empty()) a.why = "its answer stopped";
        // The few bytes of a trickle are not worth a second download of the material when they
        // turn out wrong: a copy that began with them starts again.
        if ((oneSource_ || (slow && before == 0)) && !failedWrite_ && !truncate()) failedWrite_ = true;
    }
    return a;
}

base::Result<> Fetch::fromOrigin() {
    for (int round = 0; round < 2; ++round) {
        bool restart = false;
        std::string why;
        net::StreamOptions opt;
        if (have_ > 0) opt.headers = {{"Range", base::cat("bytes=", have_, "-")}, {"If-Range", id_.etag}};
        opt.onHead = [&](int status, const os::HttpHeaders& headers) {
            Kept k;
            k.etag = id_.etag;
            k.length = int64_t(id_.length);
            Take take = have_ > 0 ? judgeAnswer(status, headers, k, have_, why) : Take::FromZero;
            if (take == Take::Restart) {
                restart = true;
                return false;
            }
            if (take == Take::FromZero) {
                auto now = shareableId(status, headers);
                if (status != 200 || !now || now->md5 != id_.md5 || now->length != id_.length) {
                    why = base::cat("the origin answered ", status, " with another version of the material");
                    return false;
                }
                if (have_ > 0 && !truncate()) return false;
            }
            return true;
        };
        auto res = net::GetStream(url_, [this](std::string_view chunk) { return write(chunk); }, opt);
        if (restart) {
            base::log::println("partial download of", root_.path() + "/" + part_, "thrown away:", why);
            if (!truncate()) return base::fail(base::cat("truncate ", root_.path(), "/", part_, ": failed"));
            continue;
        }
        if (!why.empty()) return base::fail(why);
        if (failedWrite_) return base::fail(base::cat("write ", root_.path(), "/", part_, ": failed"));
        if (!res) return std::unexpected(res.error());
        if (have_ != id_.length)
            return base::fail(base::cat("GET ", url_, ": file ended after ", have_, " of ", id_.length, " bytes"));
        return {};
    }
    return base::fail(base::cat("GET ", url_, ": the origin cannot resume the material"));
}

base::Result<> Fetch::restFromOrigin(const std::string& why) {
    base::log::println("peers:", id_.text(), why + "; the rest from the origin:", id_.length - have_, "of", id_.length, "bytes");
    return fromOrigin();
}

// A look round the room: a peer that holds a verified copy gives it at once. They are asked in a
// random order so that the room's requests spread over every holder. True when bytes moved or the
// copy was started again.
base::Result<bool> Fetch::scanHolders(const std::vector<Peer>& live) {
    static thread_local std::mt19937 rng{std::random_device{}()};
    std::vector<Peer> order = live;
    std::shuffle(order.begin(), order.end(), rng);
    for (const auto& p : order) {
        if (late()) return false;
        PeerAnswer a = fromPeer(p);
        if (!a.bad.empty()) {
            refuse(p.addr, a.bad);
            if (!truncate()) return base::fail("truncate failed");
            return true;
        }
        if (failedWrite_) return base::fail(base::cat("write ", root_.path(), "/", part_, ": failed"));
        if (!a.reached) passOver(p.addr, "not reached");
        if (a.cut) passOver(p.addr, a.why);
        if (a.moved > 0 || a.cut) return true;
    }
    return false;
}

// One request to the fetcher the room agreed on, judged against the deadlines of a fetcher.
base::Result<Fetch::Step> Fetch::waitOn(const Peer& fetcher, Waiting& w) {
    const auto now = Clock::now();
    const auto& opt = pc_.opt_;
    if (w.on != fetcher.addr) {
        // The wait for a fetcher to start counts from the first fetcher on: a PC whose room has
        // not started the chapter waits that long once, not once per absent fetcher. A fetcher
        // that takes over from one that had started, or from one that was there but always busy,
        // gets that time of its own: it may itself still be waiting out the one before it, and
        // passing it over too would send a second PC of the room to the origin. The room's
        // deadline bounds them all.
        if (w.on.empty() || w.moved || w.busy) w.since = now;
        w = Waiting{fetcher.addr, w.since, now};
    }
    PeerAnswer a = fromPeer(fetcher);
    if (!a.bad.empty()) {
        refuse(fetcher.addr, a.bad);
        if (!truncate()) return base::fail("truncate failed");
        return Step::next;
    }
    if (failedWrite_) return base::fail(base::cat("write ", root_.path(), "/", part_, ": failed"));
    std::string giveUp;
    if (a.status != 503) w.busy = false;
    if (a.moved > 0 || a.cut) {
        if (a.cut) giveUp = a.why;
        w.lastMove = Clock::now();
        w.moved = w.moved || a.moved > 0;
    } else if (!a.reached) {
        giveUp = "not reached";
    } else if (a.status == 503) {
        // Busy with other peers: one of them may hold the copy by now. A fetcher that is never
        // free is passed over after the start's wait.
        if (!w.busy) w.busySince = now;
        w.busy = true;
        if (now - w.busySince > opt.firstByte) giveUp = base::cat("busy for ", opt.firstByte.count(), " ms");
        else return Step::scan;
    } else if (a.status == 404 && a.progress) {
        // Progress counts only while it stays within the material and moves; from the second
        // look on, once it has moved, the progress deadline holds; until then the start's does.
        if (*a.progress > id_.length) {
            giveUp = base::cat("its progress ", *a.progress, " is beyond the ", id_.length, " bytes of the material");
        } else if (w.progress && *a.progress > *w.progress) {
            w.lastMove = now;
            w.moved = true;
        } else if (w.moved && now - w.lastMove > opt.progress) {
            giveUp = base::cat("no progress for ", opt.progress.count(), " ms");
        } else if (!w.moved && now - w.since > opt.firstByte) {
            giveUp = base::cat("no progress after ", opt.firstByte.count(), " ms");
        }
        w.progress = a.progress;
    } else if (a.status == 404) {
        if (now - w.since > opt.firstByte) giveUp = base::cat("not started after ", opt.firstByte.count(), " ms");
    } else {
        giveUp = base::cat("answered ", a.status);
    }
    if (!giveUp.empty()) {
        passOver(fetcher.addr, giveUp);
        return Step::scan;
    }
    return a.moved == 0 ? Step::poll : Step::next;
}

base::Result<> Fetch::fill() {
    Waiting w;
    bool scan = true;
    while (have_ < id_.length) {
        if (late()) return restFromOrigin("the room's time is up");
        auto view = pc_.Peers();
        std::vector<Peer> live;
        for (const auto& p : view.peers)
            if (p.addr != view.self && !pc_.bans_.banned(p.addr) && !passed_.contains(p.addr)) live.push_back(p);
        if (scan) {
            scan = false;
            auto moved = scanHolders(live);
            if (!moved) return std::unexpected(moved.error());
            if (*moved) {
                scan = true;
                continue;
            }
        }
        std::vector<std::string> addrs;
        for (const auto& p : live) addrs.push_back(p.addr);
        if (!view.self.empty()) addrs.push_back(view.self);
        auto ranked = rankForContent(id_.text(), addrs);
        if (ranked.empty()) return fromOrigin();
        if (ranked.front() == view.self) {
            // A LAN program that has not yet listened to the room for a period may not know the
            // PC that the room agrees on: this PC waits for it before it fetches the material.
            if (view.answered && !view.settled) {
                if (!pc_.pause(pc_.opt_.poll)) return base::fail("stopped");
                scan = true;
                continue;
            }
            return fromOrigin();
        }
        const Peer& fetcher = *std::find_if(live.begin(), live.end(), [&](const Peer& p) { return p.addr == ranked.front(); });
        auto step = waitOn(fetcher, w);
        if (!step) return std::unexpected(step.error());
        if (*step == Step::scan) scan = true;
        if (*step == Step::poll && !pc_.pause(pc_.opt_.poll)) return base::fail("stopped");
    }
    return {};
}

// Whether the copy holds the material: checked as it came in, without reading it back, unless
// part of it is from an earlier run.
base::Result<> Fetch::check() {
    if (!md5_) return checkFile(root_, part_, id_);
    const std::string got = os::hex(md5_->finish());
    md5_.reset();
    if (have_ != id_.length || got != id_.md5)
        return base::fail(
            base::cat(root_.path(), "/", part_, ": ", have_, " bytes with MD5 ", got, ", not ", id_.length, " with ", id_.md5));
    return {};
}

base::Result<Sources> Fetch::run() {
    if (!open()) return base::fail(base::cat("cannot open ", root_.path(), "/", part_));
    if (progress_) {
        progress_->total.store(int64_t(id_.length), std::memory_order_relaxed);
        progress_->bytes.store(have_, std::memory_order_relaxed);
    }
    const auto atFloor = std::chrono::milliseconds(id_.length * 1000 / std::max<uint64_t>(pc_.opt_.floorRate, 1));
    deadline_ = Clock::now() + pc_.opt_.firstByte + atFloor;
    bool originAlone = false;
    for (int round = 0; round < kRounds; ++round) {
        const uint64_t inherited = have_;
        if (auto r = originAlone ? fromOrigin() : fill(); !r) return std::unexpected(r.error());
        if (auto s = os::syncFile(f_); !s) return std::unexpected(s.error());
        auto checked = check();
        if (checked) {
            close();
            if (auto r = os::replaceBeneath(root_, part_, storeRel(id_)); !r) return std::unexpected(r.error());
            // Whole and checked as it came (the material's copy is made only with a hash from the
            // first byte): that copy holds the same bytes.
            if (materialFile_) {
                if (auto r = placeMaterial(); r)
                    materialPlaced_ = true;
                else
                    base::log::println("创建资源文件异常：", r.error());
            }
            return src_;
        }
        base::log::println("copy of", id_.text(), "failed its check:", checked.error());
        const auto peers = src_.peers;
        if (!truncate()) return base::fail("truncate failed");
        // Bytes kept from an earlier run may be the ones at fault: nobody is blamed, and the next
        // round starts from nothing.
        if (inherited > 0) continue;
        if (peers.empty()) {
            originMismatch = true;
            close();
            (void)os::removeFileBeneath(root_, part_);
            return base::fail(base::cat(url_, ": the origin's bytes do not match its tag ", id_.etag));
        }
        // The single peer of a failed copy is refused; when several gave its bytes, the one at
        // fault is not known: none is refused, and every copy from now on has one source.
        if (peers.size() == 1) refuse(peers.begin()->first, "its bytes failed the check against the origin's MD5");
        else oneSource_ = true;
        if (round == kRounds - 2) originAlone = true;
    }
    return base::fail(base::cat("no checked copy of ", id_.text(), " after ", kRounds, " rounds"));
}

PeerClient::PeerClient(PeerOptions opt) : opt_(opt), bans_(opt.ban) {}

PeerClient::~PeerClient() = default;

void PeerClient::Stop() {
    std::lock_guard lk(m_);
    stopped_ = true;
    cv_.notify_all();
}

bool PeerClient::pause(std::chrono::milliseconds d) {
    std::unique_lock lk(m_);
    cv_.wait_for(lk, d, [this] { return stopped_; });
    return !stopped_;
}

// An address and port of the LAN program's list that this PC may ask: a PC of the room is at a
// private or link-local address, on the port every PC of the room uses.
bool PeerClient::takenPeer(Peer& p) const {
    if (opt_.loopbackPeers) return p.addr.find_first_not_of("0123456789.") == std::string::npos && !p.addr.empty();
    p.port = opt_.port;
    return net::peer::lanAddress(p.addr);
}

// Logged when the listener on the LAN program's port stops or starts proving itself.
void PeerClient::noteForeignListener(bool foreign) {
    {
        std::lock_guard lk(m_);
        if (foreignListener_ == foreign) return;
        foreignListener_ = foreign;
    }
    if (foreign)
        base::log::println("peers: the program on 127.0.0.1 port", opt_.port,
                           "is not this PC's halden-peer; materials come from the origin until it is gone");
    else
        base::log::println("peers: halden-peer answers on port", opt_.port);
}

PeerClient::View PeerClient::Peers() {
    View v;
    os::HttpRequest req;
    req.url = base::cat("http://127.0.0.1:", opt_.port, net::peer::kPeersPath);
    req.followRedirects = false;
    req.limits = {std::chrono::seconds(1), std::chrono::seconds(2)};
    const std::string nonce = os::hex(os::randomBytes(16));
    req.addHeader(std::string(net::peer::kNonceHeader), nonce);
    auto res = os::httpSend(req);
    if (res && res->status == 200 && !opt_.secret.empty()) {
        // Another local user may hold the port: only the program that knows the secret is heard.
        const bool proven =
            headerValue(res->headers, net::peer::kProofHeader) == net::peer::peersProof(opt_.secret, nonce, res->body);
        noteForeignListener(!proven);
        if (!proven) {
            if (opt_.onUnproven) opt_.onUnproven();
            res = base::fail("no proof");
        }
    }
    if (res && res->status == 200) {
        auto j = nlohmann::json::parse(res->body, nullptr, false);
        if (j.is_object()) {
            v.answered = true;
            if (j.contains("self") && j["self"].is_string()) v.self = j["self"].get<std::string>();
            if (j.contains("settled") && j["settled"].is_boolean()) v.settled = j["settled"].get<bool>();
            if (j.contains("peers") && j["peers"].is_array())
                for (const auto& p : j["peers"])
                    if (p.is_object() && p.contains("addr") && p["addr"].is_string()) {
                        Peer peer{p["addr"].get<std::string>(), opt_.port};
                        if (p.contains("port") && p["port"].is_number_unsigned() && p["port"].get<uint64_t>() > 0 &&
                            p["port"].get<uint64_t>() <= 65535)
                            peer.port = uint16_t(p["port"].get<uint64_t>());
                        // Addresses go into URLs: only dotted IPv4 addresses of the room are taken.
                        if (takenPeer(peer)) v.peers.push_back(peer);
                    }
        }
    }
    std::lock_guard lk(m_);
    lastView_ = v;
    return v;
}

namespace {

// "scheme://host:port" of a URL: what the origin's tags are remembered by.
std::string originOf(const std::string& url) {
    const size_t scheme = url.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    return url.substr(0, std::min(url.find_first_of("/?#", start), url.size()));
}

}  // namespace

bool PeerClient::originMismatched(const std::string& url) {
    std::lock_guard lk(m_);
    auto it = mismatched_.find(originOf(url));
    if (it == mismatched_.end()) return false;
    if (Clock::now() < it->second) return true;
    mismatched_.erase(it);
    return false;
}

void PeerClient::rememberMismatch(const std::string& url) {
    std::lock_guard lk(m_);
    mismatched_[originOf(url)] = Clock::now() + opt_.mismatchMemory;
}

base::Result<Sources> PeerClient::Obtain(const ContentId& id, const std::string& url, const os::BeneathRoot& root,
                                         status::Transfer* progress) {
    Fetch f(*this, id, url, root, progress);
    return f.run();
}

std::optional<base::Result<>> PeerClient::Save(const DataEntity& job, const os::BeneathRoot& root, const std::string& rel,
                                               status::Transfer* progress) {
    // An origin whose tags were found not to be MD5s is not asked to vouch again for a while:
    // each of its materials would cost a second download.
    if (originMismatched(job.FileURL)) return std::nullopt;
    auto probed = probeOrigin(job.FileURL);
    if (!probed || !*probed) return std::nullopt;
    const ContentId id = **probed;
    const std::string name = shownName(job.FileURL);
    (void)os::makeFolderBeneath(root, kStoreFolder);
    // Two jobs of one content take turns; the second finds the first one's copy.
    FileTurn turn(root.path() + "/" + storeRel(id));
    (void)os::makeFolderBeneath(root, job.KeyPathID);
    if (os::kindBeneath(root, storeRel(id)) == os::EntryKind::File) {
        if (auto r = copyChecked(root, storeRel(id), rel, id); r) {
            (void)os::removeFileBeneath(root, sideName(rel));
            base::log::println("material", name, "from the verified copy", id.text());
            record(name, id, {}, true);
            return base::Result<>{};
        } else {
            base::log::println("verified copy", id.text(), "removed:", r.error());
            (void)os::removeFileBeneath(root, storeRel(id));
        }
    }
    Fetch f(*this, id, job.FileURL, root, progress, rel);
    auto got = f.run();
    if (!got) {
        if (f.originMismatch) {
            rememberMismatch(job.FileURL);
            base::log::println("material", name, "not shared:", got.error());
            return std::nullopt;
        }
        base::log::println("下载资源失败:", got.error());
        return base::Result<>(std::unexpected(got.error()));
    }
    // The sources of the copy that passed its check, with their bytes in it.
    std::string peersText;
    uint64_t inCopy = 0;
    for (const auto& [p, n] : got->peers) {
        peersText += (peersText.empty() ? "" : ",") + p;
        inCopy += n;
    }
    if (inCopy > 0 && got->copyFromOrigin == 0)
        base::log::println("material", name, "from peer", peersText + ":", inCopy, "bytes");
    else if (inCopy == 0)
        base::log::println("material", name, "from the origin:", got->copyFromOrigin, "bytes");
    else
        base::log::println("material", name, "from peer", peersText + ":", inCopy, "bytes, the rest from the origin:",
                           got->copyFromOrigin, "bytes");
    record(name, id, *got, false);
    auto copied = f.materialPlaced() ? base::Result<>{} : copyChecked(root, storeRel(id), rel, id);
    if (!copied) {
        base::log::println("创建资源文件异常：", copied.error());
        return base::Result<>(std::unexpected(copied.error()));
    }
    (void)os::removeFileBeneath(root, sideName(rel));
    return base::Result<>{};
}

void PeerClient::record(const std::string& name, const ContentId& id, const Sources& s, bool fromStore) {
    nlohmann::ordered_json m;
    m["name"] = name;
    m["id"] = id.text();
    m["source"] = fromStore ? "store" : s.fromPeers > 0 && s.fromOrigin == 0 ? "peer" : s.fromPeers == 0 ? "origin" : "peer+origin";
    m["fromPeers"] = s.fromPeers;
    m["fromOrigin"] = s.fromOrigin;
    m["peers"] = nlohmann::ordered_json::array();
    for (const auto& p : s.peers) m["peers"].push_back(p.first);
    std::lock_guard lk(m_);
    materials_.push_back(std::move(m));
    while (materials_.size() > kShownMaterials) materials_.pop_front();
}

nlohmann::ordered_json PeerClient::Report() const {
    nlohmann::ordered_json j;
    std::lock_guard lk(m_);
    j["self"] = lastView_.self;
    j["known"] = nlohmann::ordered_json::array();
    for (const auto& p : lastView_.peers) j["known"].push_back(p.addr);
    j["refused"] = bans_.list();
    j["materials"] = nlohmann::ordered_json::array();
    for (const auto& m : materials_) j["materials"].push_back(m);
    return j;
}

}  // namespace rcsManager::peers
