#include "biz/storage/multipart.h"

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "os/crypto.h"
#include "os/fileAccess.h"
#include "os/paths.h"

namespace storage::oss {

namespace fs = std::filesystem;

namespace {

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return s;
}

std::string quoted(const std::string& etag) { return "\"" + etag + "\""; }

std::string unquoted(std::string_view etag) {
    etag = base::trim(etag);
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
    return std::string(etag);
}

std::string xmlEscape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

bool noSuchUpload(const os::HttpResponse& res) {
    return res.status == 404 && xmlValue(res.body, "Code") == "NoSuchUpload";
}

// ---- the state of one upload, a JSON file in the state folder

struct State {
    std::string key, uploadId, localFile;
    uint64_t partSize = 0, size = 0;
    int64_t mtimeNs = 0;
    int64_t updated = 0;             // seconds since 1970: the last time the upload moved
    int64_t idle = 0;                // seconds of the service's running time since then
    std::map<int, std::string> parts;  // confirmed: number -> ETag
};

int64_t unixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A text member of a state that does not parse as a whole (cut short): its value where it can
// still be read.
std::string memberOf(const std::string& text, const std::string& name) {
    const std::string open = "\"" + name + "\":\"";
    auto at = text.find(open);
    if (at == std::string::npos) return "";
    at += open.size();
    auto end = text.find('"', at);
    if (end == std::string::npos) return "";
    std::string v = text.substr(at, end - at);
    return v.find('\\') == std::string::npos ? v : "";
}

struct Loaded {
    std::optional<State> state;
    std::string error;
    std::string key, uploadId;  // what an unreadable state still tells
};

Loaded loadState(const std::string& path) {
    Loaded out;
    std::ifstream in(os::toPath(path), std::ios::binary);
    if (!in) {
        out.error = base::cat("open ", path, ": no state");
        return out;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
        auto j = nlohmann::json::parse(text);
        State s;
        s.key = j.at("key").get<std::string>();
        s.uploadId = j.at("uploadId").get<std::string>();
        s.localFile = j.at("localFile").get<std::string>();
        s.partSize = j.at("partSize").get<uint64_t>();
        s.size = j.at("size").get<uint64_t>();
        s.mtimeNs = j.at("mtimeNs").get<int64_t>();
        s.updated = j.at("updated").get<int64_t>();
        s.idle = j.value("idle", int64_t(0));
        for (const auto& p : j.at("parts")) s.parts[p.at("n").get<int>()] = p.at("etag").get<std::string>();
        out.state = std::move(s);
    } catch (const std::exception& e) {
        out.error = base::cat("read ", path, ": ", e.what());
        out.key = memberOf(text, "key");
        out.uploadId = memberOf(text, "uploadId");
    }
    return out;
}

// Written, on the disk and renamed over the old state as the settings file is: after a power cut
// the state is the old one or the new one, never empty or cut.
base::Result<> saveState(const std::string& path, const State& s) {
    nlohmann::ordered_json j;
    j["key"] = s.key;
    j["uploadId"] = s.uploadId;
    j["localFile"] = s.localFile;
    j["partSize"] = s.partSize;
    j["size"] = s.size;
    j["mtimeNs"] = s.mtimeNs;
    j["updated"] = s.updated;
    j["idle"] = s.idle;
    j["parts"] = nlohmann::ordered_json::array();
    for (const auto& [n, etag] : s.parts) j["parts"].push_back({{"n", n}, {"etag", etag}});
    if (auto ok = os::replaceForAdmins(path, j.dump()); !ok)
        return base::fail(base::cat("save the upload state ", path, ": ", ok.error().text));
    return {};
}

void dropState(const std::string& path) {
    std::error_code ec;
    fs::remove(os::toPath(path), ec);
}

// One state per file and key: the name is a digest of both, so no name from outside reaches the path.
std::string statePath(const std::string& dir, const std::string& localFile, const std::string& key) {
    return dir + os::kSep + os::hex(os::md5(localFile + "\n" + key)) + ".json";
}

// The file's modification time as the state has always kept it: the file clock's count.
int64_t stateTime(int64_t unixNs) {
    auto sys = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(unixNs));
    auto t = fs::file_time_type::clock::from_sys(sys);
    return int64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// States in use: a worker's upload, or the sweep looking at one. The sweep passes over a state a
// worker holds; a worker waits the moment the sweep takes to look at one.
class InUse {
public:
    void hold(const std::string& path) {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !paths_.contains(path); });
        paths_.insert(path);
    }
    bool tryHold(const std::string& path) {
        std::lock_guard lk(mu_);
        return paths_.insert(path).second;
    }
    void release(const std::string& path) {
        {
            std::lock_guard lk(mu_);
            paths_.erase(path);
        }
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::set<std::string> paths_;
};

