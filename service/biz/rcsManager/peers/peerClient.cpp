#include "biz/rcsManager/peers/peerClient.h"

#include <algorithm>
#include <cstdio>
#include <random>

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
        std::string bad;                   // what the peer sent that no honest peer sends
    };

    bool open();
    void close();
    void dropMaterialCopy();
    base::Result<> placeMaterial();
    bool truncate();
    bool write(std::string_view chunk);
    base::Result<> fill();
    PeerAnswer fromPeer(const Peer& p);
    base::Result<> fromOrigin();
    void refuse(const std::string& addr, const std::string& why);

    PeerClient& pc_;
    const ContentId& id_;
    const std::string& url_;
    const os::BeneathRoot& root_;
    status::Transfer* progress_;
    std::string part_;
    std::FILE* f_ = nullptr;
    uint64_t have_ = 0;
    Sources src_;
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

bool Fetch::truncate() {
    if (!os::truncateFile(f_, 0) || std::fseek(f_, 0, SEEK_SET) != 0) return false;
    have_ = 0;
    writtenBack_ = 0;
    md5_.emplace(os::HashAlg::md5);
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
        src_.peers.insert(*from_);
    } else {
        src_.fromOrigin += chunk.size();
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

Fetch::PeerAnswer Fetch::fromPeer(const Peer& p) {
    PeerAnswer a;
    os::HttpRequest req;
    req.url = peerUrl(p, id_);
    req.followRedirects = false;
    req.closeConnection = true;
    req.limits = {pc_.opt_.connect, pc_.opt_.progress};
    if (have_ > 0) req.addHeader("Range", base::cat("bytes=", have_, "-"));
    bool taking = false;
    req.onHead = [&](int status, const os::HttpHeaders& headers) {
        a.reached = true;
        a.status = status;
        if (status == 404) a.progress = decimal(headerValue(headers, net::peer::kProgressHeader));
        if (status == 206) {
            auto cr = parseContentRange(headerValue(headers, "Content-Range").value_or(""));
            if (!cr || cr->first != have_ || cr->total != int64_t(id_.length)) {
                a.bad = base::cat("answered ", headerValue(headers, "Content-Range").value_or("no Content-Range"), " for bytes ",
                                  have_, "- of ", id_.length);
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
    from_ = &p.addr;
    uint64_t before = have_;
    auto res = os::httpSend(req, [&](std::string_view chunk) {
        if (!write(chunk)) {
            if (!failedWrite_) a.bad = base::cat("sent more than the ", id_.length, " bytes of the material");
            return false;
        }
        return true;
    });
    from_ = nullptr;
    a.moved = have_ >= before ? have_ - before : have_;
    if (taking && (!res || have_ < id_.length)) a.cut = true;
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

base::Result<> Fetch::fill() {
    std::set<std::string> passed;  // sources given up on for this content
    std::string waitingOn;
    Clock::time_point waitSince{}, lastMove{};
    std::optional<uint64_t> lastProgress;
    bool fetcherMoved = false;  // the fetcher waited on has given bytes or made progress
    bool scan = true;
    std::mt19937 rng{std::random_device{}()};
    while (have_ < id_.length) {
        auto view = pc_.Peers();
        std::vector<Peer> live;
        for (const auto& p : view.peers)
            if (p.addr != view.self && !pc_.bans_.banned(p.addr) && !passed.contains(p.addr)) live.push_back(p);
        if (scan) {
            // A peer that holds a verified copy gives it at once; they are asked in a random order
            // so that the room's requests spread over every holder.
            scan = false;
            std::shuffle(live.begin(), live.end(), rng);
            bool moved = false;
            for (const auto& p : live) {
                PeerAnswer a = fromPeer(p);
                if (!a.bad.empty()) {
                    refuse(p.addr, a.bad);
                    if (!truncate()) return base::fail("truncate failed");
                    moved = true;
                    break;
                }
                if (failedWrite_) return base::fail(base::cat("write ", root_.path(), "/", part_, ": failed"));
                if (a.cut) {
                    base::log::println("peer", p.addr, "passed over for", id_.text() + ": its answer stopped");
                    passed.insert(p.addr);
                }
                if (a.moved > 0 || a.cut) {
                    moved = true;
                    break;
                }
            }
            if (moved) {
                scan = true;
                continue;
            }
        }
        std::vector<std::string> addrs;
        for (const auto& p : live) addrs.push_back(p.addr);
        if (!view.self.empty()) addrs.push_back(view.self);
        auto ranked = rankForContent(id_.text(), addrs);
        if (ranked.empty() || ranked.front() == view.self) return fromOrigin();
        const Peer& fetcher = *std::find_if(live.begin(), live.end(), [&](const Peer& p) { return p.addr == ranked.front(); });
        auto now = Clock::now();
        if (waitingOn != fetcher.addr) {
            // The wait for a fetcher to start counts from the first fetcher on: a PC whose room has
            // not started the chapter waits that long once, not once per absent fetcher. A fetcher
            // that takes over from one that had started gets that time of its own: it may itself
            // still be waiting out the one before it, and passing it over too would send a second
            // PC of the room to the origin.
            if (waitingOn.empty() || fetcherMoved) waitSince = now;
            waitingOn = fetcher.addr;
            lastMove = now;
            lastProgress.reset();
            fetcherMoved = false;
        }
        PeerAnswer a = fromPeer(fetcher);
        std::string giveUp;
        if (!a.bad.empty()) {
            refuse(fetcher.addr, a.bad);
            if (!truncate()) return base::fail("truncate failed");
            continue;
        }
        if (failedWrite_) return base::fail(base::cat("write ", root_.path(), "/", part_, ": failed"));
        if (a.moved > 0 || a.cut) {
            if (a.cut) giveUp = "its answer stopped";
            lastMove = Clock::now();
            fetcherMoved = fetcherMoved || a.moved > 0;
        } else if (!a.reached) {
            giveUp = "not reached";
        } else if (a.status == 503) {
            scan = true;  // busy with other peers: one of them may hold the copy by now
        } else if (a.status == 404 && a.progress) {
            // Its progress moves: from the second look on, once it has moved, the progress
            // deadline holds; until then the start's deadline does.
            if (lastProgress && *a.progress > *lastProgress) {
                lastMove = now;
                fetcherMoved = true;
            } else if (fetcherMoved && now - lastMove > pc_.opt_.progress) {
                giveUp = base::cat("no progress for ", pc_.opt_.progress.count(), " ms");
            } else if (!fetcherMoved && now - waitSince > pc_.opt_.firstByte) {
                giveUp = base::cat("no progress after ", pc_.opt_.firstByte.count(), " ms");
            }
            lastProgress = a.progress;
        } else if (a.status == 404) {
            if (now - waitSince > pc_.opt_.firstByte)
                giveUp = base::cat("not started after ", pc_.opt_.firstByte.count(), " ms");
        } else {
            giveUp = base::cat("answered ", a.status);
        }
        if (!giveUp.empty()) {
            base::log::println("peer", fetcher.addr, "passed over for", id_.text() + ":", giveUp);
            passed.insert(fetcher.addr);
            scan = true;
            continue;
        }
        if (a.moved == 0 && !pc_.pause(pc_.opt_.poll)) return base::fail("stopped");
    }
    return {};
}

base::Result<Sources> Fetch::run() {
    if (!open()) return base::fail(base::cat("cannot open ", root_.path(), "/", part_));
    if (progress_) {
        progress_->total.store(int64_t(id_.length), std::memory_order_relaxed);
        progress_->bytes.store(have_, std::memory_order_relaxed);
    }
    // At most three rounds: a round whose copy fails the check starts again from nothing, without
    // the peers that gave its bytes.
    for (int round = 0; round < 3; ++round) {
        const uint64_t inherited = have_;
        src_.peers.clear();
        Sources before = src_;
        if (auto r = fill(); !r) return std::unexpected(r.error());
        if (auto s = os::syncFile(f_); !s) return std::unexpected(s.error());
        // Checked as it came in, without reading 100 MiB back, unless part of it is from before.
        base::Result<> checked;
        if (md5_) {
            const std::string got = os::hex(md5_->finish());
            md5_.reset();
            if (have_ != id_.length || got != id_.md5)
                checked = base::fail(base::cat(root_.path(), "/", part_, ": ", have_, " bytes with MD5 ", got, ", not ",
                                               id_.length, " with ", id_.md5));
        } else {
            checked = checkFile(root_, part_, id_);
        }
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
        if (!truncate()) return base::fail("truncate failed");
        // Bytes kept from an earlier run may be the ones at fault; those of this round's peers are
        // then not held against them.
        if (inherited == 0) {
            for (const auto& p : src_.peers) refuse(p, "its bytes failed the check against the origin's MD5");
            if (src_.peers.empty() || src_.fromPeers == before.fromPeers) {
                originMismatch = true;
                close();
                (void)os::removeFileBeneath(root_, part_);
                return base::fail(base::cat(url_, ": the origin's bytes do not match its tag ", id_.etag));
            }
        }
    }
    return base::fail(base::cat("no checked copy of ", id_.text(), " after three rounds"));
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

PeerClient::View PeerClient::Peers() {
    View v;
    os::HttpRequest req;
    req.url = base::cat("http://127.0.0.1:", opt_.port, net::peer::kPeersPath);
    req.followRedirects = false;
    req.limits = {std::chrono::seconds(1), std::chrono::seconds(2)};
    auto res = os::httpSend(req);
    if (res && res->status == 200) {
        auto j = nlohmann::json::parse(res->body, nullptr, false);
        if (j.is_object()) {
            if (j.contains("self") && j["self"].is_string()) v.self = j["self"].get<std::string>();
            if (j.contains("peers") && j["peers"].is_array())
                for (const auto& p : j["peers"])
                    if (p.is_object() && p.contains("addr") && p["addr"].is_string()) {
                        Peer peer{p["addr"].get<std::string>(), opt_.port};
                        if (p.contains("port") && p["port"].is_number_unsigned() && p["port"].get<uint64_t>() > 0 &&
                            p["port"].get<uint64_t>() <= 65535)
                            peer.port = uint16_t(p["port"].get<uint64_t>());
                        // Addresses go into URLs: only dotted IPv4 addresses are taken.
                        if (peer.addr.find_first_not_of("0123456789.") == std::string::npos && !peer.addr.empty())
                            v.peers.push_back(peer);
                    }
        }
    }
    std::lock_guard lk(m_);
    lastView_ = v;
    return v;
}

base::Result<Sources> PeerClient::Obtain(const ContentId& id, const std::string& url, const os::BeneathRoot& root,
                                         status::Transfer* progress) {
    Fetch f(*this, id, url, root, progress);
    return f.run();
}

std::optional<base::Result<>> PeerClient::Save(const DataEntity& job, const os::BeneathRoot& root, const std::string& rel,
                                               status::Transfer* progress) {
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
            base::log::println("material", name, "not shared:", got.error());
            return std::nullopt;
        }
        base::log::println("下载资源失败:", got.error());
        return base::Result<>(std::unexpected(got.error()));
    }
    std::string peersText;
    for (const auto& p : got->peers) peersText += (peersText.empty() ? "" : ",") + p;
    if (got->fromPeers > 0 && got->fromOrigin == 0)
        base::log::println("material", name, "from peer", peersText + ":", got->fromPeers, "bytes");
    else if (got->fromPeers == 0)
        base::log::println("material", name, "from the origin:", got->fromOrigin, "bytes");
    else
        base::log::println("material", name, "from peer", peersText + ":", got->fromPeers, "bytes, the rest from the origin:",
                           got->fromOrigin, "bytes");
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
    for (const auto& p : s.peers) m["peers"].push_back(p);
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
