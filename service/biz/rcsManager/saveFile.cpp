// One download job: the body goes to "<name>.part" beside the material and replaces the old copy
// only once it is whole. A download cut in the middle keeps its partial with the server's
// validator, and the next job for the same file asks only for the rest.
#include <cstdio>
#include <optional>

#include "base/log.h"
#include "biz/rcsManager/fileTurn.h"
#include "biz/rcsManager/partialFile.h"
#include "biz/rcsManager/peers/peerClient.h"
#include "biz/rcsManager/rcsManager.h"
#include "biz/status.h"
#include "net/httpClient.h"
#include "os/beneath.h"
#include "os/fileSync.h"

namespace rcsManager {

namespace {

constexpr const char* kDownloadFailed = "下载资源失败:";

// The body of a file is written in pieces of this size.
constexpr size_t kWriteBuffer = 64 * 1024;
// A long download records how far it has come, on the disk, every so many bytes, so that a power
// cut or a stopped service costs at most this much of it.
constexpr uint64_t kCheckpoint = 8 * 1024 * 1024;

std::string lastSegment(const std::string& url) {
    size_t slash = url.rfind('/');
    return slash == std::string::npos ? url : url.substr(slash + 1);
}

class Saver {
public:
    Saver(const DataEntity& job, const os::BeneathRoot& root, status::Transfer* progress)
        : job_(job), progress_(progress), root_(root), rel_(job.KeyPathID + "/" + lastSegment(job.FileURL)), part_(partName(rel_)),
          side_(sideName(rel_)) {}

    ~Saver() { closeFile(); }

    base::Result<> run() {
        loadKept();
        auto res = fetch();
        if (take_ == Take::Restart) {
            base::log::println("partial download of", root_.path() + "/" + rel_, "thrown away:", why_);
            discard();
            res = fetch();
        }
        return finish(res);
    }

private:
    // A partial of the same address with a validator is resumed; anything else left under the
    // working names is stale and goes.
    void loadKept() {
        std::optional<Kept> kept = readKept(root_, side_);
        if (kept && kept->urlHash != hashOfUrl(job_.FileURL)) kept.reset();
        if (kept && kept->have > 0 && (kept->length < 0 || kept->have < kept->length)) {
            if (auto opened = os::appendFileBeneath(root_, part_); opened) {
                f_ = opened->f;
                // Only the recorded bytes count: what lies past them was written after the last
                // record and may never have reached the disk.
                const auto have = uint64_t(kept->have);
                if (opened->size > have) {
                    base::log::println("partial download of", root_.path() + "/" + rel_, "cut from", opened->size, "to the", have,
                                       "bytes recorded");
                    if (!os::truncateFile(f_, have)) opened->size = 0;
                    else opened->size = have;
                }
                if (opened->size == have) {
                    kept_ = record_ = kept;
                    have_ = checkpointed_ = have;
                    return;
                }
            }
        }
        discard();
    }

    base::Result<os::HttpResponse> fetch() {
        net::StreamOptions opt;
        if (kept_) opt.headers = {{"Range", base::cat("bytes=", have_, "-")}, {"If-Range", kept_->validator()}};
        opt.onHead = [this](int status, const os::HttpHeaders& headers) { return onHead(status, headers); };
        received_ = 0;
        headSeen_ = false;
        take_ = Take::FromZero;
        return net::GetStream(job_.FileURL, [this](std::string_view chunk) { return write(chunk); }, opt);
    }