InUse& inUse() {
    static InUse& u = *new InUse();  // the workers use it until the process ends
    return u;
}

struct Holding {
    std::string path;
    ~Holding() { inUse().release(path); }
};

}  // namespace

// ---- the store's operations

base::Result<os::HttpResponse> Multipart::send(os::HttpRequest req) const {
    // As for a single PUT: only the store's own answer counts, never a filter's redirect.
    req.followRedirects = false;
    return os::httpSend(req);
}

base::Result<std::string> Multipart::initiate(const std::string& key, const std::string& contentType) const {
    const std::string what = base::cat("initiate multipart upload of ", base::quote(key), " in bucket ", b_.name());
    auto req = b_.signedRequest("POST", key, {{"uploads", std::nullopt}}, "", contentType, std::chrono::system_clock::now());
    if (!req) return base::fail(base::cat(what, ": ", req.error().text));
    auto res = send(std::move(*req));
    if (!res) return base::fail(base::cat(what, ": ", res.error().text));
    if (res->status != 200) return base::fail(errorText(what, *res));
    std::string id = xmlValue(res->body, "UploadId");
    if (id.empty()) return base::fail(base::cat(what, ": the answer names no upload id"));
    return id;
}

base::Result<std::string> Multipart::uploadPart(const std::string& key, const std::string& uploadId, int number,
                                                const os::HeldFile& file, uint64_t offset, uint64_t length,
                                                const std::string& md5, const os::HttpRequest& hooks) const {
    const std::string what = base::cat("upload part ", number, " of ", base::quote(key), " in bucket ", b_.name());
    auto req = b_.signedRequest("PUT", key, {{"partNumber", std::to_string(number)}, {"uploadId", uploadId}},
                                os::base64(md5), "application/octet-stream", std::chrono::system_clock::now());
    if (!req) return base::fail(base::cat(what, ": ", req.error().text));
    req->bodyHeld = file;
    req->bodyOffset = offset;
    req->bodyLength = int64_t(length);
    req->onBodySent = hooks.onBodySent;
    req->beforeBodyPiece = hooks.beforeBodyPiece;
    auto res = send(std::move(*req));
    if (!res) return base::fail(base::cat(what, ": ", res.error().text));
    if (res->status != 200) return base::fail(errorText(what, *res));
    // A part's ETag is the MD5 of what the store received.
    if (auto ok = checkEtag(*res, os::hex(md5)); !ok) return base::fail(base::cat(what, ": ", ok.error().text));
    return upper(os::hex(md5));
}

base::Result<std::optional<std::vector<ListedPart>>> Multipart::listParts(const std::string& key,
                                                                          const std::string& uploadId) const {
    const std::string what = base::cat("list parts of ", base::quote(key), " in bucket ", b_.name());
    std::vector<ListedPart> out;
    std::string marker;
    for (int page = 0; page < 100; ++page) {
        Bucket::SubResources sub{{"uploadId", uploadId}};
        if (!marker.empty()) sub.emplace_back("part-number-marker", marker);
        auto req = b_.signedRequest("GET", key, sub, "", "", std::chrono::system_clock::now());
        if (!req) return base::fail(base::cat(what, ": ", req.error().text));
        auto res = send(std::move(*req));
        if (!res) return base::fail(base::cat(what, ": ", res.error().text));
        if (noSuchUpload(*res)) return std::optional<std::vector<ListedPart>>();
        if (res->status != 200) return base::fail(errorText(what, *res));
        const std::string& xml = res->body;
        for (size_t at = xml.find("<Part>"); at != std::string::npos; at = xml.find("<Part>", at + 6)) {
            auto end = xml.find("</Part>", at);
            if (end == std::string::npos) break;
            std::string one = xml.substr(at, end - at);
            ListedPart p;
            p.number = std::atoi(xmlValue(one, "PartNumber").c_str());
            p.etag = unquoted(xmlValue(one, "ETag"));
            p.size = std::strtoull(xmlValue(one, "Size").c_str(), nullptr, 10);
            if (p.number > 0) out.push_back(std::move(p));
        }
        if (xmlValue(xml, "IsTruncated") != "true") return std::optional(std::move(out));
        std::string next = xmlValue(xml, "NextPartNumberMarker");
        if (next.empty() || next == marker) break;
        marker = next;
    }
    return base::fail(base::cat(what, ": the list of parts does not end"));
}

