/*
 * Runs a ServiceProgram either under the Windows service manager or in a console, and installs,
 * removes and stops the service. Run first offers the process to the service manager, whose
 * callback serviceMain finds the host through the global running and goes through start, wait and
 * stop. When the service manager did not start the process, the same program runs until a console
 * event arrives. Both ways wait on an event that a system callback sets, so Stop runs on the
 * thread that called Start and never inside the callback.
 */
#include <windows.h>

#include <atomic>
#include <string>
#include <vector>

#include "os/paths.h"
#include "os/scHandle_win.h"
#include "os/serviceHost.h"
#include "os/serviceRecovery_win.h"
#include "os/winText.h"

namespace os {

namespace {

// The bits 1, 2 and 4, stored together as the value 7 in TypesSupported.
constexpr DWORD kEventTypes = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
const wchar_t* kEventLogKey = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";


// Call it straight after the failed call: another system call in between can replace the thread's
// last error.
std::unexpected<base::Error> lastErrorText() { return base::fail(win::errorText(GetLastError())); }

using win::ScHandle;

// Quotes one command-line word by the standard rules of the C runtime's argument parser.
std::wstring quoteArg(const std::wstring& arg) {
    // An empty word is quoted too, as "", because it would otherwise vanish from the command line.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    for (size_t i = 0;; ++i) {
        // Backslashes are special to the parser only in front of a quote, so a run of them is
        // counted before deciding how many to write.
        size_t backslashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            ++i;
            ++backslashes;
        }
        if (i == arg.size()) {
            out.append(backslashes * 2, L'\\');
            break;
        }
        // Doubling keeps the run and one more backslash escapes the quote: one backslash before a
        // quote becomes 1 * 2 + 1 = 3.
        if (arg[i] == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        out.push_back(arg[i]);
    }
    out.push_back(L'"');
    return out;
}

// How long the system gives services to stop, in milliseconds (20 seconds when not set).
DWORD waitToKillTimeout() {
    wchar_t buf[64] = {};
    DWORD size = sizeof buf;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control", L"WaitToKillServiceTimeout",
                     RRF_RT_REG_SZ, nullptr, buf, &size) == ERROR_SUCCESS) {
        wchar_t* end = nullptr;
        unsigned long v = wcstoul(buf, &end, 10);
        // Text without leading digits leaves end at buf and falls through to the default; "5000"
        // gives 5000.
        if (end != buf) return DWORD(v);
    }
    return 20000;
}

class WinServiceHost;
WinServiceHost* running = nullptr;  // the one host that the service manager's callbacks reach
// Global because a console handler is given no context pointer.
HANDLE consoleStop = nullptr;

// The system calls this on a thread of its own, so it only signals runInteractive. Returning TRUE
// for Ctrl+C keeps the default handler from ending the process before Stop has run.
BOOL WINAPI onConsoleCtrl(DWORD type) {
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT || type == CTRL_CLOSE_EVENT) {
        SetEvent(consoleStop);
        return TRUE;
    }
    return FALSE;
}

class WinServiceHost final : public ServiceHost {
public:
    WinServiceHost(ServiceDefinition def, ServiceProgram& program)
        : def_(std::move(def)), name_(win::widen(def_.name)), program_(program) {}

