#pragma once
// BizMng owns every business service of the process for its role.
#include <string>

#include "base/error.h"

class BizMng {
public:
    // Builds the services of the role ("student" or "teacher"). Runs on every command line.
    base::Result<> Init(const std::string& btype);
    // Sets the services running; called once, in a task of its own.
    void Start();

private:
    std::string bType;
};