base::Result<os::HttpResponse> Multipart::complete(const std::string& key, const std::string& uploadId,
                                                   const std::vector<std::pair<int, std::string>>& parts,
                                                   bool* unknown, bool* answered) const {
    if (unknown) *unknown = false;
    if (answered) *answered = false;
    const std::string what = base::cat("complete multipart upload of ", base::quote(key), " in bucket ", b_.name());
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CompleteMultipartUpload>\n";
    for (const auto& [n, etag] : parts)
        body += base::cat("<Part><PartNumber>", n, "</PartNumber><ETag>", xmlEscape(quoted(etag)), "</ETag></Part>\n");
    body += "</CompleteMultipartUpload>\n";
    auto req = b_.signedRequest("POST", key, {{"uploadId", uploadId}}, os::base64(os::md5(body)), "application/xml",
                                std::chrono::system_clock::now());
    if (!req) return base::fail(base::cat(what, ": ", req.error().text));
    req->body = std::move(body);
    auto res = send(std::move(*req));
    if (!res) return base::fail(base::cat(what, ": ", res.error().text));
    if (answered) *answered = true;
    if (unknown && noSuchUpload(*res)) *unknown = true;
    if (res->status != 200) return base::fail(errorText(what, *res));
    return *res;
}

base::Result<std::vector<std::string>> Multipart::uploadsOf(const std::string& key) const {
    const std::string what = base::cat("list multipart uploads of ", base::quote(key), " in bucket ", b_.name());
    std::vector<std::string> ids;
    Bucket::SubResources sub{{"uploads", std::nullopt}, {"prefix", key}};
    auto req = b_.signedRequest("GET", "", sub, "", "", std::chrono::system_clock::now());
    if (!req) return base::fail(base::cat(what, ": ", req.error().text));
    auto res = send(std::move(*req));
    if (!res) return base::fail(base::cat(what, ": ", res.error().text));
    if (res->status != 200) return base::fail(errorText(what, *res));
    const std::string& xml = res->body;
    for (size_t at = xml.find("<Upload>"); at != std::string::npos; at = xml.find("<Upload>", at + 8)) {
        auto end = xml.find("</Upload>", at);
        if (end == std::string::npos) break;
        std::string one = xml.substr(at, end - at);
        // The prefix also matches longer keys: only this one counts.
        if (xmlValue(one, "Key") == key && !xmlValue(one, "UploadId").empty()) ids.push_back(xmlValue(one, "UploadId"));
    }
    return ids;
}

base::Result<> Multipart::abort(const std::string& key, const std::string& uploadId) const {
    const std::string what = base::cat("abort multipart upload of ", base::quote(key), " in bucket ", b_.name());
    auto req = b_.signedRequest("DELETE", key, {{"uploadId", uploadId}}, "", "application/octet-stream",
                                std::chrono::system_clock::now());
    if (!req) return base::fail(base::cat(what, ": ", req.error().text));
    auto res = send(std::move(*req));
    if (!res) return base::fail(base::cat(what, ": ", res.error().text));
    if (res->status != 204 && res->status != 200 && !noSuchUpload(*res)) return base::fail(errorText(what, *res));
    return {};
}

// ---- the resumable upload

namespace {

// Whether the store holds key with the file's size and CRC-64: the upload completed though its
// answer was lost.
bool alreadyStored(const Bucket& bucket, const std::string& key, uint64_t size, uint64_t crc64, const std::string& what) {
    auto head = bucket.headObject(key);
    if (!head) {
        base::log::println("occurred error:", head.error());
        return false;
    }
    if (!*head || (*head)->size != size || (*head)->crc64 != std::to_string(crc64)) return false;
    base::log::line(base::cat(what, ": the store holds the object with the file's size and CRC-64; it counts as stored"));
    return true;
}

// Aborts what an unreadable state leaves on the store: its upload when the id can still be read,
// else every unfinished upload of the key (the state's name is made from it, so nobody else
// uploads it).
void abortUnreadable(const Multipart& mp, const std::string& key, const std::string& uploadId, const std::string& what) {
    std::vector<std::string> ids;
    if (!uploadId.empty()) {
        ids.push_back(uploadId);
    } else if (auto listed = mp.uploadsOf(key); listed) {
        ids = std::move(*listed);
    } else {
        base::log::println("occurred error:", listed.error());
    }
    for (const auto& id : ids) {
        if (auto ok = mp.abort(key, id); !ok) base::log::println("occurred error:", ok.error());
        else base::log::line(base::cat(what, ": upload ", id, " of an unreadable state is aborted"));
    }
}

}  // namespace

