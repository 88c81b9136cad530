#pragma once
// haldenctl status: the agent's status document from its local HTTP port, as a table for people,
// as the raw JSON, or refreshed every second with progress bars of the running transfers.
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace haldenctl {

struct StatusOptions {
    std::string host = "127.0.0.1";
    int port = 10101;
    bool json = false;
    bool watch = false;
};

// Prints what the options ask for; 0, or 1 when no agent answers.
int status(const StatusOptions& opt);

// Bytes seen of a running transfer at a moment, to tell its rate at the next look.
struct Sample {
    double bytes = 0;
    double at = 0;  // seconds
};

// The table of a status document. samples (watch only) holds the last look at each transfer and
// is updated; with it, running transfers get a progress bar with rate and time left.
std::string renderTable(const nlohmann::ordered_json& doc, std::map<std::string, Sample>* samples = nullptr, double now = 0);

// "1.5 MiB"
std::string humanBytes(double n);

}  // namespace haldenctl