    base::Result<> Run() override {
        // Set before the dispatcher starts, since serviceMain is static and receives no pointer to
        // the host.
        running = this;
        SERVICE_TABLE_ENTRYW table[] = {{name_.data(), &WinServiceHost::serviceMain}, {nullptr, nullptr}};
        // This call blocks while the service runs; runResult_ is filled in by runUnderScm on the
        // service's thread.
        if (StartServiceCtrlDispatcherW(table)) return runResult_;
        DWORD err = GetLastError();
        // This error means that the service manager did not start the process, as when it is run
        // from a console. Other errors are real failures.
        if (err != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return base::fail(win::errorText(err));
        return runInteractive();
    }

    base::Result<> Install() override {
        auto exe = executablePath();
        if (!exe) return std::unexpected(exe.error());
        ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        if (!scm) return lastErrorText();
        {
            ScHandle existing(OpenServiceW(scm.h, name_.c_str(), SERVICE_QUERY_STATUS));
            if (existing) return base::fail("service " + def_.name + " already exists");
        }
        // Quoted because a path with spaces could otherwise be split into a program and its
        // arguments.
        std::wstring cmd = quoteArg(win::widen(*exe));
        std::wstring display = win::widen(def_.displayName);
        ScHandle svc(CreateServiceW(scm.h, name_.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                    SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, cmd.c_str(),
                                    nullptr, nullptr, nullptr, nullptr, nullptr));
        if (!svc) return lastErrorText();
        std::wstring desc = win::widen(def_.description);
        SERVICE_DESCRIPTIONW sd{desc.data()};
        // The result is not checked: the description is only display text, and the service runs
        // without it.
        ChangeServiceConfig2W(svc.h, SERVICE_CONFIG_DESCRIPTION, &sd);
        // Nothing half installed: a service that would stay down after a crash is not installed.
        if (auto r = win::setRecovery(svc.h, def_.recovery); !r) {
            DeleteService(svc.h);
            return r;
        }

        if (auto r = setupEventLogSource(); !r) {
            DeleteService(svc.h);
            return base::fail("SetupEventLogSource() failed: " + r.error().text);
        }
        return {};
    }

    base::Result<> Uninstall() override {
        ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        if (!scm) return lastErrorText();
        ScHandle svc(OpenServiceW(scm.h, name_.c_str(), DELETE));
        if (!svc) return base::fail("service " + def_.name + " is not installed");
        if (!DeleteService(svc.h)) return lastErrorText();
        std::wstring key = std::wstring(kEventLogKey) + name_;
        LSTATUS st = RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
        // A missing key counts as success, so a service whose event source is already gone can
        // still be uninstalled.
        if (st != ERROR_SUCCESS && st != ERROR_FILE_NOT_FOUND)
            return base::fail("RemoveEventLogSource() failed: " + win::errorText(DWORD(st)));
        return {};
    }

    base::Result<> StopService() override {
        ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
        if (!scm) return lastErrorText();
        ScHandle svc(OpenServiceW(scm.h, name_.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS));
        if (!svc) return lastErrorText();
        SERVICE_STATUS status{};
        if (!ControlService(svc.h, SERVICE_CONTROL_STOP, &status)) return lastErrorText();
        // ControlService does not wait for the service to finish stopping, so the state is polled.
        // With the default timeout the limit is 20000 + 100 = 20100 ms.
        const ULONGLONG deadline = GetTickCount64() + waitToKillTimeout() + 100;
        while (status.dwCurrentState != SERVICE_STOPPED) {
            if (GetTickCount64() > deadline) return base::fail("timeout waiting for service to go to state=Stopped");
            Sleep(50);
            if (!QueryServiceStatus(svc.h, &status)) return lastErrorText();
        }
        return {};
    }

private:
    static void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
        // The first is the service's name.
        std::vector<std::string> args;
        for (DWORD i = 1; i < argc; ++i) args.push_back(win::narrow(argv[i]));
        running->runUnderScm(std::move(args));
    }

    // Runs on the dispatcher's thread while runUnderScm waits on its own. ctx is the host that was
    // passed at registration.
    static DWORD WINAPI control(DWORD code, DWORD, LPVOID, LPVOID ctx) {
        auto* self = static_cast<WinServiceHost*>(ctx);
        switch (code) {
            case SERVICE_CONTROL_INTERROGATE:
                self->report(self->status_.dwCurrentState);
                return NO_ERROR;
            case SERVICE_CONTROL_STOP:
            case SERVICE_CONTROL_SHUTDOWN:
                // Only wakes runUnderScm, which reports the pending stop and does the work, so the
                // handler returns at once.
                SetEvent(self->stopEvent_);
                return NO_ERROR;
            default:
                return ERROR_CALL_NOT_IMPLEMENTED;
        }
    }