    bool onHead(int status, const os::HttpHeaders& headers) {
        headSeen_ = true;
        take_ = kept_ ? judgeAnswer(status, headers, *kept_, have_, why_) : Take::FromZero;
        if (take_ == Take::Restart) return false;
        if (take_ == Take::Append) {
            expected_ = parseContentRange(headerValue(headers, "Content-Range").value_or(""))->total;
            resumable_ = true;
            checkpointed_ = have_;
            shown(have_);
            return true;
        }
        // From zero: whatever partial there was goes, and this answer's validator is kept for
        // the case that it is cut too. Only a 200 is worth resuming; an error page is not.
        discard();
        expected_ = -1;
        if (auto len = headerValue(headers, "Content-Length")) {
            try {
                expected_ = std::stoll(*len);
            } catch (...) {
            }
        }
        shown(0);
        if (!create()) return false;
        if (status == 200)
            if (auto k = keptFrom(job_.FileURL, headers); k && writeSide(*k)) {
                record_ = k;
                resumable_ = true;
            }
        return true;
    }

    // The key folder and the ".part" come only once the server has answered, so a material that
    // cannot be reached leaves no empty key folder behind. The root is open by then.
    bool create() {
        (void)os::makeFolderBeneath(root_, job_.KeyPathID);
        auto opened = os::createFileBeneath(root_, part_);
        if (!opened) {
            base::log::println(kCreateFailed, opened.error());
            createFailed_ = opened.error();
            return false;
        }
        f_ = *opened;
        std::setvbuf(f_, nullptr, _IOFBF, kWriteBuffer);
        return true;
    }

    bool writeSide(const Kept& k) {
        auto f = os::createFileBeneath(root_, side_);
        if (!f) return false;
        std::string text = encodeKept(k);
        bool ok = std::fwrite(text.data(), 1, text.size(), *f) == text.size();
        ok = std::fclose(*f) == 0 && ok;
        if (!ok) (void)os::removeFileBeneath(root_, side_);
        return ok;
    }

    bool write(std::string_view chunk) {
        if (!f_) return false;
        // A server that sends past the length it announced is not followed there.
        if (expected_ >= 0 && have_ + received_ + chunk.size() > uint64_t(expected_)) {
            overflow_ = true;
            return false;
        }
        received_ += chunk.size();
        writeFailed_ = std::fwrite(chunk.data(), 1, chunk.size(), f_) != chunk.size();
        if (progress_) {
            progress_->bytes.store(have_ + received_, std::memory_order_relaxed);
            status::agent().downloads.bytes.fetch_add(chunk.size(), std::memory_order_relaxed);
        }
        if (!writeFailed_ && resumable_ && have_ + received_ - checkpointed_ >= kCheckpoint) writeFailed_ = !checkpoint();
        return !writeFailed_;
    }

    // The partial's bytes go to the disk first, and only then does the side file say how many
    // there are: a record never counts bytes that a power cut could still take.
    bool checkpoint() {
        if (auto s = os::syncFile(f_); !s) {
            writeError_ = s.error().text;
            return false;
        }
        Kept k = *record_;
        k.have = int64_t(have_ + received_);
        checkpointed_ = have_ + received_;
        if (!writeSide(k)) resumable_ = false;
        return true;
    }

    // What the status shows of this download once its answer's head is in.
    void shown(uint64_t from) {
        if (!progress_) return;
        progress_->total.store(expected_, std::memory_order_relaxed);
        progress_->bytes.store(from, std::memory_order_relaxed);
    }

    bool closeFile() {
        if (!f_) return true;
        bool ok = std::fclose(f_) == 0;
        f_ = nullptr;
        return ok;
    }

    // The partial and its side file go; either may be missing.
    void discard() {
        closeFile();
        (void)os::removeFileBeneath(root_, part_);
        (void)os::removeFileBeneath(root_, side_);
        kept_.reset();
        record_.reset();
        have_ = checkpointed_ = 0;
        resumable_ = false;
    }

    base::Result<> fail(base::Error e) {
        discard();
        return std::unexpected(std::move(e));
    }

