#pragma once
// The start-class request of the local HTTP service, the same in both roles: the course context
// it carries replaces the stored one and is logged with its token blanked.
#include "entity/commandEntity.h"
#include "net/localServer.h"

namespace biz {

// Reads the six course values from the request's form (an absent one is empty), stores them in
// ClassCtxVexo in one step, logs them, and returns what was stored.
entity::CourseContext RecordStartClass(const net::LocalRequest& req);

}  // namespace biz