    void report(DWORD state, DWORD exitCode = NO_ERROR) {
        status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        status_.dwCurrentState = state;
        // Stop and shutdown are accepted only while running, so the service manager does not
        // deliver a stop while Start is still at work.
        status_.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
        status_.dwWin32ExitCode = exitCode;
        // Only the two pending states carry a wait hint, of 3 seconds.
        status_.dwWaitHint = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ? 3000 : 0;
        SetServiceStatus(statusHandle_, &status_);
    }

    void runUnderScm(std::vector<std::string> args) {
        // Created before the handler is registered, because control sets it. It is a manual-reset
        // event, so it stays set once a stop was asked for.
        stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        statusHandle_ = RegisterServiceCtrlHandlerExW(name_.c_str(), &WinServiceHost::control, this);
        if (!statusHandle_) {
            runResult_ = lastErrorText();
            return;
        }
        report(SERVICE_START_PENDING);
        program_.StartArguments(std::move(args));
        if (auto r = program_.Start(); !r) {
            // Stored before SERVICE_STOPPED is reported, since the dispatcher can return after
            // that report and Run then reads the result.
            runResult_ = r;
            // The nonzero exit code marks this stop as a failure, so the recovery actions from
            // Install can apply to it.
            report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR);
            return;
        }
        report(SERVICE_RUNNING);
        WaitForSingleObject(stopEvent_, INFINITE);
        report(SERVICE_STOP_PENDING);
        // An error from Stop goes to Run's caller only; the service manager is still told of a
        // normal exit.
        runResult_ = program_.Stop();
        report(SERVICE_STOPPED);
    }

    base::Result<> runInteractive() {
        // The event must exist before the handler that sets it is registered.
        consoleStop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        SetConsoleCtrlHandler(onConsoleCtrl, TRUE);
        if (auto r = program_.Start(); !r) return r;
        WaitForSingleObject(consoleStop, INFINITE);
        return program_.Stop();
    }

    // The source's messages are the program's own message table (os/adminEventMessages.mc), so
    // Event Viewer shows the text of each event the service reports.
    base::Result<> setupEventLogSource() {
        auto exe = executablePath();
        if (!exe) return std::unexpected(exe.error());
        std::wstring key = std::wstring(kEventLogKey) + name_;
        HKEY h = nullptr;
        DWORD disposition = 0;
        // Opens the key or creates it; disposition tells which, and so decides below whether a
        // failure may delete it.
        LSTATUS st = RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_SET_VALUE, nullptr, &h, &disposition);
        if (st != ERROR_SUCCESS) return base::fail(win::errorText(DWORD(st)));
        const std::wstring msgFile = win::widen(*exe);
        // The size is in bytes and includes the terminating null: a path of 10 characters takes
        // (10 + 1) * 2 = 22.
        st = RegSetValueExW(h, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(msgFile.c_str()),
                            DWORD((msgFile.size() + 1) * sizeof(wchar_t)));
        if (st == ERROR_SUCCESS) {
            DWORD types = kEventTypes;
            st = RegSetValueExW(h, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                                sizeof types);
        }
        RegCloseKey(h);
        // A source left by an earlier install is fine: it now names this program when it could be
        // updated, and stays as it was when not.
        if (disposition == REG_OPENED_EXISTING_KEY) return {};
        // Reached only for a key created by this call, so removing it cannot destroy an earlier
        // source.
        if (st != ERROR_SUCCESS) {
            RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
            return base::fail(win::errorText(DWORD(st)));
        }
        return {};
    }

    // Must stay declared before name_: the constructor moves def into it and then reads def_.name.
    ServiceDefinition def_;
    std::wstring name_;
    // Held by reference, so the caller must keep the program alive as long as the host.
    ServiceProgram& program_;
    SERVICE_STATUS_HANDLE statusHandle_ = nullptr;
    // Kept between reports so that an interrogate request can repeat the current state.
    SERVICE_STATUS status_{};
    HANDLE stopEvent_ = nullptr;
    base::Result<> runResult_;
};

}  // namespace

base::Result<std::unique_ptr<ServiceHost>> ServiceHost::Create(const ServiceDefinition& def, ServiceProgram& program) {
    if (def.name.empty()) return base::fail("service name is empty");
    return std::make_unique<WinServiceHost>(def, program);
}

}  // namespace os
