/*
 * Fetches the agent's status document over HTTP and prints it as raw JSON, as one table or as a
 * table redrawn about every second. status() runs the request loop and hands the parsed document
 * to renderTable(), which reads it through at() and text() so that absent fields do not stop the
 * rendering. In watch mode the loop also passes a sample map that it keeps between rounds;
 * progress() compares a transfer's byte count with the one stored there to work out speed and time
 * left.
 */
#include "statusView.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <thread>

#include "base/strings.h"
#include "os/httpClient.h"

namespace haldenctl {

namespace {

using json = nlohmann::ordered_json;

std::string text(const json& v) {
    if (v.is_null()) return "-";
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "yes" : "no";
    return v.dump();
}

// Returns a shared null when j is no object or lacks the key, so lookups chain without checks:
// at(at(doc, "class"), "since") is null when class is missing. Otherwise the reference points into
// j, which must outlive it.
const json& at(const json& j, const char* key) {
    static const json none;
    if (!j.is_object()) return none;
    auto it = j.find(key);
    return it == j.end() ? none : *it;
}

std::string row(const std::string& label, const std::string& value) {
    std::string l = label;
    // Shorter labels are padded so that the values line up; an empty label gives the indent of a
    // continuation row.
    if (l.size() < 13) l.resize(13, ' ');
    return l + value + "\n";
}

// Rounds to whole seconds before choosing the form, so 59.6 gives "1m00s", not "60s". From an hour
// on the seconds are dropped: 3725 gives "1h02m". A negative time gives a dash.
std::string duration(double secs) {
    if (secs < 0) return "-";
    long s = long(secs + 0.5);
    char b[32];
    if (s >= 3600) std::snprintf(b, sizeof b, "%ldh%02ldm", s / 3600, s / 60 % 60);
    else if (s >= 60) std::snprintf(b, sizeof b, "%ldm%02lds", s / 60, s % 60);
    else std::snprintf(b, sizeof b, "%lds", s);
    return b;
}

// "[#####.....]  12.0 MiB / 40.0 MiB  1.2 MiB/s  23s left"
std::string progress(const json& t, std::map<std::string, Sample>* samples, double now, const std::string& key) {
    double bytes = at(t, "bytes").is_number() ? at(t, "bytes").get<double>() : 0;
    const json& total = at(t, "total");
    std::string out;
    double rate = -1;
    if (samples) {
        auto it = samples->find(key);
        // Speed since the previous sample: 10 MiB at second 5 and 12 MiB at second 6 give 2 MiB/s.
        // The time test prevents a division by zero, and the old sample must be read before the
        // next line replaces it.
        if (it != samples->end() && now > it->second.at) rate = (bytes - it->second.bytes) / (now - it->second.at);
        (*samples)[key] = Sample{bytes, now};
    }
    if (total.is_number() && total.get<double>() > 0) {
        // The cap keeps the count of dots from going negative when bytes exceed the total. Both
        // figures are cut down, not rounded: 399 of 400 bytes shows 19 marks and 99%.
        double frac = std::min(1.0, bytes / total.get<double>());
        int filled = int(frac * 20);
        out = "[" + std::string(filled, '#') + std::string(20 - filled, '.') + "] ";
        char pct[16];
        std::snprintf(pct, sizeof pct, "%3d%% ", int(frac * 100));
        out += pct + humanBytes(bytes) + " / " + humanBytes(total.get<double>());
        // When the byte count has not grown since the last sample, speed and time left are both
        // omitted, which also avoids dividing by zero.
        if (rate > 0) out += "  " + humanBytes(rate) + "/s  " + duration((total.get<double>() - bytes) / rate) + " left";
    } else {
        out = humanBytes(bytes);
        if (rate > 0) out += "  " + humanBytes(rate) + "/s";
    }
    return out;
}

}  // namespace

std::string humanBytes(double n) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int u = 0;
    // The index stops at the last unit, so 2048 TiB stays "2048.0 TiB". A value of 1536 is divided
    // once and gives "1.5 KiB".
    while (n >= 1024 && u < 4) {
        n /= 1024;
        ++u;
    }
    char b[32];
    if (u == 0) std::snprintf(b, sizeof b, "%.0f B", n);
    else std::snprintf(b, sizeof b, "%.1f %s", n, units[u]);
    return b;
}

