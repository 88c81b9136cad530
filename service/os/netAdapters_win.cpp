/*
 * Asks WMI for the adapters and their configurations and copies the answer into plain structs.
 * query sets up COM, connects, and calls back once per row; the callbacks read columns through the
 * textProp, intProp and textListProp helpers, which turn a missing or unexpected value into an
 * empty text, 0 or an empty list. A row is released after its callback, so everything kept must be
 * copied there. If any row fails to arrive, the whole result is an error and the rows collected so
 * far are dropped.
 */
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <wbemcli.h>

#include <functional>
#include <mutex>

#include "os/netAdapters.h"
#include "os/winText.h"

namespace os {

namespace {

const wchar_t* kAdapterQuery =
    L"SELECT Description, NetConnectionStatus FROM Win32_NetworkAdapter "
    L"where NetConnectionStatus =2 or NetConnectionStatus=7";
const wchar_t* kConfigQuery = L"SELECT Description, IPAddress FROM Win32_NetworkAdapterConfiguration";

std::string hrText(const char* what, HRESULT hr) { return std::string(what) + ": " + win::errorText(DWORD(hr)); }

// Holds one reference and releases it at the end of the scope. Do not copy it: both copies would
// release the same reference.
template <class T>
struct Com {
    T* p = nullptr;
    ~Com() {
        if (p) p->Release();
    }
};

// VariantClear frees the string or array inside, so text must be copied out while the Variant
// lives.
struct Variant {
    VARIANT v;
    Variant() { VariantInit(&v); }
    ~Variant() { VariantClear(&v); }
};

// A null BSTR counts as an empty string by convention. The length comes from the BSTR itself, not
// from a terminating zero.
std::string bstrText(BSTR b) { return b ? win::narrow(std::wstring(b, SysStringLen(b))) : std::string(); }

// Runs one query against root\cimv2 of this machine and hands every row to fn.
base::Result<> query(const wchar_t* wql, const std::function<void(IWbemClassObject*)>& fn) {
    // COM is set up per calling thread; a thread that has it in another mode keeps it.
    HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // Declared before the COM pointers: locals are destroyed in reverse order, so every interface
    // is released before CoUninitialize. S_FALSE (already set up on this thread) also counts as
    // success and needs its own CoUninitialize; RPC_E_CHANGED_MODE does not.
    struct Uninit {
        bool on;
        ~Uninit() {
            if (on) CoUninitialize();
        }
    } uninit{SUCCEEDED(init)};
    if (FAILED(init) && init != RPC_E_CHANGED_MODE) return base::fail(hrText("CoInitializeEx", init));
    static std::once_flag security;
    std::call_once(security, [] {
        // Once per process; a host that set it already keeps its own.
        CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE,
                             nullptr, EOAC_NONE, nullptr);
    });

    Com<IWbemLocator> loc;
    HRESULT hr = CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                  reinterpret_cast<void**>(&loc.p));
    if (FAILED(hr)) return base::fail(hrText("WMI locator", hr));
    Com<IWbemServices> svc;
    // ConnectServer and ExecQuery expect BSTRs, which carry their length in front of the text; a
    // plain wide literal has none.
    BSTR ns = SysAllocString(L"ROOT\\CIMV2");
    hr = loc.p->ConnectServer(ns, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &svc.p);
    SysFreeString(ns);
    if (FAILED(hr)) return base::fail(hrText("WMI connect", hr));
    CoSetProxyBlanket(svc.p, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                      RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);

    Com<IEnumWbemClassObject> rows;
    BSTR lang = SysAllocString(L"WQL");
    BSTR q = SysAllocString(wql);
    // The call returns before the query has run, so an error in it may show up only at Next below.
    hr = svc.p->ExecQuery(lang, q, WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, &rows.p);
    SysFreeString(lang);
    SysFreeString(q);
    if (FAILED(hr)) return base::fail(hrText("WMI query", hr));
    for (;;) {
        Com<IWbemClassObject> row;
        ULONG n = 0;
        hr = rows.p->Next(WBEM_INFINITE, 1, &row.p, &n);
        if (FAILED(hr)) return base::fail(hrText("WMI rows", hr));
        // The end of the rows is a success code with a count of 0, so FAILED does not catch it.
        if (n == 0) break;
        fn(row.p);
    }
    return {};
}

std::string textProp(IWbemClassObject* row, const wchar_t* name) {
    Variant v;
    if (FAILED(row->Get(name, 0, &v.v, nullptr, nullptr)) || v.v.vt != VT_BSTR) return {};
    return bstrText(v.v.bstrVal);
}

// Converts whatever integer type WMI delivers to 64 bits; a value that cannot be converted gives
// 0.
int64_t intProp(IWbemClassObject* row, const wchar_t* name) {
    Variant v;
    if (FAILED(row->Get(name, 0, &v.v, nullptr, nullptr))) return 0;
    if (FAILED(VariantChangeType(&v.v, &v.v, 0, VT_I8))) return 0;
    return v.v.llVal;
}

std::vector<std::string> textListProp(IWbemClassObject* row, const wchar_t* name) {
    std::vector<std::string> out;
    Variant v;
    if (FAILED(row->Get(name, 0, &v.v, nullptr, nullptr)) || v.v.vt != (VT_ARRAY | VT_BSTR) || !v.v.parray)
        return out;
    SAFEARRAY* a = v.v.parray;
    // These starting values make the loop run zero times if neither bound can be read. Both bounds
    // are inclusive: 0 and 1 mean two addresses.
    LONG lo = 0, hi = -1;
    SafeArrayGetLBound(a, 1, &lo);
    SafeArrayGetUBound(a, 1, &hi);
    for (LONG i = lo; i <= hi; ++i) {
        BSTR b = nullptr;
        // SafeArrayGetElement hands out a copy of the string, which has to be freed here; the
        // array keeps its own.
        if (SUCCEEDED(SafeArrayGetElement(a, &i, &b))) {
            out.push_back(bstrText(b));
            SysFreeString(b);
        }
    }
    return out;
}

}  // namespace

base::Result<std::vector<NetworkAdapter>> connectedAdapters(const std::string&) {
    std::vector<NetworkAdapter> out;
    auto r = query(kAdapterQuery, [&](IWbemClassObject* row) {
        out.push_back({textProp(row, L"Description"), intProp(row, L"NetConnectionStatus")});
    });
    if (!r) return std::unexpected(r.error());
    return out;
}

base::Result<std::vector<NetworkAdapterConfiguration>> adapterConfigurations(const std::string&) {
    std::vector<NetworkAdapterConfiguration> out;
    auto r = query(kConfigQuery, [&](IWbemClassObject* row) {
        out.push_back({textProp(row, L"Description"), textListProp(row, L"IPAddress")});
    });
    if (!r) return std::unexpected(r.error());
    return out;
}

}  // namespace os
