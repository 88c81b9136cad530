#pragma once
// The local HTTP service of both roles as the settings shape it: the listen address, and the
// sites whose pages may call its routes that change state.
#include "net/localServer.h"

namespace biz {

net::LocalServerOptions LocalServiceOptions();

}  // namespace biz
