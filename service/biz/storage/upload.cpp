#include "biz/storage/upload.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <exception>
#include <filesystem>
#include <system_error>

#include "base/log.h"
#include "base/select.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/ticker.h"
#include "biz/aliyunlog/aliyunUpload.h"
#include "biz/status.h"
#include "biz/storage/comm.h"
#include "biz/storage/pacer.h"
#include "config/config.h"
#include "config/regConfig.h"
#include "net/httpClient.h"
#include "os/localTime.h"
#include "os/paths.h"

namespace storage {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kDefaultJobMinutes = 10;

std::atomic<UploadModule*> running{nullptr};

std::string localFileOf(const fileUplaod& f) { return f.Path + os::kSep + f.Name; }

std::chrono::milliseconds jobPeriod() {
    int64_t minutes = config::Storage.JobTime;
    if (minutes <= 0) {
        base::log::println("storage jobTime is not a positive number of minutes, scanning every", kDefaultJobMinutes,
                           "minutes");
        minutes = kDefaultJobMinutes;
    }
    return std::chrono::minutes(minutes);
}

}  // namespace

UploadModule::UploadModule(UploadOptions opt) : opt_(std::move(opt)) {
    if (!opt_.handle) opt_.handle = [](const fileUplaod& f, int i) { upload(f, i); };
    if (opt_.period <= std::chrono::milliseconds::zero()) opt_.period = jobPeriod();
}

UploadModule::~UploadModule() { stop(); }

void UploadModule::work() {
    tasks_.emplace_back([this] { scanDirctory(); });
    tasks_.emplace_back([this] { scans(); });
    for (int i = 0; i < 2; ++i) tasks_.emplace_back([this, i] { uploadWork(i); });
}

void UploadModule::stop() {
    {
        std::lock_guard lk(stopMu_);
        stopped_ = true;
    }
    stopCv_.notify_all();
    fileObj.close();
    quit_.close();
    for (auto& t : tasks_)
        if (t.joinable()) t.join();
    tasks_.clear();
}

bool UploadModule::pause(std::chrono::milliseconds ms) {
    std::unique_lock lk(stopMu_);
    return !stopCv_.wait_for(lk, ms, [&] { return stopped_; });
}

void UploadModule::RecvScanOrder() { askScan(); }

void UploadModule::askScan() {
    {
        std::lock_guard lk(stopMu_);
        if (scansAsked_ + (scanRunning_ ? 1 : 0) >= 2) return;
        ++scansAsked_;
    }
    stopCv_.notify_all();
}

void UploadModule::scanDirctory() {
    // The loop only takes ticks; the scans run on the scan task, so a stalled store never keeps a
    // tick or an order waiting.
    base::Ticker ticker(opt_.period);
    base::Select sel;
    sel.recv(ticker.C(), [this](base::Ticker::Clock::time_point) { askScan(); }).recv(quit_, [](int) {});
    while (sel.wait()) {
    }
}

void UploadModule::scans() {
    for (;;) {
        {
            std::unique_lock lk(stopMu_);
            stopCv_.wait(lk, [&] { return stopped_ || scansAsked_ > 0; });
            if (stopped_) return;
            --scansAsked_;
            scanRunning_ = true;
        }
        execScanDirectory();
        std::lock_guard lk(stopMu_);
        scanRunning_ = false;
    }
}

void UploadModule::execScanDirectory() {
    std::lock_guard scan(scanMutex);
    if (opt_.sweepUploads) SweepAbandonedUploads();
    const std::string root = opt_.root ? *opt_.root : config::RegConfs.TempPath;
    // The scan ends when every folder's task has: joined, not counted down. The Windows runtime's
    // std::latch can miss its last count and leave the scan waiting for good.
    std::vector<std::thread> folders;
    for (const auto& c : kCategories) {
        try {
            folders.emplace_back([&, c] { randomPath(root, c.folder, c.type); });
        } catch (const std::system_error& e) {
            // The folder waits for the next scan.
            base::task::logStartFailure("folder scan", e.what());
        }
    }
    for (auto& t : folders) t.join();
    if (opt_.onScanDone) opt_.onScanDone();
}

bool UploadModule::claim(const std::string& file) {
    std::lock_guard lk(inFlightMu_);
    return inFlight_.insert(file).second;
}

void UploadModule::release(const std::string& file) {
    std::lock_guard lk(inFlightMu_);
    inFlight_.erase(file);
}

