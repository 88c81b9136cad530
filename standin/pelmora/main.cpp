// Stand-in for the installation's launch program: appends the arguments it received to
// Pelmora.args beside it, one line per start, as a JSON array of texts so that every argument,
// an empty one included, shows with its bounds. It starts nothing.
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "os/paths.h"

int main(int argc, char** argv) {
    // The command line as the standard parsing of the system returns it.
    auto words = os::commandLine(argc, argv);
    nlohmann::json args = nlohmann::json::array();
    for (size_t i = 1; i < words.size(); ++i) args.push_back(words[i]);
    auto self = os::executablePath();
    if (!self) {
        std::fprintf(stderr, "Pelmora: %s\n", self.error().text.c_str());
        return 1;
    }
    auto record = os::toPath(*self).parent_path() / "Pelmora.args";
    auto f = os::openAppend(os::fromPath(record));
    if (!f) return 1;
    std::string line = args.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), *f);
    std::fclose(*f);
    return 0;
}
