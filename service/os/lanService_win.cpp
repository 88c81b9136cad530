/*
 * Registers, starts, stops and removes a Windows service that runs as LocalService, together with
 * the inbound firewall rules for its port. Installing creates or updates the service, sets its
 * command line, privileges, SID and recovery, then replaces the firewall rules; it starts nothing.
 * Starting and stopping poll the service manager until the state settles, so success rests on a
 * state that was seen, not on a request that was accepted. Nothing is kept between calls: each
 * public function opens its own handles and asks the service manager what is there.
 */
#include <windows.h>
#include <netfw.h>
#include <oleauto.h>

#include <utility>
#include <vector>

#include "base/strings.h"
#include "os/launch.h"
#include "os/lanService.h"
#include "os/paths.h"
#include "os/scHandle_win.h"
#include "os/serviceRecovery_win.h"
#include "os/winText.h"

namespace os {

namespace {

// A built-in account with few local rights. It has no password, which is why the calls that set it
// pass an empty one.
const wchar_t* kAccount = L"NT AUTHORITY\\LocalService";

// Reads the calling thread's last error, so it must run straight after the failed call, before
// another API call overwrites the code. The unexpected value converts to a Result of whatever type
// the caller returns.
std::unexpected<base::Error> lastError(std::string_view what) { return base::fail(base::cat(what, ": ", win::errorText(GetLastError()))); }

using win::ScHandle;

// The firewall's COM setters take a BSTR, which carries its length in front of the text, so a
// plain wide string pointer will not do. Copying is disabled because two owners would free the
// same string.
struct Bstr {
    BSTR b;
    explicit Bstr(const std::wstring& s) : b(SysAllocString(s.c_str())) {}
    ~Bstr() { SysFreeString(b); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
};

// One reference to a COM object, released with its owner; moved, never copied.
template <class T>
struct Com {
    T* p = nullptr;
    Com() = default;
    // The source is left null, so its destructor releases nothing and the reference is given back
    // once.
    Com(Com&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;
    ~Com() {
        if (p) p->Release();
    }
    // For calls that hand out a reference through an out parameter. The object must still be
    // empty: a pointer already held would be overwritten without its Release.
    T** put() { return &p; }
    T* operator->() const { return p; }
};

std::string hr(HRESULT h) { return win::errorText(DWORD(h)); }

// COM on this thread for as long as the object lives.
struct ComScope {
    HRESULT h;
    // S_FALSE, meaning COM was already initialized on this thread, counts as success and still
    // needs its own CoUninitialize. If the thread is already in another apartment mode the call
    // fails, and the destructor must then leave the existing initialization alone.
    ComScope() : h(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
    ~ComScope() {
        if (SUCCEEDED(h)) CoUninitialize();
    }
};

// Adding and removing both build the name here, so they find the same rules: service "lan" gives
// "lan (TCP)" and "lan (UDP)".
std::wstring ruleName(const std::string& service, const wchar_t* proto) { return win::widen(service) + L" (" + proto + L")"; }

// The caller must hold a ComScope that outlives the returned pointer, since creating the object
// needs COM on this thread.
base::Result<Com<INetFwPolicy2>> firewall() {
    Com<INetFwPolicy2> policy;
    HRESULT h = CoCreateInstance(__uuidof(NetFwPolicy2), nullptr, CLSCTX_INPROC_SERVER, __uuidof(INetFwPolicy2),
                                 reinterpret_cast<void**>(policy.put()));
    if (FAILED(h)) return base::fail("firewall policy: " + hr(h));
    return policy;
}

base::Result<> removeRules(INetFwPolicy2* policy, const std::string& service) {
    Com<INetFwRules> rules;
    HRESULT h = policy->get_Rules(rules.put());
    if (FAILED(h)) return base::fail("firewall rules: " + hr(h));
    for (const wchar_t* proto : {L"TCP", L"UDP"}) {
        Bstr name(ruleName(service, proto));
        // Remove succeeds when no rule has that name.
        h = rules->Remove(name.b);
        if (FAILED(h)) return base::fail("firewall rule remove: " + hr(h));
    }
    return {};
}

// The port opened for inbound traffic of this program running as this service, from the local
// subnet only, on the domain and private networks (a public network gets nothing).
base::Result<> addRules(const LanServiceDefinition& def, const std::string& exe) {
    // Declared before the COM pointers so that it is destroyed after them: each Release must come
    // before CoUninitialize.
    ComScope com;
    auto policy = firewall();
    if (!policy) return std::unexpected(policy.error());
    // The earlier pair goes first, so a changed port or program path does not stay open under the
    // old rules.
    if (auto r = removeRules(policy->p, def.name); !r) return r;
    Com<INetFwRules> rules;
    HRESULT h = (*policy)->get_Rules(rules.put());
    if (FAILED(h)) return base::fail("firewall rules: " + hr(h));
    for (auto [proto, protoName] : {std::pair{NET_FW_IP_PROTOCOL_TCP, L"TCP"}, std::pair{NET_FW_IP_PROTOCOL_UDP, L"UDP"}}) {
        Com<INetFwRule> rule;
        h = CoCreateInstance(__uuidof(NetFwRule), nullptr, CLSCTX_INPROC_SERVER, __uuidof(INetFwRule),
                             reinterpret_cast<void**>(rule.put()));
        if (FAILED(h)) return base::fail("firewall rule: " + hr(h));
        Bstr name(ruleName(def.name, protoName)), desc(win::widen(def.description)), app(win::widen(exe)),
            service(win::widen(def.name)), port(std::to_wstring(def.port)), remote(L"LocalSubnet"), group(win::widen(def.name));
        // The order matters: the protocol has to be set before the local ports, because ports are
        // accepted only for a protocol that has them. A braced list is evaluated from left to
        // right, which keeps that order. Every setter runs, and the loop below reports the first
        // one that failed.
        const HRESULT steps[] = {
            rule->put_Name(name.b),
            rule->put_Description(desc.b),
            rule->put_ApplicationName(app.b),
            rule->put_ServiceName(service.b),
            rule->put_Protocol(proto),
            rule->put_LocalPorts(port.b),
            rule->put_RemoteAddresses(remote.b),
            rule->put_Direction(NET_FW_RULE_DIR_IN),
            rule->put_Action(NET_FW_ACTION_ALLOW),
            rule->put_Profiles(NET_FW_PROFILE2_DOMAIN | NET_FW_PROFILE2_PRIVATE),
            rule->put_Grouping(group.b),
            rule->put_Enabled(VARIANT_TRUE),
        };
        for (HRESULT s : steps)
            if (FAILED(s)) return base::fail("firewall rule " + win::narrow(name.b) + ": " + hr(s));
        h = rules->Add(rule.p);
        if (FAILED(h)) return base::fail("firewall rule " + win::narrow(name.b) + " add: " + hr(h));
    }
    return {};
}

base::Result<SERVICE_STATUS> status(SC_HANDLE svc) {
    SERVICE_STATUS st{};
    if (!QueryServiceStatus(svc, &st)) return lastError("service status");
    return st;
}

// Waits while the service is in state (a pending one), up to 30 s; the state it reached.
base::Result<SERVICE_STATUS> waitOut(SC_HANDLE svc, DWORD state) {
    const ULONGLONG deadline = GetTickCount64() + 30000;
    while (true) {
        auto st = status(svc);
        // A failed query ends the wait as well and passes its error on. Waiting out START_PENDING
        // may therefore end in running or in stopped, and the caller has to look at which.
        if (!st || st->dwCurrentState != state) return st;
        if (GetTickCount64() > deadline) return base::fail("service: still pending after 30 s");
        Sleep(50);
    }
}

// Succeeds only once the service has been seen stopped. The two waits have separate limits, so a
// service that hangs while starting and then while stopping can hold the caller for about 60 s.
base::Result<> stopAndWait(SC_HANDLE svc) {
    // A stop is refused while the service starts.
    auto st = waitOut(svc, SERVICE_START_PENDING);
    if (!st) return std::unexpected(st.error());
    if (st->dwCurrentState == SERVICE_STOPPED) return {};
    SERVICE_STATUS s{};
    // Two refusals are tolerated: the service ended by itself in the meantime, or it cannot take
    // the control now, as when it is already stopping. The loop below settles both.
    if (!ControlService(svc, SERVICE_CONTROL_STOP, &s) && GetLastError() != ERROR_SERVICE_NOT_ACTIVE &&
        GetLastError() != ERROR_SERVICE_CANNOT_ACCEPT_CTRL)
        return lastError("service stop");
    const ULONGLONG deadline = GetTickCount64() + 30000;
    // Waits for stopped itself rather than for the end of a pending state, because right after the
    // request the service may still report that it is running.
    while (true) {
        if (auto now = status(svc); !now) return std::unexpected(now.error());
        else if (now->dwCurrentState == SERVICE_STOPPED) return {};
        if (GetTickCount64() > deadline) return base::fail("service stop: it did not stop within 30 s");
        Sleep(50);
    }
}

// The command line the service manager starts the service with.
base::Result<std::wstring> registeredCommand(SC_HANDLE svc) {
    DWORD need = 0;
    // The first call has no buffer and is expected to fail; it only tells how many bytes are
    // needed.
    QueryServiceConfigW(svc, nullptr, 0, &need);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return lastError("service configuration");
    std::vector<BYTE> buf(need);
    auto* conf = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
    if (!QueryServiceConfigW(svc, conf, need, &need)) return lastError("service configuration");
    // The path pointer points into buf, so the text is copied out before the buffer goes.
    return std::wstring(conf->lpBinaryPathName ? conf->lpBinaryPathName : L"");
}

// The program of a command line: its first word, quoted or not.
std::string programOf(const std::wstring& cmd) {
    // For "C:\a b.exe" run, with the quotes, the closing quote is at index 11, so 10 characters
    // from index 1 give C:\a b.exe. Without a closing quote the count becomes huge and substr
    // takes the rest.
    if (!cmd.empty() && cmd[0] == L'"') return win::narrow(cmd.substr(1, cmd.find(L'"', 1) - 1));
    return win::narrow(cmd.substr(0, cmd.find(L' ')));
}

}  // namespace

base::Result<LanServiceInstalled> installLanService(const LanServiceDefinition& def) {
    // An empty program means this executable registers itself.
    auto exe = def.program.empty() ? executablePath() : base::Result<std::string>(def.program);
    if (!exe) return std::unexpected(exe.error());
    const std::wstring cmd = win::widen(commandLineOf(*exe, def.args));
    const std::wstring name = win::widen(def.name), display = win::widen(def.displayName);
    ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!scm) return lastError("service manager");
    // Whatever the reason for a failed open, the code goes on to create the service, and the error
    // of that call is the one reported.
    ScHandle svc(OpenServiceW(scm.h, name.c_str(), SERVICE_ALL_ACCESS));
    LanServiceInstalled out;
    if (svc) {
        auto before = registeredCommand(svc.h);
        // A command line that cannot be read counts as changed. A running service keeps the
        // process of its old command line until it is restarted, so the caller needs to know.
        out.changed = !before || *before != cmd;
        // The null arguments leave the load order group, tag and dependencies as they are.
        if (!ChangeServiceConfigW(svc.h, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, cmd.c_str(), nullptr,
                                  nullptr, nullptr, kAccount, L"", display.c_str()))
            return lastError("service " + def.name + " update");
    } else {
        svc.h = CreateServiceW(scm.h, name.c_str(), display.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                               SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, cmd.c_str(), nullptr, nullptr, nullptr, kAccount, L"");
        if (!svc) return lastError("service " + def.name + " create");
        out.changed = true;
    }
    std::wstring desc = win::widen(def.description);
    SERVICE_DESCRIPTIONW sd{desc.data()};
    ChangeServiceConfig2W(svc.h, SERVICE_CONFIG_DESCRIPTION, &sd);
    // The account's privileges are cut to the one every program needs.
    wchar_t privileges[] = L"SeChangeNotifyPrivilege\0";
    SERVICE_REQUIRED_PRIVILEGES_INFOW rp{privileges};
    ChangeServiceConfig2W(svc.h, SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO, &rp);
    // A restricted service SID makes the token write-restricted: the program may write only where
    // its own SID is granted, which is nowhere. Systems that do not offer it get the service SID.
    SERVICE_SID_INFO sid{SERVICE_SID_TYPE_RESTRICTED};
    // When the restricted type is refused both flags are false; the fallback below sets only
    // serviceSid again, so restrictedToken tells which of the two SID types was applied.
    out.restrictedToken = out.serviceSid = ChangeServiceConfig2W(svc.h, SERVICE_CONFIG_SERVICE_SID_INFO, &sid);
    if (!out.serviceSid) {
        sid.dwServiceSidType = SERVICE_SID_TYPE_UNRESTRICTED;
        out.serviceSid = ChangeServiceConfig2W(svc.h, SERVICE_CONFIG_SERVICE_SID_INFO, &sid);
        // A service manager that knows no service SIDs says so by the level; anything else fails.
        if (!out.serviceSid && GetLastError() != ERROR_INVALID_LEVEL) return lastError("service " + def.name + " SID");
    }
    // Without it a crashed program would stay down until the agent's next start.
    if (auto r = win::setRecovery(svc.h, def.recovery); !r) out.recoveryFault = r.error().text;
    // The rules use the resolved path, not def.program, which may be empty. By now the service is
    // registered, so after a failure here another install takes the update branch.
    if (auto r = addRules(def, *exe); !r) return std::unexpected(r.error());
    return out;
}

base::Result<> uninstallLanService(const std::string& name) {
    ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!scm) return lastError("service manager");
    ScHandle svc(OpenServiceW(scm.h, win::widen(name).c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
    // A service that does not exist is no error: removal goes on to the firewall rules, so it can
    // be repeated after a partial run.
    if (svc) {
        if (auto r = stopAndWait(svc.h); !r) return r;
        // A service already marked for deletion goes away when its last open handle closes, so
        // that counts as deleted.
        if (!DeleteService(svc.h) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE) return lastError("service " + name + " delete");
    } else if (GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) {
        return lastError("service " + name);
    }
    ComScope com;
    auto policy = firewall();
    if (!policy) return std::unexpected(policy.error());
    return removeRules(policy->p, name);
}

base::Result<LanServiceRun> startLanService(const std::string& name, bool restart, const std::vector<std::string>& startArgs) {
    ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm) return lastError("service manager");
    ScHandle svc(OpenServiceW(scm.h, win::widen(name).c_str(), SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS));
    if (!svc) return lastError("service " + name);
    auto st = status(svc.h);
    if (!st) return std::unexpected(st.error());
    LanServiceRun run = LanServiceRun::started;
    if (st->dwCurrentState != SERVICE_STOPPED) {
        // Any state but stopped counts as running here, pending ones included, and startArgs are
        // then not used.
        if (!restart) return LanServiceRun::running;
        if (auto r = stopAndWait(svc.h); !r) return std::unexpected(r.error());
        run = LanServiceRun::restarted;
    }
    std::vector<std::wstring> wide;
    for (const auto& a : startArgs) wide.push_back(win::widen(a));
    // The pointers are taken only after wide is complete: a push_back that reallocates would move
    // the strings and leave earlier pointers dangling.
    std::vector<LPCWSTR> argv;
    for (const auto& a : wide) argv.push_back(a.c_str());
    // These arguments go to the service's main function for this start only; the registered
    // command line stays the same. If something else started the service in between, that is
    // accepted.
    if (!StartServiceW(svc.h, DWORD(argv.size()), argv.empty() ? nullptr : argv.data()) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)
        return lastError("service " + name + " start");
    st = waitOut(svc.h, SERVICE_START_PENDING);
    if (!st) return std::unexpected(st.error());
    if (st->dwCurrentState == SERVICE_STOPPED) {
        // ERROR_SERVICE_SPECIFIC_ERROR only says that the program set a code of its own. With that
        // value and a specific code of 7 the message says 7; with a plain Win32 code of 5 it says
        // 5.
        DWORD code = st->dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR ? st->dwServiceSpecificExitCode : st->dwWin32ExitCode;
        return base::fail(base::cat("service ", name, " ended as it started: exit code ", code));
    }
    return run;
}

base::Result<LanServiceStop> stopLanService(const std::string& name, const std::string& program) {
    ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm) return lastError("service manager");
    ScHandle svc(OpenServiceW(scm.h, win::widen(name).c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG));
    if (!svc) {
        if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return LanServiceStop::notInstalled;
        return lastError("service " + name);
    }
    auto st = status(svc.h);
    if (!st) return std::unexpected(st.error());
    // Checked before the program is compared, so a stopped service gives notRunning even if it
    // belongs to another program.
    if (st->dwCurrentState == SERVICE_STOPPED) return LanServiceStop::notRunning;
    // With a program given, the service is stopped only if it is registered for that program; an
    // empty one stops it whatever it runs.
    if (!program.empty()) {
        auto cmd = registeredCommand(svc.h);
        if (!cmd) return std::unexpected(cmd.error());
        if (samePathKey(programOf(*cmd)) != samePathKey(program)) return LanServiceStop::otherProgram;
    }
    if (auto r = stopAndWait(svc.h); !r) return std::unexpected(r.error());
    return LanServiceStop::stopped;
}

}  // namespace os
