#include "biz/localService.h"

#include "config/config.h"
#include "net/localAccess.h"

namespace biz {

net::LocalServerOptions LocalServiceOptions() {
    net::LocalServerOptions opt;
    opt.listenAddress = config::SysConf.ListenAddress;
    opt.allowedOrigins = net::ParseOrigins(config::SysConf.AllowedOrigins);
    return opt;
}

}  // namespace biz