void UploadModule::randomPath(const std::string& root, const std::string& path, const std::string& ftype) {
    const std::string folder = root + path;
    base::log::out(base::join("开始扫描文件夹：", folder));

    // The folder is held from here until the last file found in it is done: the pupil's session
    // can write here, and a folder swapped for a link meanwhile is not followed.
    auto held = os::BeneathRoot::Hold(folder);
    if (!held) {
        base::log::println("upload folder refused:", held.error());
        return;
    }
    if (!*held) return;
    auto listing = os::listBeneath(**held, "");
    if (!listing) return;

    const bool sci = ftype == "sciimgs";
    const int64_t minAgeNs = std::chrono::duration_cast<std::chrono::nanoseconds>(opt_.minAge).count();
    for (const auto& e : listing->entries) {
        const std::string& name = e.name;
        if (e.kind == os::EntryKind::Folder || e.kind == os::EntryKind::FolderLink) {
            base::log::println("此文件是目录忽略掉：", name);
            continue;
        }
        if (e.kind != os::EntryKind::File) {
            // A link or a device: what it leads to is not the folder's.
            base::log::println("upload folder entry is not a plain file, left alone:", folder + os::kSep + name);
            continue;
        }
        if (!sci) {
            const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch()).count();
            if (!(now - minAgeNs > e.modifiedNs)) continue;
        }
        fileUplaod f{name, ftype, folder, *held};
        const std::string local = localFileOf(f);
        if (!claim(local)) continue;  // a worker has it still
        if (!fileObj.send(std::move(f))) {
            release(local);
            return;
        }
        if (auto* counts = status::agent().uploads.of(path)) counts->found.fetch_add(1);
        if (!pause(sci ? opt_.sciPause : std::chrono::milliseconds(loopWait.load()))) return;
    }
}

void UploadModule::uploadWork(int i) {
    while (auto f = fileObj.recv()) {
        opt_.handle(*f, i);
        release(localFileOf(*f));
        if (opt_.onFileDone) opt_.onFileDone(*f);
    }
}

bool Start() {
    UploadModule* m = nullptr;
    try {
        m = new UploadModule();  // runs until the process ends
        // Orders that come from here on wait for the scan loop instead of being dropped.
        running.store(m);
        base::log::println("bucketName:", config::Storage.BucketName);
        m->work();
        return true;
    } catch (const std::exception& e) {
        base::log::println("Storage panic", e.what());
        if (m) {
            running.store(nullptr);
            m->stop();  // releases an order that waits for the loop
        }
        return false;
    }
}

void RecvScanOrder() {
    if (auto* m = running.load()) {
        m->RecvScanOrder();
        return;
    }
    base::log::line("scan order dropped: the upload module is not running");
}

// ---- the upload of one file

namespace {

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(sep, start);
        parts.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) return parts;
        start = p + 1;
    }
}

// A decimal integer with an optional sign, or 0.
long long decimalOrZero(const std::string& s) {
    std::string_view v = s;
    if (v.starts_with('+')) {
        v.remove_prefix(1);
        if (v.starts_with('-')) return 0;
    }
    long long n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    return ec == std::errc() && p == v.data() + v.size() && !v.empty() ? n : 0;
}

// A file on its way to the store, in the status: its progress while it is sent, and at the end
// whether it was stored or why not. A file that ends neither way (a filter kept it) counts as
// neither.
class Shown {
public:
    Shown(const fileUplaod& f, uint64_t size)
        : counts_(status::agent().uploads.of(f.Type)), transfer_(status::agent().uploads.current, f.Name, int64_t(size),
                                                                  folderOf(f.Type)) {}
    std::function<void(uint64_t)> onSent() {
        return [t = &*transfer_](uint64_t sent) { t->bytes.store(sent, std::memory_order_relaxed); };
    }
    // nullopt: stored; else the error text.
    void finish(std::optional<std::string> error) {
        if (!counts_) return;
        if (!error) {
            counts_->stored.fetch_add(1);
            counts_->bytes.fetch_add(transfer_->bytes.load());
        } else {
            counts_->failed.fetch_add(1);
            counts_->lastError.set(std::move(*error));
        }
    }

private:
    static std::string folderOf(const std::string& type) {
        for (const auto& c : kCategories)
            if (type == c.type) return c.folder;
        return type;
    }
    status::UploadFolder* counts_;
    status::RunningScope transfer_;
};

// The file opened once in its held folder; nullopt, after a log line where it says something,
// when it cannot be: a file the recorder still writes waits for the next scan.
std::optional<os::HeldFile> holdFile(const fileUplaod& f) {
    std::optional<os::BeneathRoot> folder = f.Folder;
    if (!folder) {
        auto held = os::BeneathRoot::Hold(f.Path);
        if (!held || !*held) {
            HandleError(held ? base::Error("open " + f.Path + ": no such folder") : held.error());
            return std::nullopt;
        }
        folder = **held;
    }
    bool busy = false;
    auto file = os::HeldFile::Open(*folder, f.Name, &busy);
    if (!file) {
        if (busy) base::log::println(localFileOf(f), "is still being written; left for the next scan");
        else HandleError(file.error());
        return std::nullopt;
    }
    return std::move(*file);
}

