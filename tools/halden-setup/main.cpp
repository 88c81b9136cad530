// Run by the Windows installer after it has placed the files: makes setting.ini from the sample on
// a station's first install, with the role and business server given to msiexec.
// usage: halden-setup SAMPLE TARGET [ROLE [DOMAIN]]   (empty ROLE or DOMAIN: the sample's value)
#include <cstdio>

#include "os/paths.h"
#include "settingSeed.h"

int main(int argc, char** argv) {
    const auto args = os::commandLine(argc, argv);
    if (args.size() < 3 || args.size() > 5) {
        std::fprintf(stderr, "usage: halden-setup SAMPLE TARGET [ROLE [DOMAIN]]\n");
        return 2;
    }
    setup::SeedValues v{args.size() > 3 ? args[3] : "", args.size() > 4 ? args[4] : ""};
    auto r = setup::seedSettings(args[1], args[2], v);
    if (!r) {
        std::fprintf(stderr, "halden-setup: %s\n", r.error().text.c_str());
        return 1;
    }
    std::printf("%s %s\n", *r == setup::SeedOutcome::Created ? "created" : "kept", args[2].c_str());
    return 0;
}
