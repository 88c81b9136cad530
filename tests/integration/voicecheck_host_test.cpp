// voicecheck-host waits for the reports that its commands bring, and only for those.
#include <gtest/gtest.h>

#include <random>

#include "programRun.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

std::string start(const std::string& context) {
    return R"({"context":")" + context +
           R"(","activityType":"t","audioEvalType":"e","audioTestType":"MerrowOnline","stems":["good morning"]})";
}
std::string stop(const std::string& context) { return R"({"context":")" + context + R"(","isSaveFile":"false"})"; }

struct HostCase {
    const char* name;
    std::vector<std::string> commands;  // method, params, method, params ...
    int reports;
};

class HostReports : public testing::TestWithParam<HostCase> {};

// A host that expects a report which never comes waits the whole --wait-ms and exits 3; the
// test's limit would end it first.
TEST_P(HostReports, WaitsForTheReportsOfEndedRecordingsOnly) {
    const HostCase& c = GetParam();
    fs::path appdata = fs::temp_directory_path() / ("voicecheck-host-" + std::to_string(std::random_device{}()));
    std::vector<std::string> args{"--wait-ms", "60000", VOICECHECK_PLUGIN_PATH};
    args.insert(args.end(), c.commands.begin(), c.commands.end());
    // The plug-in's threads run until the process ends, by design: a leak check at the host's
    // exit would only race them.
    Finished r = run(VOICECHECK_HOST_BIN, args, {{"localappdata", appdata.string()}, {"ASAN_OPTIONS", "detect_leaks=0"}});
    fs::remove_all(appdata);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(count(r.out, "missing reports"), 0) << r.out;
    EXPECT_EQ(count(r.out, "< OnEvent speechDataReport raw"), c.reports) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostReports,
    testing::Values(
        HostCase{"StopWithoutRecording", {"StopRecord", stop("x")}, 0},
        HostCase{"StopOfAnotherContext", {"StartRecord", start("a"), "StopRecord", stop("b"), "StopRecord", stop("a")}, 1},
        HostCase{"SecondStopOfOneRecording", {"StartRecord", start("a"), "StopRecord", stop("a"), "StopRecord", stop("a")}, 1},
        HostCase{"InterruptedRecording", {"StartRecord", start("a"), "StartRecord", start("b"), "StopRecord", stop("b")}, 2},
        HostCase{"RejectedStop", {"StartRecord", start("a"), "StopRecord", "{}", "StopRecord", stop("a")}, 1}),
    [](const testing::TestParamInfo<HostCase>& info) { return std::string(info.param.name); });

}  // namespace
