// Makes setting.ini on a station's first install, from the sample or a site's settings file, with
// the role and business server on top, as the installer's custom actions do (customAction.cpp).
// usage: halden-setup SAMPLE TARGET [ROLE [DOMAIN [SITEFILE]]]   (empty ROLE or DOMAIN: the file's value)
#include <cstdio>

#include "os/paths.h"
#include "settingSeed.h"

int main(int argc, char** argv) {
    const auto args = os::commandLine(argc, argv);
    if (args.size() < 3 || args.size() > 6) {
        std::fprintf(stderr, "usage: halden-setup SAMPLE TARGET [ROLE [DOMAIN [SITEFILE]]]\n");
        return 2;
    }
    auto arg = [&](size_t i) { return args.size() > i ? args[i] : std::string(); };
    setup::SeedValues v{arg(3), arg(4), arg(5)};
    auto r = setup::seedSettings(args[1], args[2], v);
    if (!r) {
        std::fprintf(stderr, "halden-setup: %s\n", r.error().text.c_str());
        return 1;
    }
    std::printf("%s %s\n", *r == setup::SeedOutcome::Created ? "created" : "kept", args[2].c_str());
    return 0;
}
