// haldenctl: speaks to halden-client-service the way the classroom client does, for the people who
// integrate with it. Sends command and log datagrams to UDP 25506 and shows the notifications the
// service sends back to port 999; shows the agent's status from its local HTTP port.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "os/udp.h"
#include "statusView.h"

namespace {

using ordered_json = nlohmann::ordered_json;

const char* kUsage = R"(usage: haldenctl [--host H] [--port P] COMMAND [ARGS]

commands (each sends one datagram to the service, default 127.0.0.1:25506):
  login   --max ID --class ID --lesson N --subject S [--version V]   a class starts
  logout  --max ID --class ID --lesson N --subject S [--version V]   the class ends
  log     [--level info|warning|error] TEXT                          a client log line
  update  [--args TEXT]                                               start the updater
  snapshot [--args TEXT]                                              upload screenshots now
  init-live JSON                                                      live parameters (a JSON object text)
  send    RAWTEXT                                                     any datagram, as given
  listen  [--listen-port 999]      print the notifications the service sends to 127.0.0.1:999
  status  [--port 10101] [--json] [--watch]
          the agent's status from its local HTTP port (default 127.0.0.1:10101): a table, the raw
          JSON document (--json), or a table refreshed every second with the running transfers'
          progress (--watch); exit 1 when no agent answers
)";

// Options are keyed by name without the leading hyphens, and a name given twice keeps its last
// value. In main, words[0] is the command and words[1] its text.
struct Args {
    std::map<std::string, std::string> opts;
    std::vector<std::string> words;
};

// "--name value" pairs anywhere, everything else in order.
Args parseArgs(int argc, char** argv, int from) {
    Args a;
    for (int i = from; i < argc; ++i) {
        std::string w = argv[i];
        // These two are matched by name because other options may take the next word as their
        // value: in "--json status" the word status has to stay the command.
        if (w == "--json" || w == "--watch") {
            a.opts[w.substr(2)] = "";  // switches take no value
        } else if (w.rfind("--", 0) == 0 && w.size() > 2) {
            // The first equals sign ends the name, so --args=--from=service gives args the value
            // --from=service. A lone "--" is too short for this branch and becomes a plain word.
            auto eq = w.find('=');
            if (eq != std::string::npos) {
                a.opts[w.substr(2, eq - 2)] = w.substr(eq + 1);
            } else if (i + 1 < argc) {
                // The next word is the value whatever it looks like, so "--args --force" stores
                // --force under args. The increment keeps that word from being read a second time.
                a.opts[w.substr(2)] = argv[++i];
            } else {
                // An option name at the end of the line gets an empty value. Callers test with
                // count(), so it still counts as given and its default is not used.
                a.opts[w.substr(2)] = "";
            }
        } else {
            a.words.push_back(w);
        }
    }
    return a;
}

int fail(const std::string& msg) {
    std::cerr << "haldenctl: " << msg << "\n";
    return 2;
}

// An option that was not given is sent as an empty string, except version, whose field is left out
// altogether. Values stay text: --lesson 3 becomes "lessonNum":"3".
std::string classDatagram(const std::string& cmd, const Args& a) {
    ordered_json data;
    data["maxClassId"] = a.opts.count("max") ? a.opts.at("max") : "";
    data["classId"] = a.opts.count("class") ? a.opts.at("class") : "";
    data["lessonNum"] = a.opts.count("lesson") ? a.opts.at("lesson") : "";
    data["subject"] = a.opts.count("subject") ? a.opts.at("subject") : "";
    if (a.opts.count("version")) data["version"] = a.opts.at("version");
    return ordered_json{{"cmd", cmd}, {"data", data}}.dump();
}

// args travels as one JSON string, so dump() escapes its quotes: init-live with {"a":1} sends
// {"cmd":"initLive","data":{"args":"{\"a\":1}"}}.
std::string argsDatagram(const std::string& cmd, const std::string& args) {
    return ordered_json{{"cmd", cmd}, {"data", {{"args", args}}}}.dump();
}

