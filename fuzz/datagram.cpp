// Datagrams of the classroom client through the listener's parse step, with the class state that
// the business manager keeps: a login or logout that comes out of the step is applied as the
// manager applies it, so sequences of datagrams reach the in-class paths too.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "biz/monitor/monitorRecv.h"
#include "config/config.h"
#include "fuzzSupport.h"

namespace {

monitor::UdpMonitor& listener() {
    static auto& m = *new monitor::UdpMonitor();
    return m;
}

void applyToClass(const entity::CmdEntity& cmd) {
    auto* l = dynamic_cast<const entity::LoginCmdEntity*>(cmd.Data.get());
    if (cmd.Cmd == "login" || cmd.Cmd == "logout") FUZZ_CHECK(l != nullptr);
    if (!l) return;
    if (cmd.Cmd == "login") {
        bool wasOn = entity::ClassCtx.IsOnClass();
        entity::ClassCtx.FromLoginCmdEntity(*l);
        bool full = !l->MaxClassId.empty() && !l->ClassId.empty() && !l->LessonNum.empty();
        FUZZ_CHECK(entity::ClassCtx.IsOnClass() == (wasOn || full));
        if (entity::ClassCtx.IsOnClass())
            FUZZ_CHECK(entity::ClassCtx.GetContextString() ==
                       l->MaxClassId + "--" + l->ClassId + "--" + l->LessonNum + "--" + l->Subject);
    } else {
        entity::ClassCtx.Clear();
        FUZZ_CHECK(entity::ClassCtx.GetContextString().empty());
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The service log of millions of inputs is of no use.
    if (std::FILE* f = std::fopen("/dev/null", "w")) base::log::setOutput(f);
    // Immediate warnings go nowhere: a port that nothing listens on refuses at once.
    config::ServerConf.Domain = "http://127.0.0.1:9";
    return 0;
}

// One input is a sequence of datagrams separated by line feeds, as a client sends them one after
// another; the class starts off for each input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    entity::ClassCtx.Clear();
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string datagram(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (datagram.empty() || datagram.size() > monitor::kDatagramMax) continue;

        bool inClass = entity::ClassCtx.IsOnClass();
        std::string context = entity::ClassCtx.GetContextString();
        if (auto cmd = listener().parseDatagram({datagram})) {
            FUZZ_CHECK(cmd->Data != nullptr);
            applyToClass(*cmd);
        }
        for (const auto& e : listener().takeBatch()) {
            FUZZ_CHECK(e.Context == context);
            // A client line only joins in class; a decoding fault's warning at any time.
            FUZZ_CHECK(inClass || e.Level == "warning");
            // What the next tick would post must serialise.
            nlohmann::ordered_json entry = {{"time", e.Time}, {"level", e.Level}, {"context", e.Context}, {"info", e.Info}};
            (void)entry.dump();
        }
    }
    return 0;
}
