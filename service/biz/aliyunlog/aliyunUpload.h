#pragma once
// Reports to the log service's web-tracking interface, and the uploader of science snapshots to
// their own bucket.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>

#include "base/error.h"
#include "os/beneath.h"
#include "os/httpClient.h"

namespace aliyunlog {

class LogClient {
public:
    // Merges the members of a JSON object of strings into commonData; nothing on failure, which is
    // reported with PostError.
    std::optional<std::map<std::string, std::string>> InitLogParam(const std::string& param);

    // Sends one report with the text context; true when the log service accepted it.
    bool PostGet(const std::string& context);

    // GET without any header of our own; the body of a 200 answer, else an error.
    base::Result<std::string> noCheckGetRequest(const std::string& url);

    // The request address of a report with the pairs of commonData at this moment.
    std::string reportUrl(const std::string& context);

    std::map<std::string, std::string> params();

    // Time limits of the tracking request; a report that hangs holds only its own task.
    os::HttpLimits limits{std::chrono::seconds(10), std::chrono::seconds(30)};

private:
    std::mutex mu_;
    std::map<std::string, std::string> commonData;
};

// The process's one client, created on first use and never destroyed.
LogClient& GetLogClient();

// An "initLive" command's Args: logged and merged into the tracking parameters.
void ReceiveInitParam(const std::string& param);

// A line in the service log naming the caller, and a report on a task of its own.
void PostLog(const std::string& logstr, std::source_location loc = std::source_location::current());
void PostError(const base::Error& err, std::source_location loc = std::source_location::current());

// Waits until no report task is running; for tests, which change the settings between cases.
void WaitReports();

// The snapshot report sent to the business server.
struct SnapParam {
    std::string InteractionId;
    std::string Cid;
    std::string Lnum;
    std::string Cnum;
    std::string ImgUrl;
    long long ImgType = 0;
};

// The JSON text of the report, members in their declared order; an error for texts that are not
// UTF-8.
base::Result<std::string> ToJson(const SnapParam& p);

struct SnapResult {
    bool ok = false;
    std::optional<base::Error> err;
};

class OssUploader {
public:
    // Stores the local file as objectName in the snapshot bucket, with up to retry_times attempts.
    // With held, the file is read from that handle (filename then only names it), and pace is
    // asked before each piece that is sent.
    SnapResult PostSnapShot(const std::string& objectName, const std::string& filename, int retry_times,
                            const std::function<void(uint64_t)>& onSent = {},
                            const std::function<void(size_t)>& pace = {}, const os::HeldFile* held = nullptr);
};

}  // namespace aliyunlog
