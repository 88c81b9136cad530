/*
 * Sends tracking reports by HTTP GET and uploads snapshot files to a storage bucket. PostLog and
 * PostError write a local line, then hand the text to a detached task, where LogClient adds the
 * parameters merged by InitLogParam and sends the request; WaitReports blocks until those tasks
 * have ended. PostSnapShot repeats a failed upload and reports each failure through PostError.
 */
#include "biz/aliyunlog/aliyunUpload.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "base/functionName.h"
#include "base/log.h"
#include "base/percent.h"
#include "base/task.h"
#include "base/strings.h"
#include "biz/status.h"
#include "biz/storage/object.h"
#include "config/config.h"

namespace aliyunlog {

namespace {

constexpr std::string_view kStatusError = "网络请求错误，错误码：";

// The caller by its qualified name (storage::uploadSciImg); the compiler's text is the whole
// signature.
std::string where(const std::source_location& loc) {
    return base::cat("[", base::qualifiedName(loc.function_name()), "][", static_cast<long long>(loc.line()), "]");
}

// Counts the reports under way. mu guards tasks, and idle is signalled when the count returns to
// zero.
struct Running {
    std::mutex mu;
    std::condition_variable idle;
    int tasks = 0;
};

Running& running() {
    static Running& r = *new Running;  // report tasks may outlive main
    return r;
}

void report(std::string text) {
    {
        // Counted before the thread starts, so that a WaitReports called right after this cannot
        // see zero while the task is still on its way.
        std::lock_guard lk(running().mu);
        ++running().tasks;
    }
    // Called at the end of the task, or below when no thread started, so that each increment is
    // matched by one decrement. It captures nothing and can therefore run after report has
    // returned.
    auto done = [] {
        std::lock_guard lk(running().mu);
        if (--running().tasks == 0) running().idle.notify_all();
    };
    // Without a thread the report is lost, as one that fails on the network is.
    if (!base::task::startDetached("tracking report", [text = std::move(text), done] {
            GetLogClient().PostGet(text);
            done();
        }))
        done();
}

// Builds a new client on each call: address and keys come from the caller, signature version and
// region from the configuration. A client that cannot be built passes its error on.
base::Result<storage::oss::Bucket> init(const std::string& endpoint, const std::string& accessKeyId,
                                        const std::string& accessKeySecret, const std::string& bucketName) {
    auto client = storage::oss::Client::New(endpoint, accessKeyId, accessKeySecret,
                                            {config::SnapConf.SignVersion, config::SnapConf.Region});
    if (!client) return std::unexpected(client.error());
    return client->GetBucket(bucketName);
}

}  // namespace

// Returns at once when no report is under way; reports added during the wait prolong it.
void WaitReports() {
    std::unique_lock lk(running().mu);
    running().idle.wait(lk, [] { return running().tasks == 0; });
}

LogClient& GetLogClient() {
    // Reports run on detached tasks that may outlive main.
    static LogClient& instance = *new LogClient;
    return instance;
}

// Hands out a copy, so the caller can read the parameters without holding the lock.
std::map<std::string, std::string> LogClient::params() {
    std::lock_guard lk(mu_);
    return commonData;
}

// Merges a JSON object of strings into commonData and returns a copy of the whole set. The entries
// are gathered in got first, so one bad entry changes nothing: {"a":"1","b":2} is refused and "a"
// is not stored either. A JSON null counts as an empty object.
std::optional<std::map<std::string, std::string>> LogClient::InitLogParam(const std::string& param) {
    std::map<std::string, std::string> got;
    try {
        auto j = nlohmann::json::parse(param);
        if (!j.is_null()) {
            if (!j.is_object()) {
                PostError(base::Error(base::cat("json: cannot unmarshal ", j.type_name(), " into a map of strings")));
                return std::nullopt;
            }
            for (const auto& [k, v] : j.items()) {
                if (!v.is_string()) {
                    PostError(base::Error(base::cat("json: cannot unmarshal ", v.type_name(), " into the value of ",
                                                    base::quote(k), " (a string)")));
                    return std::nullopt;
                }
                got[k] = v.get<std::string>();
            }
        }
    } catch (const nlohmann::json::exception& e) {
        PostError(base::Error(e.what()));
        return std::nullopt;
    }
    // Taken only for the merge; the reports that PostError starts above read the parameters under
    // this same lock.
    std::lock_guard lk(mu_);
    // Keys given again are overwritten, and keys absent from this text keep their earlier values.
    for (auto& [k, v] : got) commonData[k] = std::move(v);
    return commonData;
}

std::string LogClient::reportUrl(const std::string& context) {
    const auto pairs = params();
    std::string url = base::cat(config::TrackConf.TrackEndpoint, "/logstores/", config::TrackConf.TrackLogstore,
                                "/track?APIVersion=0.6.0");
    // Encoding keeps "&" and "=" inside a value from starting another parameter: the pair k and
    // "a&b" adds "&k=a%26b".
    for (const auto& [k, v] : pairs) url += base::cat("&", base::percentEncode(k), "=", base::percentEncode(v));
    url += "&debug=" + base::percentEncode(context);
    return url;
}

// A failure is only logged and put in the status. Calling PostError here would start a new report
// for each failed one, without end while the network is down.
bool LogClient::PostGet(const std::string& context) {
    const std::string url = reportUrl(context);
    auto body = noCheckGetRequest(url);
    if (!body) {
        base::log::line(body.error().text);
        // The address carries the live parameters and the report: only the failure is shown.
        status::agent().tracking.set(status::withoutAddress(body.error().text, "GET", url));
        return false;
    }
    status::agent().tracking.set(200);
    base::log::line(*body);
    return true;
}

// Success means status 200 alone; another code, even 204, becomes an error whose text ends with
// that code. A request that got no response passes its own error on.
base::Result<std::string> LogClient::noCheckGetRequest(const std::string& url) {
    base::log::println("get url:", url);
    os::HttpRequest req;
    req.url = url;
    req.limits = limits;
    auto res = os::httpSend(req);
    if (!res) return std::unexpected(res.error());
    base::log::println("request url:", url, ", response code:", res->status);
    if (res->status == 200) return std::move(res->body);
    base::log::line(base::cat(kStatusError, res->status, "\n"));
    return base::fail(base::cat(kStatusError, res->status));
}

// The result is dropped because InitLogParam itself reports a text it refuses.
void ReceiveInitParam(const std::string& param) {
    base::log::line("receive init param:" + param);
    (void)GetLogClient().InitLogParam(param);
}

// The source file's name goes only into the local line; the report carries the function and line
// number.
void PostLog(const std::string& logstr, std::source_location loc) {
    base::log::line(base::cat("[", loc.file_name(), "]", where(loc), logstr));
    report(where(loc) + logstr);
}

void PostError(const base::Error& err, std::source_location loc) {
    base::log::line(base::cat("[", loc.file_name(), "]", where(loc), " ", err.text));
    report(where(loc) + err.text);
}

base::Result<std::string> ToJson(const SnapParam& p) {
    // The ordered type keeps the fields in the order assigned here; the plain json type would sort
    // them by name.
    nlohmann::ordered_json j;
    j["interactionId"] = p.InteractionId;
    j["cid"] = p.Cid;
    j["lnum"] = p.Lnum;
    j["cnum"] = p.Cnum;
    j["imgUrl"] = p.ImgUrl;
    j["imgType"] = p.ImgType;
    // dump throws when a string is not valid UTF-8, and the caller gets that as an error result.
    try {
        return j.dump();
    } catch (const nlohmann::json::exception& e) {
        return base::fail(e.what());
    }
}

// Makes at most retry_times attempts, each with a new client and bucket, and err keeps the last
// failure. When held is given it is uploaded and filename is not used. With retry_times of 0 or
// less nothing is tried and r comes back as constructed.
SnapResult OssUploader::PostSnapShot(const std::string& objectName, const std::string& filename, int retry_times,
                                     const std::function<void(uint64_t)>& onSent,
                                     const std::function<void(size_t)>& pace, const os::HeldFile* held) {
    SnapResult r;
    const auto& c = config::SnapConf;
    for (int left = retry_times; left > 0; --left) {
        auto bucket = init(c.Endpoint, c.AccessKeyId, c.AccessKeySecret, c.BucketName);
        if (!bucket) {
            r.err = bucket.error();
            PostError(*r.err);
        } else if (auto ok = held ? bucket->PutObjectFromFile(objectName, *held, onSent, pace)
                                  : bucket->PutObjectFromFile(objectName, filename, onSent, pace);
                   ok) {
            r.ok = true;
            // Clears the error of an earlier attempt, so a success after a retry carries none.
            r.err.reset();
            return r;
        } else {
            r.err = ok.error();
            PostError(*r.err);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // Both failing branches set err, so it holds a value here.
        base::log::out(base::join("retry ", left, " ", *r.err));
    }
    return r;
}

}  // namespace aliyunlog
