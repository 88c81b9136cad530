// What the program's own install asks of the service manager for recovery. Wine's service manager
// accepts failure actions but does not keep them, so the calls themselves are looked at.
#include <gtest/gtest.h>

#include <vector>

#include "os/serviceRecovery_win.h"

namespace {

// One call as it was received. The values behind the info pointer are copied out, because the
// caller's structures need not outlive the call.
struct Call {
    DWORD level = 0;
    DWORD resetPeriod = 0;
    bool rebootMsg = false, command = false;
    std::vector<SC_ACTION> actions{};
    BOOL nonCrash = FALSE;
};
// Global because recordCall is passed as a plain function pointer and can carry no state of its
// own.
std::vector<Call> calls;
DWORD failLevel = 0;  // the level whose call fails, 0 for none
DWORD failError = 0;  // with this error

// Has the parameters of ChangeServiceConfig2W, so setRecovery can call it in that function's
// place.
BOOL WINAPI recordCall(SC_HANDLE, DWORD level, LPVOID info) {
    Call c{.level = level};
    if (level == SERVICE_CONFIG_FAILURE_ACTIONS) {
        auto* fa = static_cast<SERVICE_FAILURE_ACTIONSW*>(info);
        c.resetPeriod = fa->dwResetPeriod;
        c.rebootMsg = fa->lpRebootMsg != nullptr;
        c.command = fa->lpCommand != nullptr;
        c.actions.assign(fa->lpsaActions, fa->lpsaActions + fa->cActions);
    } else if (level == SERVICE_CONFIG_FAILURE_ACTIONS_FLAG) {
        c.nonCrash = static_cast<SERVICE_FAILURE_ACTIONS_FLAG*>(info)->fFailureActionsOnNonCrashFailures;
    }
    // Recorded before the failure is decided, so a refused call is in the list too.
    calls.push_back(c);
    if (level == failLevel) {
        // The caller learns the reason through GetLastError, as with the system's own function.
        SetLastError(failError);
        return FALSE;
    }
    return TRUE;
}

class ServiceRecovery : public ::testing::Test {
protected:
    void SetUp() override {
        calls.clear();
        failLevel = failError = 0;
    }
};

}  // namespace

TEST_F(ServiceRecovery, RestartsTwiceAfterAMinuteThenNothingResetAfterADay) {
    auto r = os::win::setRecovery(nullptr, os::ServiceRecovery{}, &recordCall);
    ASSERT_TRUE(r) << r.error().text;
    ASSERT_EQ(calls.size(), 2u);
    // The order is part of the check: the actions are set first, the flag second.
    const Call& fa = calls[0];
    EXPECT_EQ(fa.level, DWORD(SERVICE_CONFIG_FAILURE_ACTIONS));
    // The reset period is in seconds, so this is one day, while the delays below are in
    // milliseconds, so 60000 is one minute.
    EXPECT_EQ(fa.resetPeriod, 86400u);
    EXPECT_FALSE(fa.rebootMsg);
    EXPECT_FALSE(fa.command);
    ASSERT_EQ(fa.actions.size(), 3u);
    EXPECT_EQ(fa.actions[0].Type, SC_ACTION_RESTART);
    EXPECT_EQ(fa.actions[0].Delay, 60000u);
    EXPECT_EQ(fa.actions[1].Type, SC_ACTION_RESTART);
    EXPECT_EQ(fa.actions[1].Delay, 60000u);
    // The service manager repeats the last action for all later failures, so without this closing
    // entry the restarts would go on.
    EXPECT_EQ(fa.actions[2].Type, SC_ACTION_NONE);
    EXPECT_EQ(calls[1].level, DWORD(SERVICE_CONFIG_FAILURE_ACTIONS_FLAG));
    // Makes the actions apply also when the service stops by itself and reports an error, not only
    // when its process dies.
    EXPECT_EQ(calls[1].nonCrash, TRUE);
}

TEST_F(ServiceRecovery, ARefusedCallIsAnErrorButAnUnknownFlagIsNot) {
    struct Case {
        DWORD level, error;
        bool ok;
    } cases[] = {
        {SERVICE_CONFIG_FAILURE_ACTIONS, ERROR_ACCESS_DENIED, false},
        {SERVICE_CONFIG_FAILURE_ACTIONS, ERROR_INVALID_LEVEL, false},
        {SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, ERROR_ACCESS_DENIED, false},
        // A service manager without the setting (wine, older Windows) still restarts after a crash.
        {SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, ERROR_INVALID_LEVEL, true},
    };
    for (const Case& c : cases) {
        // The cases share one test, so the calls of the case before are cleared by hand.
        SetUp();
        failLevel = c.level;
        failError = c.error;
        auto r = os::win::setRecovery(nullptr, os::ServiceRecovery{}, &recordCall);
        EXPECT_EQ(bool(r), c.ok) << c.level << " " << c.error;
        if (!r) {
            EXPECT_NE(r.error().text.find("failure actions"), std::string::npos) << r.error().text;
        }
        // The refused call is the last one made: a refusal of the actions means the flag is not
        // tried.
        EXPECT_EQ(calls.back().level, c.level);
    }
}
