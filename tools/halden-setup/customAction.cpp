// The installer's custom actions around setting.ini, in a DLL so that their messages reach the
// installer's log (and, in an install with a user interface, the user).
//   CheckSettings  immediate, before anything is installed: a site's settings file given as
//                  SETTINGS must load, or the install ends here with the reader's message.
//   SeedSettings   deferred, after the files are in place: makes setting.ini (settingSeed.h).
//                  Its data: sample|target|SETTINGS|ROLE|DOMAIN, DOMAIN last ("|" is no path
//                  character; a DOMAIN holding one is kept whole).
#include <windows.h>
#include <msi.h>
#include <msiquery.h>

#include <string>
#include <vector>

#include "os/winText.h"
#include "settingSeed.h"

namespace {

std::string property(MSIHANDLE h, const wchar_t* name) {
    wchar_t none[1] = L"";
    DWORD size = 0;
    if (MsiGetPropertyW(h, name, none, &size) != ERROR_MORE_DATA) return {};
    std::wstring value(size + 1, L'\0');
    size = DWORD(value.size());
    if (MsiGetPropertyW(h, name, value.data(), &size) != ERROR_SUCCESS) return {};
    value.resize(size);
    return os::win::narrow(value);
}

// An error shows to the user in an install with a user interface; every kind goes into the log.
void report(MSIHANDLE h, INSTALLMESSAGE kind, const std::string& text) {
    MSIHANDLE rec = MsiCreateRecord(1);
    const std::wstring line = os::win::widen("halden-setup: " + text);
    MsiRecordSetStringW(rec, 0, L"[1]");
    MsiRecordSetStringW(rec, 1, line.c_str());
    MsiProcessMessage(h, INSTALLMESSAGE(kind | (kind == INSTALLMESSAGE_ERROR ? MB_OK | MB_ICONERROR : 0)), rec);
    MsiCloseHandle(rec);
}

std::vector<std::string> splitData(const std::string& data, size_t fields) {
    std::vector<std::string> out;
    size_t from = 0;
    while (out.size() + 1 < fields) {
        size_t bar = data.find('|', from);
        if (bar == std::string::npos) break;
        out.push_back(data.substr(from, bar - from));
        from = bar + 1;
    }
    out.push_back(data.substr(from));
    out.resize(fields);
    return out;
}

}  // namespace

extern "C" __declspec(dllexport) UINT __stdcall CheckSettings(MSIHANDLE h) {
    const std::string site = property(h, L"SETTINGS");
    const std::string target = property(h, L"INSTALLDIR") + "setting.ini";
    if (auto r = setup::checkSiteFile(site, target); !r) {
        report(h, INSTALLMESSAGE_ERROR, r.error().text);
        return ERROR_INSTALL_FAILURE;
    }
    return ERROR_SUCCESS;
}

extern "C" __declspec(dllexport) UINT __stdcall SeedSettings(MSIHANDLE h) {
    const auto f = splitData(property(h, L"CustomActionData"), 5);
    setup::SeedValues v{f[3], f[4], f[2]};
    auto r = setup::seedSettings(f[0], f[1], v);
    if (!r) {
        report(h, INSTALLMESSAGE_ERROR, r.error().text);
        return ERROR_INSTALL_FAILURE;
    }
    report(h, INSTALLMESSAGE_INFO,
           (*r == setup::SeedOutcome::Created ? "created " : "kept ") + f[1] +
               (*r == setup::SeedOutcome::Created && !v.siteFile.empty() ? " from " + v.siteFile : ""));
    return ERROR_SUCCESS;
}
