/*
 * Supplies what the local HTTP servers share: options built from the settings, and a status route
 * that answers 403 to callers whose address is not a loopback one.
 */
#include "biz/localService.h"

#include "biz/status.h"
#include "config/config.h"
#include "net/localAccess.h"

namespace biz {

// The settings are read at the call, so they must be loaded before a server is built from the
// result.
net::LocalServerOptions LocalServiceOptions() {
    net::LocalServerOptions opt;
    opt.listenAddress = config::SysConf.ListenAddress;
    opt.allowedOrigins = net::ParseOrigins(config::SysConf.AllowedOrigins);
    return opt;
}

bool isLoopbackAddress(const std::string& ip) {
    return ip.starts_with("127.") || ip == "::1" || ip.starts_with("::ffff:127.");
}

void AddStatusRoute(net::LocalServer& server) {
    server.Handle(kStatusPath, [](const net::LocalRequest& req, net::LocalResponse& res) {
        // The service may listen on a classroom address (listenAddress); its state is still for
        // the people at this machine.
        if (!isLoopbackAddress(req.remoteAddr)) {
            res.status = 403;
            res.body = "forbidden: the status is shown on this machine only\n";
            res.contentType = "text/plain; charset=utf-8";
            return;
        }
        res.status = 200;
        res.contentType = "application/json";
        res.body = status::Document().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    });
}

}  // namespace biz