    base::Result<> finish(const base::Result<os::HttpResponse>& res) {
        if (createFailed_) return fail(*createFailed_);
        if (!res && !headSeen_) {
            // No answer: a partial that was there waits for the next job.
            closeFile();
            base::log::println(kDownloadFailed, res.error());
            return std::unexpected(res.error());
        }
        if (overflow_) {
            base::Error e(base::cat("GET ", job_.FileURL, ": more than the announced ", expected_, " bytes"));
            base::log::println(kDownloadFailed, e);
            return fail(e);
        }
        // An empty body gives no piece, but its file is stored all the same.
        if (res && !f_ && take_ == Take::FromZero && !create()) return fail(*createFailed_);
        // On the disk before the file is renamed into place or its length recorded.
        if (f_ && !writeFailed_)
            if (auto s = os::syncFile(f_); !s) {
                writeFailed_ = true;
                writeError_ = s.error().text;
            }
        bool closed = closeFile();
        if (writeFailed_ || !closed) return fail(base::Error(base::cat("write ", root_.path(), "/", part_, ": ", writeError_)));
        uint64_t total = have_ + received_;
        // A connection closed before the announced length is a cut download, not a short file.
        std::optional<base::Error> cut;
        if (!res) {
            cut = res.error();
        } else if (auto len = headerValue(res->headers, "Content-Length"); len && *len != std::to_string(received_)) {
            cut = base::Error(base::cat("GET ", job_.FileURL, ": body ended after ", received_, " of ", *len, " bytes"));
        } else if (expected_ >= 0 && int64_t(total) != expected_) {
            cut = base::Error(base::cat("GET ", job_.FileURL, ": file ended after ", total, " of ", expected_, " bytes"));
        }
        if (cut) {
            base::log::println(kDownloadFailed, *cut);
            if (!resumable_ || total == 0) return fail(*cut);
            Kept k = *record_;
            k.have = int64_t(total);
            if (!writeSide(k)) return fail(*cut);
            base::log::println("kept", total, "of", expected_, "bytes of", root_.path() + "/" + rel_, "for the next download");
            return std::unexpected(*cut);
        }
        if (auto r = os::replaceBeneath(root_, part_, rel_); !r) {
            // Windows refuses to replace a file that is being served; the old copy stays.
            base::log::line(r.error().text);
            return fail(r.error());
        }
        (void)os::removeFileBeneath(root_, side_);
        return {};
    }

    const DataEntity& job_;
    status::Transfer* progress_;
    const os::BeneathRoot& root_;
    std::string rel_, part_, side_;
    std::FILE* f_ = nullptr;
    std::optional<Kept> kept_;
    uint64_t have_ = 0;      // bytes of the partial this request goes on from
    uint64_t received_ = 0;  // bytes of this answer's body
    int64_t expected_ = -1;  // the full length of the file, -1 when unknown
    std::optional<Kept> record_;  // what the side file says of this download
    uint64_t checkpointed_ = 0;   // the bytes the side file counts
    bool headSeen_ = false, writeFailed_ = false, resumable_ = false, overflow_ = false;
    std::string writeError_ = "failed";
    Take take_ = Take::FromZero;
    std::string why_;
    std::optional<base::Error> createFailed_;
};

}  // namespace

base::Result<> saveFile(const DataEntity& entityData, const os::BeneathRoot& root, status::Transfer* progress,
                        peers::PeerClient* shared) {
    std::string name = lastSegment(entityData.FileURL);
    // Both names come from outside (the server's list, the start-class request): only a plain name
    // may reach the file system, or a file could land outside the cache. The working files' names
    // are kept for them.
    if (!isSafeName(name) || !isSafeName(entityData.KeyPathID) || isWorkingName(name)) {
        std::string text = base::cat("refused material name: folder ", base::quote(entityData.KeyPathID), " file ",
                                     base::quote(name), " from ", entityData.FileURL);
        base::log::line(text);
        return base::fail(text);
    }
    FileTurn turn(root.path() + "/" + entityData.KeyPathID + "/" + name);
    if (shared)
        if (auto done = shared->Save(entityData, root, entityData.KeyPathID + "/" + name, progress)) return *done;
    return Saver(entityData, root, progress).run();
}

}  // namespace rcsManager
