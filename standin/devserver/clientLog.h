#pragma once
// The client-log endpoint of the stand-in business server: turns a posted batch into lines a
// person can read on the console.
#include <string>
#include <vector>

namespace devserver {

struct Posted {
    std::string body;
    // Each class header with all its values in arrival order; absent headers have none.
    std::vector<std::string> maxClassId, classId, lessonNum, client;
};

struct Reply {
    int status = 200;
    std::string body;
    std::vector<std::string> lines;  // what to print
};

Reply clientLog(const Posted& p);

}  // namespace devserver