int listen(int port) {
    auto s = os::UdpSocket::Listen("127.0.0.1", port);
    if (!s) return fail(s.error().text);
    std::cout << "listening on 127.0.0.1:" << (*s)->LocalPort() << std::endl;
    // Larger than the biggest payload a UDP datagram can carry over IPv4, so no notification is
    // cut short.
    char buf[65536];
    for (;;) {
        auto n = (*s)->Recv(buf, sizeof buf);
        if (!n) {
            std::cerr << n.error().text << "\n";
            continue;
        }
        // The length comes from the receive, as the buffer gets no terminating zero and may still
        // hold bytes of a longer earlier datagram.
        std::cout << std::string(buf, *n) << std::endl;
    }
}

}  // namespace

int main(int argc, char** argv) {
    Args global = parseArgs(argc, argv, 1);
    if (global.words.empty()) {
        std::cerr << kUsage;
        return 2;
    }
    const std::string host = global.opts.count("host") ? global.opts["host"] : "127.0.0.1";
    int port = 25506;
    // Only the datagram commands use this value; status reads --port again below with a default of
    // its own.
    if (global.opts.count("port")) port = std::atoi(global.opts["port"].c_str());

    const std::string cmd = global.words[0];
    const auto& words = global.words;
    std::string datagram;
    if (cmd == "login" || cmd == "logout") {
        datagram = classDatagram(cmd, global);
    } else if (cmd == "log") {
        // Only words[1] is used, so a TEXT with blanks must arrive as one quoted argument: from
        // log hello world only hello is sent.
        if (words.size() < 2) return fail("log needs a TEXT");
        std::string level = global.opts.count("level") ? global.opts["level"] : "info";
        datagram = ordered_json{{"cmd", "log"}, {"data", {{"level", level}, {"info", words[1]}}}}.dump();
    } else if (cmd == "update") {
        datagram = argsDatagram("updateSoftware", global.opts.count("args") ? global.opts["args"] : "");
    } else if (cmd == "snapshot") {
        datagram = argsDatagram("sciSnapshot", global.opts.count("args") ? global.opts["args"] : "");
    } else if (cmd == "init-live") {
        if (words.size() < 2) return fail("init-live needs a JSON object text");
        // With exceptions turned off a syntax error comes back as a discarded value. The parsed
        // value serves only as a check; the text itself is sent as typed.
        auto parsed = nlohmann::json::parse(words[1], nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object()) return fail("init-live: not a JSON object: " + words[1]);
        datagram = argsDatagram("initLive", words[1]);
    } else if (cmd == "send") {
        if (words.size() < 2) return fail("send needs the datagram text");
        datagram = words[1];
    } else if (cmd == "listen") {
        int lp = global.opts.count("listen-port") ? std::atoi(global.opts["listen-port"].c_str()) : 999;
        return listen(lp);
    } else if (cmd == "status") {
        int sp = global.opts.count("port") ? std::atoi(global.opts["port"].c_str()) : 10101;
        haldenctl::StatusOptions so;
        so.host = host;
        so.port = sp;
        so.json = global.opts.count("json") > 0;
        so.watch = global.opts.count("watch") > 0;
        return haldenctl::status(so);
    } else if (cmd == "help" || cmd == "-h") {
        std::cout << kUsage;
        return 0;
    } else {
        std::cerr << kUsage;
        return fail("unknown command " + cmd);
    }

    // The commands that build a datagram meet here. UDP gives no acknowledgement, so exit code 0
    // and the line printed below mean that the datagram was handed over for sending, not that a
    // service took it.
    auto s = os::UdpSocket::Connect(host, port);
    if (!s) return fail(s.error().text);
    if (auto r = (*s)->Send(datagram); !r) return fail(r.error().text);
    std::cout << "sent to " << host << ":" << port << ": " << datagram << std::endl;
    return 0;
}
