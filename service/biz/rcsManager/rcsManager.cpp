#include "biz/rcsManager/rcsManager.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/percent.h"
#include "base/task.h"
#include "biz/localService.h"
#include "biz/rcsManager/fileTurn.h"
#include "biz/rcsManager/partialFile.h"
#include "biz/rcsManager/peers/lanProgram.h"
#include "biz/rcsManager/peers/peerClient.h"
#include "biz/rcsManager/peers/peerStore.h"
#include "biz/startClass.h"
#include "biz/status.h"
#include "config/config.h"
#include "entity/commandEntity.h"
#include "net/fileAnswer.h"
#include "net/httpClient.h"
#include "os/beneath.h"
#include "os/crypto.h"
#include "os/entryName.h"
#include "os/mappedFile.h"
#include "os/paths.h"
#include "os/registry.h"
#include "os/userProcess.h"

namespace rcsManager {

namespace {

constexpr const char* kNoKeyFolder = "资源路径不存在";
constexpr const char* kNoFile = "资源未下载或不存在";
constexpr const char* kScanFailed = "扫描文件夹错误，err:";
constexpr const char* kNoMaterials = "返回null，退出";
constexpr const char* kTypes = "img,audio,video";
constexpr const char* kRootNotOpen = "cache folder not opened, tried again at each download and expiry scan:";
constexpr const char* kRootOpened = "cache folder opened:";

// The secret this start of the agent shares with its LAN program alone (net/peerProtocol.h): made
// once, at the first of startSharing and StartLanProgram, which may come in either order.
const std::string& lanSecret() {
    static const std::string secret = os::hex(os::randomBytes(16));
    return secret;
}

int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

bool isSafeName(const std::string& name) { return os::isPlainName(name); }

std::string escapeSegment(const std::string& s) {
    // A segment of only dots would be read as "this folder" or "the folder above".
    if (s == "." || s == "..") return s == "." ? "%2E" : "%2E%2E";
    return base::percentEncode(s);
}

RcsMng::RcsMng(RcsOptions opt) : opt_(opt) {}

RcsMng::~RcsMng() { Stop(); }

void RcsMng::Init(const std::string& port) {
    auto key = os::RegKey::Open(kRegistryKey, os::RegView::Bit64);
    if (!key) {
        base::log::println("64位注册表取失败， err：", key.error());
        key = os::RegKey::Open(kRegistryKey, os::RegView::Default);
        if (!key) {
            base::log::println("32位注册表取失败， err：", key.error());
            return;
        }
    }
    std::string temp = key->String("temp path").value_or("");
    Start(temp + "resource", port);
}

bool RcsMng::OpenRoot(const std::string& root) {
    insPaht = root;
    base::log::println("初始化缓存目录，path：", insPaht);
    // Held from here on: a link or another folder put in its place later is never followed, and
    // a link found here now could lead the removal of old key folders anywhere.
    auto held = os::BeneathRoot::Open(insPaht);
    if (!held) {
        base::log::println(kRootNotOpen, held.error());
        return false;
    }
    std::lock_guard lk(rootM_);
    root_ = std::move(*held);
    return true;
}

std::optional<os::BeneathRoot> RcsMng::servedRoot() const {
    std::lock_guard lk(rootM_);
    return root_;
}

// A root that could not be opened at start (its parent folder came later), or one removed while
// held, is opened here; a link in its place stays refused.
base::Result<os::BeneathRoot> RcsMng::workRoot() {
    std::lock_guard lk(rootM_);
    if (root_ && !root_->gone()) return *root_;
    auto held = os::BeneathRoot::Open(insPaht);
    if (!held) return held;
    base::log::println(kRootOpened, insPaht);
    root_ = *held;
    return held;
}

void RcsMng::Start(const std::string& root, const std::string& port) {
    OpenRoot(root);
    startSharing();
    for (int i = 0; i < 4; ++i) tasks_.emplace_back([this, i] { saveWork(i); });
    server_ = std::make_unique<net::LocalServer>(biz::LocalServiceOptions());
    server_->Handle(kStartClassPath, [this](const auto& q, auto& r) { StartClass(q, r); },
                    net::LocalServer::Access::changesState);
    // Opening a file and handing it to the connection is quick work.
    using net::LocalServer;
    server_->Handle(kGetResourcePath, [this](const auto& q, auto& r) { GetResource(q, r); }, LocalServer::Access::readOnly,
                    LocalServer::Work::quick);
    server_->Handle(kMaterialPattern, [this](const auto& q, auto& r) { GetResource(q, r); }, LocalServer::Access::readOnly,
                    LocalServer::Work::quick);
    biz::AddStatusRoute(*server_);
    tasks_.push_back(net::ServeInTask(*server_, port));
    tasks_.emplace_back([this] { scan(); });
    ticker_ = std::make_unique<base::Ticker>(opt_.scanPeriod);
    tasks_.emplace_back([this] { onScanOverdue(); });
}

int64_t RcsMng::scanNow() const { return opt_.now ? opt_.now() : nowSeconds(); }

int RcsMng::WaitBound() { return server_ ? server_->WaitBound() : 0; }

void RcsMng::startSharing() {
    if (!opt_.sharing && !config::PeerConf.Share) return;
    peers::PeerOptions po = opt_.sharing ? *opt_.sharing : peers::PeerOptions{};
    if (!opt_.sharing) {
        po.port = config::PeerConf.Port;
        po.secret = lanSecret();
        po.onUnproven = [this] {
            std::lock_guard lk(lanM_);
            if (lanProgram_) lanProgram_->Renew();
        };
    }
    // The store is made again with the root when the root comes later (the first save job).
    if (auto root = workRoot(); !root) base::log::line(root.error().text);
    else if (auto r = os::makeFolderBeneath(*root, peers::kStoreFolder); !r) base::log::line(r.error().text);
    peers_ = std::make_unique<peers::PeerClient>(po);
    status::agent().setPeers([p = peers_.get()] { return p->Report(); });
}

void RcsMng::StartLanProgram() {
    if (opt_.sharing) return;  // tests bring their own peers
    const auto& conf = config::PeerConf;
    const std::string program = config::Storage.RunPath + os::kSep + "halden-peer" + os::kExeSuffix;
    if (!conf.Share) {
        peers::stopLeftLanService(program);
        return;
    }
    std::lock_guard lk(lanM_);
    if (lanEnded_) return;
    for (const auto& h : conf.RefusedHosts)
        base::log::println("peers: host", base::quote(h), "left out: not a private or link-local IPv4 address");
    peers::LanProgramOptions lo;
    lo.program = program;
    lo.secret = lanSecret();
    if (!os::kLanProgramIsService) {
        lo.user = peers::lanProgramUser(conf.User, os::userExists);
        base::log::println("halden-peer runs as user", lo.user + ":",
                           !conf.User.empty()            ? "named in the settings"
                           : lo.user == peers::kLanAccount ? "the system's account for it"
                                                           : base::cat("the system has no account ", peers::kLanAccount));
    }
    lo.store = insPaht + os::kSep + peers::kStoreFolder;
    lo.settings = config::SettingsPath;
    lo.port = conf.Port;
    lo.hosts = conf.Hosts;
    lanProgram_ = std::make_unique<peers::LanProgram>(std::move(lo));
    lanProgram_->Start();
}

void RcsMng::EndLanProgram() {
    std::lock_guard lk(lanM_);
    lanEnded_ = true;
    if (lanProgram_) lanProgram_->Stop();
}

void RcsMng::Stop() {
    chapters_.Close();
    if (peers_) peers_->Stop();
    EndLanProgram();
    dataEntity.close();
    if (server_) server_->Stop();
    if (ticker_) {
        ticker_->stop();
        ticker_->C().close();
    }
    {
        std::unique_lock lk(m_);
        cv_.wait(lk, [this] { return downloads_ == 0; });
    }
    for (auto& t : tasks_)
        if (t.joinable()) t.join();
    tasks_.clear();
    if (peers_) status::agent().setPeers({});
}

bool RcsMng::spawn(std::function<void()> fn) {
    {
        std::lock_guard lk(m_);
        ++downloads_;
    }
    auto done = [this] {
        std::lock_guard lk(m_);
        if (--downloads_ == 0) cv_.notify_all();
    };
    // Without a thread the waiting chapters wait for the next start-class request.
    if (base::task::startDetached("material download", [fn = std::move(fn), done] {
            fn();
            done();
        }))
        return true;
    done();
    return false;
}

void RcsMng::StartClass(const net::LocalRequest& req, net::LocalResponse& res) {
    entity::CourseContext c = biz::RecordStartClass(req);
    auto added = chapters_.Add({c.ChapterId, c.CourseId});
    if (added.added == ChapterQueue::Added::displaced)
        base::log::println("material download dropped for a newer chapter:", base::loggable(added.displaced.chapterId),
                           base::loggable(added.displaced.courseId));
    if (added.startRunner && !spawn([this] { chapters_.Run([this](const Chapter& ch) { DownLoad(ch.chapterId, ch.courseId); }); }))
        chapters_.RunnerNotStarted();
    res.status = 200;
}

void RcsMng::GetResource(const net::LocalRequest& req, net::LocalResponse& res) {
    std::string key = req.FormValue("rcsKey");
    std::string name = req.FormValue("rcsName");
    // Two lines, one write: this route is the one the classroom client calls most.
    base::log::lines({base::join("rcsKey", base::loggable(key)), base::join("rcsName", base::loggable(name))});

    // An empty key names the cache root itself. Below the root nothing is reached through a link:
    // a pupil who can write into the cache must not make the service serve other folders.
    // A root not opened yet holds no key folder.
    std::optional<os::BeneathRoot> root = servedRoot();
    const bool keyNamed = root && (key.empty() || isSafeName(key));
    // Sent from the file by the system, or read in pieces (several ranges), so memory does not
    // grow with its size. Read, never mapped: a file that another process cuts short meanwhile
    // ends the answer early, not the process.
    base::Result<os::MappedFile> file = base::fail("refused name");
    // A download's working files are never served: a partial would pass for the material.
    if (keyNamed && isSafeName(name) && !isWorkingName(name))
        file = os::MappedFile::OpenBeneath(*root, key.empty() ? name : key + "/" + name);
    if (!file) {
        // Which of the two is missing is asked only now: the file is what is asked for most.
        const bool keyFolder = keyNamed && (key.empty() || os::kindBeneath(*root, key) == os::EntryKind::Folder);
        res.status = 404;
        res.body = keyFolder ? kNoFile : kNoKeyFolder;
        return;
    }
    net::StoredFile stored{file->size(), file->modifiedNs(),
                           net::BodyStream{file->size(),
                                           [f = *file, piece = std::string()](uint64_t offset, size_t n) mutable {
                                               piece = f.ReadAt(offset, n);
                                               return std::string_view(piece);
                                           },
                                           net::FileStretch{*file, 0}}};
    net::AnswerFile(req, res, std::move(stored));
}

void RcsMng::DownLoad(const std::string& chapterId, const std::string& courseId) {
    std::string url = base::cat(config::ServerConf.Domain, "/classroom/v1/chapter/", escapeSegment(chapterId),
                                "/material/", kTypes, "?courseId=", base::percentEncode(courseId), "&rule=no");
    auto body = net::GetByte(url);
    if (!body) {
        base::log::out(body.error().text);
        return;
    }
    nlohmann::json data = nlohmann::json::parse(*body, nullptr, false);
    if (data.is_discarded() || !data.is_object()) {
        std::string why = data.is_discarded() ? "not valid JSON" : base::cat("a JSON ", data.type_name(), ", not an object");
        base::log::line(base::cat("解析返回数据错误，返回数据：", *body, ", 错误数据：", why));
        return;
    }
    base::log::out(base::cat("收到课程资源： ", data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
    auto it = data.find("materials");
    if (it == data.end() || it->is_null()) {
        base::log::line(kNoMaterials);
        return;
    }
    if (!it->is_array()) {
        base::log::println("materials is not a list:", it->type_name());
        return;
    }
    std::string keyPath = chapterId + "-" + courseId;
    auto hasUrl = [](const nlohmann::json& m) {
        auto u = m.is_object() ? m.find("url") : m.end();
        return m.is_object() && u != m.end() && u->is_string();
    };
    // The whole list counts as queued at once; each job leaves the count when a worker takes it.
    auto& queued = status::agent().downloads.queued;
    int64_t left = std::count_if(it->begin(), it->end(), hasUrl);
    queued.fetch_add(left);
    for (const auto& m : *it) {
        if (!hasUrl(m)) {
            base::log::println("material without url skipped:", m.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
            continue;
        }
        if (!dataEntity.send(DataEntity{m.at("url").get<std::string>(), keyPath})) {
            queued.fetch_sub(left);
            return;
        }
        --left;
    }
}

std::string shownName(const std::string& url) {
    // A signed address carries its signature in the query: never part of what is shown.
    std::string path = url.substr(0, url.find_first_of("?#"));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void RcsMng::saveWork(int) {
    auto& dl = status::agent().downloads;
    while (auto job = dataEntity.recv()) {
        dl.queued.fetch_sub(1);
        status::RunningScope shown(dl.current, shownName(job->FileURL));
        auto root = workRoot();
        if (!root) base::log::println(kCreateFailed, root.error());
        bool ok = root && saveFile(*job, *root, &*shown, peers_.get());
        (ok ? dl.done : dl.failed).fetch_add(1);
    }
}

namespace {

// Working files in a key folder that stays and that no download will ever use: a partial without
// its side file or with one that cannot be read, a side file without its partial. They are left by
// a stop in the middle of a download. A file whose download is running is not touched.
void dropStaleWork(const os::BeneathRoot& root, const std::string& key) {
    constexpr std::string_view part = ".part", side = ".part.meta";
    std::set<std::string> names, materials;
    auto listed = os::listBeneath(root, key);
    if (!listed) return;
    for (auto& e : listed->entries) {
        std::string n = std::move(e.name);
        if (n.ends_with(side)) materials.insert(n.substr(0, n.size() - side.size()));
        else if (n.ends_with(part)) materials.insert(n.substr(0, n.size() - part.size()));
        names.insert(std::move(n));
    }
    for (const auto& m : materials) {
        std::string rel = key + "/" + m;
        if (names.contains(partName(m)) && names.contains(sideName(m)) && readKept(root, sideName(rel))) continue;
        auto turn = FileTurn::TryTake(root.path() + "/" + rel);
        if (!turn) continue;
        for (const auto& n : {partName(m), sideName(m)})
            if (names.contains(n))
                if (auto r = os::removeFileBeneath(root, key + "/" + n); !r) base::log::line(r.error().text);
    }
}

// The store of verified copies is not a key folder: it stays, and each copy in it goes when it
// is as old as a key folder may be. A fetch in progress holds its content's turn.
void expireStore(const os::BeneathRoot& root, int64_t now) {
    auto listed = os::listBeneath(root, peers::kStoreFolder);
    if (!listed) return;
    for (const auto& e : listed->entries) {
        if (e.kind != os::EntryKind::File) continue;
        std::string rel = std::string(peers::kStoreFolder) + "/" + e.name;
        auto born = os::creationTimeBeneath(root, rel);
        if (!born || now - *born <= overdueTime) continue;
        std::string content = e.name.ends_with(".part") ? e.name.substr(0, e.name.size() - 5) : e.name;
        auto turn = FileTurn::TryTake(root.path() + "/" + peers::kStoreFolder + "/" + content);
        if (!turn) continue;
        if (auto r = os::removeFileBeneath(root, rel); !r) base::log::line(r.error().text);
    }
}

}  // namespace

void scanOverdueRcs(const os::BeneathRoot& root) { scanOverdueRcs(root, nowSeconds()); }

void scanOverdueRcs(const os::BeneathRoot& root, int64_t now) {
    auto listed = os::listBeneath(root, "");
    if (!listed) {
        base::log::println(kScanFailed, listed.error());
        return;
    }
    // On Windows such a name reaches another entry than the one listed; nothing is done through it.
    for (const auto& n : listed->refused) base::log::println("cache entry left alone, not a plain name:", base::quote(n));
    for (const auto& e : listed->entries) {
        // A link that stands for a key folder ages like one, but only the link itself goes.
        if (e.kind != os::EntryKind::Folder && e.kind != os::EntryKind::FolderLink) continue;
        if (e.name == peers::kStoreFolder && e.kind == os::EntryKind::Folder) {
            expireStore(root, now);
            continue;
        }
        auto born = os::creationTimeBeneath(root, e.name);
        if (!born) {
            base::log::line(born.error().text);
            continue;
        }
        if (now - *born <= overdueTime) {
            if (e.kind == os::EntryKind::Folder) dropStaleWork(root, e.name);
            continue;
        }
        if (auto r = os::removeTreeBeneath(root, e.name); !r) base::log::line(r.error().text);
    }
}

// A root that cannot be opened cannot be listed: the scan says so, as for any listing that fails.
void RcsMng::scan() {
    auto root = workRoot();
    if (!root) {
        base::log::println(kScanFailed, root.error());
        return;
    }
    scanOverdueRcs(*root, scanNow());
}

void RcsMng::onScanOverdue() {
    while (ticker_->C().recv()) scan();
}

}  // namespace rcsManager
