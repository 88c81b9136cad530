#include "biz/storage/multipart.h"

#include <filesystem>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "os/crypto.h"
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
    std::map<int, std::string> parts;  // confirmed: number -> ETag
};

int64_t unixNow(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

base::Result<State> loadState(const std::string& path) {
    std::ifstream in(os::toPath(path), std::ios::binary);
    if (!in) return base::fail(base::cat("open ", path, ": no state"));
    try {
        auto j = nlohmann::json::parse(in);
        State s;
        s.key = j.at("key").get<std::string>();
        s.uploadId = j.at("uploadId").get<std::string>();
        s.localFile = j.at("localFile").get<std::string>();
        s.partSize = j.at("partSize").get<uint64_t>();
        s.size = j.at("size").get<uint64_t>();
        s.mtimeNs = j.at("mtimeNs").get<int64_t>();
        s.updated = j.at("updated").get<int64_t>();
        for (const auto& p : j.at("parts")) s.parts[p.at("n").get<int>()] = p.at("etag").get<std::string>();
        return s;
    } catch (const std::exception& e) {
        return base::fail(base::cat("read ", path, ": ", e.what()));
    }
}

base::Result<> saveState(const std::string& path, const State& s) {
    nlohmann::ordered_json j;
    j["key"] = s.key;
    j["uploadId"] = s.uploadId;
    j["localFile"] = s.localFile;
    j["partSize"] = s.partSize;
    j["size"] = s.size;
    j["mtimeNs"] = s.mtimeNs;
    j["updated"] = s.updated;
    j["parts"] = nlohmann::ordered_json::array();
    for (const auto& [n, etag] : s.parts) j["parts"].push_back({{"n", n}, {"etag", etag}});
    const std::string tmp = path + ".new";
    {
        std::ofstream out(os::toPath(tmp), std::ios::binary | std::ios::trunc);
        out << j.dump();
        if (!out.flush()) return base::fail(base::cat("write ", tmp, ": cannot write the upload state"));
    }
    return os::replaceFile(tmp, path);
}

void dropState(const std::string& path) {
    std::error_code ec;
    fs::remove(os::toPath(path), ec);
}

// One state per file and key: the name is a digest of both, so no name from outside reaches the path.
std::string statePath(const std::string& dir, const std::string& localFile, const std::string& key) {
    return dir + os::kSep + os::hex(os::md5(localFile + "\n" + key)) + ".json";
}

struct FileStamp {
    uint64_t size = 0;
    int64_t mtimeNs = 0;
    bool operator==(const FileStamp&) const = default;
};

base::Result<FileStamp> stampOf(const std::string& file) {
    std::error_code ec;
    auto p = os::toPath(file);
    auto size = fs::file_size(p, ec);
    if (ec) return base::fail(base::cat("open ", file, ": ", ec.message()));
    auto t = fs::last_write_time(p, ec);
    if (ec) return base::fail(base::cat("open ", file, ": ", ec.message()));
    return FileStamp{size, int64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count())};
}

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
                                                const std::string& file, uint64_t offset, uint64_t length,
                                                const std::string& md5, const os::HttpRequest& hooks) const {
    const std::string what = base::cat("upload part ", number, " of ", base::quote(key), " in bucket ", b_.name());
    auto req = b_.signedRequest("PUT", key, {{"partNumber", std::to_string(number)}, {"uploadId", uploadId}},
                                os::base64(md5), "application/octet-stream", std::chrono::system_clock::now());
    if (!req) return base::fail(base::cat(what, ": ", req.error().text));
    req->bodyFile = file;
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
                                                   const std::vector<std::pair<int, std::string>>& parts) const {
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
    if (res->status != 200) return base::fail(errorText(what, *res));
    return *res;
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

base::Result<> PutLargeFile(const Bucket& bucket, const std::string& key, const std::string& localFile,
                            const MultipartOptions& opt) {
    const std::string what = base::cat("multipart upload of ", base::quote(key), " in bucket ", bucket.name());
    auto failed = [&](const base::Error& e) { return base::fail(base::cat(what, ": ", e.text)); };
    if (opt.partSize == 0) return base::fail(base::cat(what, ": no part size"));
    Multipart mp(bucket);

    auto stamp = stampOf(localFile);
    if (!stamp) return failed(stamp.error());
    auto digests = fileDigests(localFile, opt.partSize);
    if (!digests) return failed(digests.error());
    if (auto again = stampOf(localFile); !again || !(*again == *stamp) || digests->size != stamp->size)
        return base::fail(base::cat(what, ": the file changed while it was read"));
    const size_t count = digests->partMd5.size();
    auto partLength = [&](size_t i) { return std::min<uint64_t>(opt.partSize, stamp->size - i * opt.partSize); };

    std::error_code ec;
    fs::create_directories(os::toPath(opt.stateDir), ec);
    const std::string statePath_ = statePath(opt.stateDir, localFile, key);
    State st;
    bool resumed = false;
    if (auto old = loadState(statePath_)) {
        if (old->key == key && old->size == stamp->size && old->mtimeNs == stamp->mtimeNs &&
            old->partSize == opt.partSize) {
            auto listed = mp.listParts(key, old->uploadId);
            if (!listed) return failed(listed.error());  // the state stays for the next try
            if (*listed) {
                st = *old;
                st.parts.clear();
                // A part counts when the store holds it whole: its size and its MD5 are the file's.
                // That also takes a part whose answer the cut lost.
                for (const auto& p : **listed) {
                    size_t i = size_t(p.number - 1);
                    if (i < count && p.size == partLength(i) && base::iequals(p.etag, os::hex(digests->partMd5[i])))
                        st.parts[p.number] = upper(p.etag);
                }
                for (const auto& [n, etag] : old->parts)
                    if (!st.parts.contains(n))
                        base::log::line(base::cat(what, ": the store no longer holds part ", n, "; it is sent again"));
                resumed = true;
                base::log::line(base::cat(what, ": resumed, ", st.parts.size(), " of ", count, " parts held by the store"));
            } else {
                base::log::line(base::cat(what, ": the store no longer knows upload ", old->uploadId, "; starting again"));
            }
        } else {
            base::log::line(base::cat(what, ": the file changed since its upload began; the old upload is aborted"));
            if (auto ok = mp.abort(old->key, old->uploadId); !ok) base::log::println("occurred error:", ok.error());
        }
        if (!resumed) dropState(statePath_);
    }
    if (!resumed) {
        auto id = mp.initiate(key, contentTypeOf(localFile));
        if (!id) return failed(id.error());
        st = State{key, *id, localFile, opt.partSize, stamp->size, stamp->mtimeNs, unixNow(std::chrono::system_clock::now()), {}};
        if (auto ok = saveState(statePath_, st); !ok) return failed(ok.error());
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
        auto etag = mp.uploadPart(key, st.uploadId, n, localFile, i * opt.partSize, partLength(i), digests->partMd5[i], hooks);
        if (!etag) return failed(etag.error());
        st.parts[n] = *etag;
        st.updated = unixNow(std::chrono::system_clock::now());
        held += partLength(i);
        if (auto ok = saveState(statePath_, st); !ok) return failed(ok.error());
    }

    std::vector<std::pair<int, std::string>> parts(st.parts.begin(), st.parts.end());
    auto done = mp.complete(key, st.uploadId, parts);
    if (!done) {
        // A store that no longer knows the upload has completed or dropped it: the next try starts again.
        if (done.error().text.find("NoSuchUpload") != std::string::npos) dropState(statePath_);
        return failed(done.error());
    }
    dropState(statePath_);
    // The parts' ETags were each checked; the whole object is checked by its CRC-64, which the
    // store sends for a completed upload. Without it nothing confirms the object as a whole.
    if (headerOf(*done, kCrc64Header).empty())
        return base::fail(base::cat(what, ": the answer carries no CRC-64, so the store did not confirm the object"));
    if (auto ok = checkCrc64(*done, digests->crc64); !ok) return failed(ok.error());
    return {};
}

void SweepAbandoned(const std::string& stateDir, const std::function<base::Result<Bucket>()>& bucket,
                    std::chrono::seconds maxAge, std::chrono::system_clock::time_point now) {
    std::error_code ec;
    std::optional<Bucket> b;
    for (fs::directory_iterator it(os::toPath(stateDir), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string path = os::fromPath(it->path());
        if (it->path().extension() != ".json") continue;
        auto st = loadState(path);
        if (!st) {
            base::log::println("upload state", path, "cannot be read and is dropped:", st.error());
            dropState(path);
            continue;
        }
        if (unixNow(now) - st->updated <= maxAge.count()) continue;
        if (!b) {
            auto opened = bucket();
            if (!opened) {
                base::log::println("occurred error:", opened.error());
                return;
            }
            b = std::move(*opened);
        }
        if (auto ok = Multipart(*b).abort(st->key, st->uploadId); !ok) {
            base::log::println("occurred error:", ok.error());
            continue;
        }
        base::log::println("multipart upload of", base::quote(st->key), "abandoned since", st->updated, "is aborted");
        dropState(path);
    }
}

}  // namespace storage::oss
