#pragma once
// Local calendar time of the machine.
#include <ctime>

namespace os {
std::tm localTime(std::time_t t);
}
