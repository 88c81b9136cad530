/*
 * Builds the status document from one process-wide record that tasks update through atomics and
 * short locks. Document reads it section by section, so the result is not a single snapshot: a
 * counter may move between two reads. Outcomes keep a time and a result together under a mutex,
 * running transfers sit in a locked list, and the role stored by started decides which sections
 * appear.
 */
#include "biz/status.h"

#include "base/timeFormat.h"
#include "biz/storage/upload.h"
#include "config/config.h"
#include "entity/commandEntity.h"

namespace status {

using ordered_json = nlohmann::ordered_json;

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

ordered_json rfc3339(int64_t ns) {
    if (ns == 0) return nullptr;
    // The cast drops what is finer than SysTime's own tick; chrono does not convert to a coarser
    // duration implicitly.
    return base::utcStamp(base::SysTime(std::chrono::duration_cast<base::SysTime::duration>(std::chrono::nanoseconds(ns))));
}

void Outcome::set(int code) {
    std::lock_guard lk(m_);
    // Time and result change under one lock, so write never pairs the time of one outcome with the
    // result of another.
    at_ = nowNs();
    result_ = code;
}

void Outcome::set(std::string text) {
    std::lock_guard lk(m_);
    at_ = nowNs();
    result_ = std::move(text);
}

void Outcome::write(ordered_json& j, const char* atName, const char* resultName) const {
    std::lock_guard lk(m_);
    // Before the first set both members come out null: at_ is 0 and the variant holds monostate.
    j[atName] = rfc3339(at_);
    if (auto* c = std::get_if<int>(&result_)) j[resultName] = *c;
    else if (auto* t = std::get_if<std::string>(&result_)) j[resultName] = *t;
    else j[resultName] = nullptr;
}

Running::Handle Running::begin(std::string name, int64_t total, std::string folder) {
    std::lock_guard lk(m_);
    // Built in place because the atomics make a Transfer neither copyable nor movable. List
    // iterators survive the adding and erasing of other entries, so the handle stays valid until
    // end.
    items_.emplace_back();
    auto h = std::prev(items_.end());
    h->name = std::move(name);
    h->folder = std::move(folder);
    h->total.store(total);
    return h;
}

// The handle must come from this object's begin and be ended once; erasing invalidates it.
void Running::end(Handle h) {
    std::lock_guard lk(m_);
    items_.erase(h);
}

ordered_json Running::list() const {
    ordered_json out = ordered_json::array();
    // The lock keeps entries from being erased during the walk; bytes and total may still move
    // meanwhile.
    std::lock_guard lk(m_);
    for (const auto& t : items_) {
        ordered_json e{{"name", t.name}};
        if (!t.folder.empty()) e["folder"] = t.folder;
        e["bytes"] = t.bytes.load(std::memory_order_relaxed);
        int64_t total = t.total.load(std::memory_order_relaxed);
        e["total"] = total >= 0 ? ordered_json(total) : ordered_json(nullptr);
        out.push_back(std::move(e));
    }
    return out;
}

// Index i ties folders[i] to kCategories[i], here and in Document, so both arrays must keep the
// same order.
UploadFolder* Uploads::of(const std::string& folderOrType) {
    for (int i = 0; i < kUploadFolders; ++i)
        if (folderOrType == storage::kCategories[i].folder || folderOrType == storage::kCategories[i].type)
            return &folders[i];
    return nullptr;
}

void Agent::started(const std::string& r) {
    // Stored before the role, while Document reads the role first: a document that shows the new
    // role also has its start time.
    startedAt.store(nowNs());
    std::lock_guard lk(roleMu);
    role = r;
}

void Agent::setVersion(const std::string& v) {
    std::lock_guard lk(roleMu);
    version = v;
}

Agent& agent() {
    static Agent& a = *new Agent;
    return a;
}

namespace {

uint64_t get(const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); }

}  // namespace

