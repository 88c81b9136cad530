#pragma once
// The teacher station's bridge for green-screen activities: local routes on port 10101 that the
// classroom software calls to launch and finish an activity, relayed to the interaction server,
// and the start-class route that records the course context.
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "entity/commandEntity.h"
#include "net/localServer.h"

namespace greenScreen {

inline constexpr const char* kFinishPath = "/win-server/api/v2/greenscreen/activity/finish";
inline constexpr const char* kLauncherPath = "/win-server/api/v2/greenscreen/activity/launcher";
inline constexpr const char* kStartClassPath = "/win-server/vexo/start-class";
// Both relays go to this path of the interaction server.
inline constexpr const char* kActionPath = "/classroom/activity/action/start";

// A state change of an activity; the only one made is "finish".
struct greenScreenActivityEntity {
    std::string Index, MaxClassId, LessionNum, Mathed, ShowRank;
};

class GreenScreen {
public:
    GreenScreen() = default;
    ~GreenScreen();
    GreenScreen(const GreenScreen&) = delete;
    GreenScreen& operator=(const GreenScreen&) = delete;

    // Starts the HTTP service on port (decimal text) in a task of its own and returns at once.
    void Init(const std::string& port);

    void StartClass(const net::LocalRequest& req, net::LocalResponse& res);
    void GSActFinish(const net::LocalRequest& req, net::LocalResponse& res);
    void GSActLauncherVexo(const net::LocalRequest& req, net::LocalResponse& res);

    // The finish relay: the error of the post (none on a 200 answer).
    base::Result<> gsActiveStateChange(const greenScreenActivityEntity& ge);
    // The launch relay, with the course context of the last start-class request.
    void SendActivity(const entity::ActivityEntity& ce);

    // The port the service listens on once bound, 0 when it could not (tests).
    int WaitBound();
    // Ends the service task (tests).
    void Stop();

private:
    std::unique_ptr<net::LocalServer> server_;
    std::thread task_;
};

}  // namespace greenScreen