base::Result<> PutLargeFile(const Bucket& bucket, const std::string& key, const os::HeldFile& file,
                            const MultipartOptions& opt) {
    const std::string what = base::cat("multipart upload of ", base::quote(key), " in bucket ", bucket.name());
    auto failed = [&](const base::Error& e) { return base::fail(base::cat(what, ": ", e.text)); };
    if (opt.partSize == 0) return base::fail(base::cat(what, ": no part size"));
    Multipart mp(bucket);
    const std::string localFile = file.path();
    const uint64_t size = file.size();
    const int64_t mtimeNs = stateTime(file.modifiedNs());

    auto digests = fileDigests(file, opt.partSize);
    if (!digests) return failed(digests.error());
    const size_t count = digests->partMd5.size();
    auto partLength = [&](size_t i) { return std::min<uint64_t>(opt.partSize, size - i * opt.partSize); };

    std::error_code ec;
    fs::create_directories(os::toPath(opt.stateDir), ec);
    const std::string statePath_ = statePath(opt.stateDir, localFile, key);
    // The sweep leaves this upload alone until it is done.
    inUse().hold(statePath_);
    Holding holding{statePath_};
    State st;
    bool resumed = false;
    if (fs::exists(os::toPath(statePath_), ec)) {
        auto loaded = loadState(statePath_);
        if (!loaded.state) {
            base::log::line(base::cat(what, ": the upload state cannot be read (", loaded.error, ")"));
            abortUnreadable(mp, key, loaded.uploadId, what);
        } else if (auto& old = *loaded.state;
                   old.key == key && old.size == size && old.mtimeNs == mtimeNs && old.partSize == opt.partSize) {
            auto listed = mp.listParts(key, old.uploadId);
            if (!listed) return failed(listed.error());  // the state stays for the next try
            if (*listed) {
                st = old;
                st.parts.clear();
                // A part counts when the store holds it whole: its size and its MD5 are the file's.
                // That also takes a part whose answer the cut lost.
                for (const auto& p : **listed) {
                    size_t i = size_t(p.number - 1);
                    if (i < count && p.size == partLength(i) && base::iequals(p.etag, os::hex(digests->partMd5[i])))
                        st.parts[p.number] = upper(p.etag);
                }
                for (const auto& [n, etag] : old.parts)
                    if (!st.parts.contains(n))
                        base::log::line(base::cat(what, ": the store no longer holds part ", n, "; it is sent again"));
                resumed = true;
                base::log::line(base::cat(what, ": resumed, ", st.parts.size(), " of ", count, " parts held by the store"));
                // Taken up again: that is progress, whatever the clock says.
                st.updated = unixNow();
                st.idle = 0;
                if (auto ok = saveState(statePath_, st); !ok) return failed(ok.error());
            } else if (alreadyStored(bucket, key, size, digests->crc64, what)) {
                dropState(statePath_);
                return {};
            } else {
                base::log::line(base::cat(what, ": the store no longer knows upload ", old.uploadId, "; starting again"));
            }
        } else {
            base::log::line(base::cat(what, ": the file changed since its upload began; the old upload is aborted"));
            if (auto ok = mp.abort(old.key, old.uploadId); !ok) base::log::println("occurred error:", ok.error());
        }
        if (!resumed) dropState(statePath_);
    }
    if (!resumed) {
        auto id = mp.initiate(key, contentTypeOf(localFile));
        if (!id) return failed(id.error());
        st = State{key, *id, localFile, opt.partSize, size, mtimeNs, unixNow(), 0, {}};
        if (auto ok = saveState(statePath_, st); !ok) {
            // Without its state nothing would ever find this upload again.
            if (auto gone = mp.abort(key, *id); !gone) base::log::println("occurred error:", gone.error());
            return failed(ok.error());
        }
    }

    uint64_t held = 0;
    for (const auto& [n, etag] : st.parts) held += partLength(size_t(n - 1));
    if (opt.onSent) opt.onSent(held);
    for (size_t i = 0; i < count; ++i) {
        const int n = int(i + 1);
        if (st.parts.contains(n)) continue;
        os::HttpRequest hooks;
        if (opt.onSent) hooks.onBodySent = [&, held](uint64_t sent) { opt.onSent(held + sent); };
        hooks.beforeBodyPiece = opt.pace;
        auto etag = mp.uploadPart(key, st.uploadId, n, file, i * opt.partSize, partLength(i), digests->partMd5[i], hooks);
        if (!etag) return failed(etag.error());
        st.parts[n] = *etag;
        st.updated = unixNow();
        st.idle = 0;
        held += partLength(i);
        if (auto ok = saveState(statePath_, st); !ok) return failed(ok.error());
    }

    std::vector<std::pair<int, std::string>> parts(st.parts.begin(), st.parts.end());
    bool unknown = false, answered = false;
    auto done = mp.complete(key, st.uploadId, parts, &unknown, &answered);
    if (!done) {
        // An answer lost on the way, or a store that no longer knows the upload: it may have
        // completed it. Then it holds the whole file.
        if ((unknown || !answered) &&
            alreadyStored(bucket, key, size, digests->crc64, what)) {
            dropState(statePath_);
            return {};
        }
        // A store that no longer knows the upload has dropped it: the next try starts again.
        if (unknown) dropState(statePath_);
        return failed(done.error());
    }
    // The parts' ETags were each checked; the whole object is checked by its CRC-64, which the
    // store sends for a completed upload. Without it nothing confirms the object as a whole. The
    // state goes only then: an answer that is not the store's leaves the upload to be found again.
    if (headerOf(*done, kCrc64Header).empty())
        return base::fail(base::cat(what, ": the answer carries no CRC-64, so the store did not confirm the object"));
    if (auto ok = checkCrc64(*done, digests->crc64); !ok) return failed(ok.error());
    dropState(statePath_);
    return {};
}