// Removes the stored file through its handle. A file written or replaced after it was read is
// kept and goes up at the next scan; any other failing removal is ignored (the file is then
// offered again by the next scan and stored again under the same key).
void removeFile(const os::HeldFile& file) {
    bool changed = false;
    if (auto ok = file.remove(&changed); !ok && changed)
        base::log::println(file.path(), "changed after it was read; kept for the next scan:", ok.error());
}

// The upload pace of the workers, shared by the snapshots.
void pace(size_t bytes) { uploadPacer().take(bytes); }

bool sizeAcceptable(int64_t bytes, int64_t size) {
    base::log::out(base::join("upload img size :", static_cast<long long>(bytes)));
    return !(bytes / 1024 > size || bytes <= 0);
}

}  // namespace

std::string objectKey(const std::string& objectPath, const std::string& type, const std::string& name) {
    if (type == "audios" || type == "imgs") {
        auto dot = name.find('.');
        if (dot != std::string::npos) {
            auto fields = split(name.substr(0, dot), '-');
            if (fields.size() >= 2) return base::cat(objectPath, fields[0], "/", fields[1], "/", type, "/", name);
        }
    }
    return base::cat(objectPath, type, "/", name);
}

std::string sciDayPrefix(std::time_t now) {
    std::tm tm = os::localTime(now);
    char b[32];
    std::snprintf(b, sizeof b, "online/%04d-%02d-%02d/", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return b;
}

void upload(const fileUplaod& fupload, int) {
    const std::string local = localFileOf(fupload);
    base::log::println("开始上传文件：", local);
    if (fupload.Type == "sciimgs") {
        uploadSciImg(fupload);
        return;
    }
    auto file = holdFile(fupload);
    if (!file) return;
    const std::string key = objectKey(config::Storage.ObjectPath, fupload.Type, fupload.Name);
    Shown shown(fupload, file->size());
    auto ok = PutFile(key, *file, shown.onSent());
    base::log::out(base::join("上传阿里云文件：", fupload.Name));
    shown.finish(ok ? std::nullopt : std::optional(ok.error().text));
    if (ok) removeFile(*file);
}

void uploadSciImg(const fileUplaod& fupload) {
    if (!filterSuffix(fupload.Name, "jpg") && !filterSuffix(fupload.Name, "png")) return;
    const std::string local = localFileOf(fupload);
    auto file = holdFile(fupload);
    if (!file) return;
    if (!sizeAcceptable(int64_t(file->size()), 2048)) return;

    const std::string day = sciDayPrefix();
    aliyunlog::OssUploader uploader;
    Shown shown(fupload, file->size());
    auto put = uploader.PostSnapShot(day + fupload.Name, local, 3, shown.onSent(), pace, &*file);
    base::log::out(base::join("上传阿里云文件：", fupload.Name, day));
    if (!put.ok) {
        shown.finish(put.err ? put.err->text : std::string("store failed"));
        aliyunlog::PostLog(base::cat("send to aliyun oss fail.|", fupload.Name, "|", put.err ? put.err->text : ""));
        return;
    }
    aliyunlog::PostLog("send to aliyun oss success. |" + fupload.Name);

    auto parts = split(fupload.Name, '.');
    if (parts.size() < 2) return;
    auto fields = split(parts[0], '_');
    if (fields.size() < 6) return;
    aliyunlog::SnapParam p;
    p.Cid = fields[1];
    p.Cnum = fields[2];
    p.Lnum = fields[3];
    p.InteractionId = fields[4];
    p.ImgType = decimalOrZero(fields[5]);
    p.ImgUrl = config::SnapConf.PublicUrl + day + fupload.Name;
    aliyunlog::PostLog(p.ImgUrl);

    auto json = aliyunlog::ToJson(p);
    if (!json) {
        aliyunlog::PostError(json.error());
        return;
    }
    aliyunlog::PostLog(*json);
    auto answer = net::PostJson(config::Storage.SnapSendUrl, *json);
    if (!answer) {
        aliyunlog::PostLog("发送截图到服务端失败 :" + answer.error().text);
        shown.finish("发送截图到服务端失败 :" + answer.error().text);
        return;
    }
    aliyunlog::PostLog(*answer);
    if (!answer->empty()) {
        shown.finish(std::nullopt);
        removeFile(*file);
    }
}

bool filterSuffix(const std::string& filename, const std::string& needSuffix) {
    auto parts = split(filename, '.');
    return parts.size() >= 2 && parts[1] == needSuffix;
}

bool filterFileSize(const std::string& filepath, int64_t size) {
    std::error_code ec;
    auto bytes = fs::file_size(os::toPath(filepath), ec);
    if (ec) return true;
    return sizeAcceptable(int64_t(bytes), size);
}

}  // namespace storage