ordered_json Document() {
    Agent& a = agent();
    ordered_json d;
    std::string role;
    {
        std::lock_guard lk(a.roleMu);
        // The copy also picks the sections further down, so they match the role shown even if it
        // changes meanwhile.
        role = a.role;
        d["role"] = a.role;
        d["version"] = a.version;
    }
    d["startedAt"] = rfc3339(a.startedAt.load());

    // The context is the class identifiers and subject only; the course context with its token
    // (start-class) is never shown.
    entity::ClassState cls = entity::ClassCtx.Snapshot();
    // onClass and context come from one snapshot; since is read separately and may already belong
    // to a later change.
    d["class"] = {{"onClass", cls.IsOnClass},
                  {"context", entity::ContextString(cls)},
                  {"since", rfc3339(a.classSince.load())}};

    d["datagrams"] = {{"taken", get(a.datagramsTaken)},
                      {"refused", get(a.datagramsRefused)},
                      {"lastAt", rfc3339(a.datagramLastAt.load())}};

    // ordered_json keeps insertion order, so the outcome goes to a temporary first and its members
    // are then placed around entries and pending.
    ordered_json batch;
    a.logBatch.write(batch, "lastAt", "result");
    batch["entries"] = get(a.logBatchEntries);
    batch["pending"] = a.logBatchPending.load();
    d["logBatch"] = {{"lastAt", batch["lastAt"]},
                     {"entries", batch["entries"]},
                     {"result", batch["result"]},
                     {"pending", batch["pending"]}};

    // Any other role, including the empty one before started, gets the relays section instead.
    const bool student = role == config::kStudent;
    if (student) {
        ordered_json tool, recv;
        a.answerTool.write(tool, "lastAt", "result");
        a.receiver.write(recv, "lastAt", "result");
        d["answerTool"] = tool;
        d["receiver"] = recv;

        Downloads& dl = a.downloads;
        int64_t queued = dl.queued.load();
        ordered_json current = dl.current.list();
        // Braced elements are evaluated left to right, so size() runs before the list is moved
        // out, and running equals the length of current.
        d["downloads"] = {{"queued", queued < 0 ? 0 : queued},
                          {"running", current.size()},
                          {"done", get(dl.done)},
                          {"failed", get(dl.failed)},
                          {"bytes", get(dl.bytes)},
                          {"current", std::move(current)}};

        ordered_json folders = ordered_json::object();
        for (int i = 0; i < kUploadFolders; ++i) {
            UploadFolder& f = a.uploads.folders[i];
            ordered_json e{{"found", get(f.found)}, {"stored", get(f.stored)}, {"failed", get(f.failed)},
                           {"bytes", get(f.bytes)}};
            ordered_json err;
            f.lastError.write(err, "lastErrorAt", "lastError");
            e["lastError"] = err["lastError"];
            e["lastErrorAt"] = err["lastErrorAt"];
            folders[storage::kCategories[i].folder] = std::move(e);
        }
        d["uploads"] = {{"folders", std::move(folders)}, {"current", a.uploads.current.list()}};
        d["peers"] = a.peers();
    }

    ordered_json upd;
    a.updater.write(upd, "lastLaunchAt", "result");
    d["updater"] = upd;
    ordered_json track;
    a.tracking.write(track, "lastAt", "status");
    d["tracking"] = track;
    if (!student) d["relays"] = {{"sent", get(a.relaysSent)}, {"failed", get(a.relaysFailed)}};
    return d;
}

// An empty function switches the report off; peers then returns only share as false.
void Agent::setPeers(std::function<nlohmann::ordered_json()> report) {
    std::lock_guard lk(peersMu_);
    peers_ = std::move(report);
}

nlohmann::ordered_json Agent::peers() const {
    std::function<nlohmann::ordered_json()> report;
    {
        std::lock_guard lk(peersMu_);
        // Copied so that the report runs without peersMu_ held. It can therefore still be running
        // after setPeers has replaced it, and what it captures must outlive that call.
        report = peers_;
    }
    nlohmann::ordered_json j{{"share", bool(report)}};
    // A share member in the report would overwrite the one set above.
    if (report) j.update(report());
    return j;
}

// Only an exact prefix is cut: with method GET and url U, "GET U: timeout" becomes "timeout",
// while "timeout" alone comes back unchanged.
std::string withoutAddress(const std::string& text, const std::string& method, const std::string& url) {
    const std::string prefix = method + " " + url + ": ";
    return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
}

}  // namespace status