// The answerTool, receiver, downloads, uploads, peers and relays rows are left out when their part
// is absent; the other rows stay. samples may be null, which leaves out speeds; now is in seconds
// and must come from one clock for the same map.
std::string renderTable(const json& doc, std::map<std::string, Sample>* samples, double now) {
    std::ostringstream o;
    o << row("agent", text(at(doc, "role")) + "  version " + text(at(doc, "version")) + "  started " +
                          text(at(doc, "startedAt")));
    const json& cls = at(doc, "class");
    // The type is tested first because get<bool>() throws on a null.
    bool on = at(cls, "onClass").is_boolean() && at(cls, "onClass").get<bool>();
    o << row("class", (on ? "on  " + text(at(cls, "context")) : std::string("off")) + "  since " + text(at(cls, "since")));
    const json& dg = at(doc, "datagrams");
    o << row("datagrams", "taken " + text(at(dg, "taken")) + "  refused " + text(at(dg, "refused")) + "  last " +
                              text(at(dg, "lastAt")));
    const json& lb = at(doc, "logBatch");
    o << row("log batch", "last " + text(at(lb, "lastAt")) + "  entries " + text(at(lb, "entries")) + "  result " +
                              text(at(lb, "result")) + "  pending " + text(at(lb, "pending")));
    for (auto [key, label] : {std::pair{"answerTool", "answer tool"}, std::pair{"receiver", "receiver"}}) {
        const json& c = at(doc, key);
        if (!c.is_null()) o << row(label, text(at(c, "result")) + "  at " + text(at(c, "lastAt")));
    }
    const json& dl = at(doc, "downloads");
    if (!dl.is_null()) {
        o << row("downloads", "queued " + text(at(dl, "queued")) + "  running " + text(at(dl, "running")) + "  done " +
                                  text(at(dl, "done")) + "  failed " + text(at(dl, "failed")) + "  " +
                                  humanBytes(at(dl, "bytes").is_number() ? at(dl, "bytes").get<double>() : 0));
        // Looping over a null gives no rounds, so a missing list needs no test. The "d/" keeps a
        // download's samples apart from those of uploads.
        for (const auto& t : at(dl, "current"))
            o << row("", "  " + text(at(t, "name")) + "  " + progress(t, samples, now, "d/" + text(at(t, "name"))));
    }
    const json& up = at(doc, "uploads");
    if (!up.is_null()) {
        bool first = true;
        for (const auto& [folder, f] : at(up, "folders").items()) {
            std::string line = folder;
            // Pads to 18 characters; max() keeps resize() from cutting a longer folder name.
            line.resize(std::max<size_t>(line.size(), 18), ' ');
            line += "found " + text(at(f, "found")) + "  stored " + text(at(f, "stored")) + "  failed " +
                    text(at(f, "failed")) + "  " + humanBytes(at(f, "bytes").is_number() ? at(f, "bytes").get<double>() : 0);
            if (!at(f, "lastError").is_null()) line += "  last error: " + text(at(f, "lastError"));
            o << row(first ? "uploads" : "", line);
            first = false;
        }
        // The sample key holds the folder too, since equal file names in two folders would
        // otherwise overwrite each other's samples and give false speeds.
        for (const auto& t : at(up, "current"))
            o << row("", "  " + text(at(t, "folder")) + "/" + text(at(t, "name")) + "  " +
                             progress(t, samples, now, "u/" + text(at(t, "folder")) + "/" + text(at(t, "name"))));
    }
    const json& pr = at(doc, "peers");
    if (!pr.is_null()) {
        bool share = at(pr, "share").is_boolean() && at(pr, "share").get<bool>();
        if (!share) {
            o << row("peers", "sharing off");
        } else {
            auto list = [&](const char* key) {
                std::string l;
                for (const auto& a : at(pr, key)) l += (l.empty() ? "" : " ") + text(a);
                return l.empty() ? std::string("none") : l;
            };
            o << row("peers", "self " + text(at(pr, "self")) + "  known " + list("known") + "  refused " + list("refused"));
            for (const auto& m : at(pr, "materials"))
                o << row("", "  " + text(at(m, "name")) + "  " + text(at(m, "source")) + "  from peers " +
                                 humanBytes(at(m, "fromPeers").is_number() ? at(m, "fromPeers").get<double>() : 0) +
                                 "  from origin " +
                                 humanBytes(at(m, "fromOrigin").is_number() ? at(m, "fromOrigin").get<double>() : 0));
        }
    }
    const json& upd = at(doc, "updater");
    o << row("updater", text(at(upd, "result")) + "  at " + text(at(upd, "lastLaunchAt")));
    const json& tr = at(doc, "tracking");
    o << row("tracking", text(at(tr, "status")) + "  at " + text(at(tr, "lastAt")));
    const json& rl = at(doc, "relays");
    if (!rl.is_null()) o << row("relays", "sent " + text(at(rl, "sent")) + "  failed " + text(at(rl, "failed")));
    return o.str();
}

int status(const StatusOptions& opt) {
    os::HttpRequest req;
    // An IPv6 address needs brackets so that its colons are not taken for the one before the port:
    // ::1 is written as [::1].
    req.url = base::cat("http://", opt.host.find(':') != std::string::npos ? base::cat("[", opt.host, "]") : opt.host, ":",
                        opt.port, "/status");
    req.limits.connect = std::chrono::seconds(2);
    req.limits.stall = std::chrono::seconds(5);
    std::map<std::string, Sample> samples;
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        auto res = os::httpSend(req);
        if (!res) {
            std::cerr << "no agent answers on " << opt.host << ":" << opt.port << ": is the service running?\n";
            return 1;
        }
        if (res->status != 200) {
            std::cerr << "the agent on " << opt.host << ":" << opt.port << " answered " << res->status << ": " << res->body;
            return 1;
        }
        json doc = json::parse(res->body, nullptr, false);
        // Comes before the test for a parse failure, so --json passes on whatever body came with
        // status 200, and it wins over --watch.
        if (opt.json) {
            std::cout << res->body << std::endl;
            return 0;
        }
        // Without this test at() would return null for each lookup and the table would come out
        // full of dashes.
        if (doc.is_discarded()) {
            std::cerr << "the agent on " << opt.host << ":" << opt.port << " sent no JSON document\n";
            return 1;
        }
        if (!opt.watch) {
            std::cout << renderTable(doc);
            return 0;
        }
        // Speeds use measured time because a round lasts a second plus the request, and the steady
        // clock ignores changes to the system time.
        double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::cout << "\033[H\033[2J" << renderTable(doc, &samples, now) << std::flush;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

}  // namespace haldenctl