void SweepAbandoned(const std::string& stateDir, const std::function<base::Result<Bucket>()>& bucket,
                    std::chrono::seconds maxAge, std::chrono::steady_clock::time_point now) {
    // When the sweep of this folder last ran in this process: the time since then is time the
    // service ran, as the steady clock counts it.
    static std::mutex mu;
    static std::map<std::string, std::chrono::steady_clock::time_point>& last =
        *new std::map<std::string, std::chrono::steady_clock::time_point>();
    int64_t ran = 0;
    {
        std::lock_guard lk(mu);
        if (auto it = last.find(stateDir); it != last.end() && now > it->second)
            ran = std::chrono::duration_cast<std::chrono::seconds>(now - it->second).count();
        if (auto it = last.find(stateDir); it == last.end() || now > it->second) last[stateDir] = now;
    }
    std::error_code ec;
    std::optional<Bucket> b;
    auto opened = [&]() -> const Bucket* {
        if (!b) {
            auto o = bucket();
            if (!o) {
                base::log::println("occurred error:", o.error());
                return nullptr;
            }
            b = std::move(*o);
        }
        return &*b;
    };
    for (fs::directory_iterator it(os::toPath(stateDir), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string path = os::fromPath(it->path());
        if (it->path().extension() != ".json") continue;
        // A worker has it in hand: its upload moves.
        if (!inUse().tryHold(path)) continue;
        Holding holding{path};
        auto loaded = loadState(path);
        if (!loaded.state) {
            base::log::println("upload state", path, "cannot be read and is dropped:", loaded.error);
            if (!loaded.key.empty() && !loaded.uploadId.empty()) {
                const Bucket* bk = opened();
                if (!bk) return;
                if (auto ok = Multipart(*bk).abort(loaded.key, loaded.uploadId); !ok) {
                    base::log::println("occurred error:", ok.error());
                    continue;
                }
                base::log::println("multipart upload of", base::quote(loaded.key), "of an unreadable state is aborted");
            }
            dropState(path);
            continue;
        }
        State& st = *loaded.state;
        st.idle += ran;
        if (st.idle <= maxAge.count()) {
            if (ran > 0)
                if (auto ok = saveState(path, st); !ok) base::log::println("occurred error:", ok.error());
            continue;
        }
        const Bucket* bk = opened();
        if (!bk) return;
        if (auto ok = Multipart(*bk).abort(st.key, st.uploadId); !ok) {
            base::log::println("occurred error:", ok.error());
            continue;
        }
        base::log::println("multipart upload of", base::quote(st.key), "abandoned since", st.updated, "is aborted");
        dropState(path);
    }
}

}  // namespace storage::oss
