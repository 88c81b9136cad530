#!/usr/bin/env bash
# The Windows build's events under wine. Wine keeps no event log (ReportEventW stores nothing and
# ReadEventLogW finds nothing), but it prints each report on its debug channels: the call with its
# type and event ID on "advapi", the text on "eventlog". Those are what is looked at here; that the
# program's message table shows the text under each event ID is test_os's business.
# usage: wine_events.sh SERVICE_EXE DEVSERVER
set -uo pipefail
exe=$(realpath "$1") devserver=$(realpath "$2")
here=$(cd "$(dirname "$0")/../.." && pwd)
export WINEPREFIX=${WINEPREFIX:-${HALDEN_WINEPREFIX:-$HOME/.cache/halden-wine}}
export WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
# The channels that show an event report: the call, and its text by type (err: error, warn: warning).
channels="fixme+advapi,err+eventlog,warn+eventlog"
dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  WINEDEBUG=-all "$wine" reg delete 'HKLM\SOFTWARE\skivclient' /f /reg:64 > /dev/null 2>&1
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
ok() { echo "ok: $*"; }
waitFor() {  # file pattern tries(50 ms each)
  for _ in $(seq "$3"); do grep -qF -- "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  return 1
}
# The reports wine printed: "TYPE EVENTID" per ReportEventW call of the service's source.
reports() { tr -d '\r' < "$1" | sed -n 's/.*fixme:advapi:ReportEventW ([0-9A-Fa-f]*,0x\([0-9a-f]*\),0x[0-9a-f]*,0x\([0-9a-f]*\),.*/\1 \2/p'; }

cp "$exe" "$dir/"
name=$(basename "$exe")
cd "$dir"

# Settings that do not load: the service path reports an error with the message it printed.
printf '[]\nclientType = student\n' > setting.ini
WINEDEBUG=$channels "$wine" "./$name" > out.txt 2> err.txt; rc=$?
[ $rc -eq 1 ] || fail "settings that do not load: exit $rc: $(cat err.txt)"
grep -q 'LoadConfiguration: Error: Could not open ".*setting.ini" for reading: empty section name not allowed' err.txt \
  || fail "no settings message: $(cat err.txt)"
grep -qF 'fixme:advapi:RegisterEventSourceW ((null),L"VerdaneProtect")' err.txt || fail "no source VerdaneProtect: $(cat err.txt)"
[ "$(reports err.txt)" = "0001 c0000001" ] || fail "reports: [$(reports err.txt)]: $(cat err.txt)"
grep -q 'err:eventlog:ReportEventW L"LoadConfiguration: Error: Could not open \\".*setting.ini\\" for reading: empty section name not allowed"' err.txt \
  || fail "event text: $(grep eventlog err.txt)"
ok "settings that do not load: one error event, ID 1, with the message"

# A command word is no start by the service manager: the same failure reports nothing.
WINEDEBUG=$channels "$wine" "./$name" v > out.txt 2> err.txt; rc=$?
[ $rc -eq 1 ] || fail "v with settings that do not load: exit $rc"
grep -q 'LoadConfiguration: Error' err.txt || fail "v: no settings message: $(cat err.txt)"
[ -z "$(reports err.txt)" ] || fail "v reported: $(reports err.txt)"
ok "a command word with the same settings reports nothing"

# The local HTTP port held by another program (the Linux stand-in server listens on it): the
# service runs on, with an error event.
# A service that an earlier test ended may hold the port a moment longer.
for _ in $(seq 600); do curl -s -m 2 -o /dev/null http://127.0.0.1:10101/ || break; sleep 0.05; done
"$devserver" --port 10101 > devserver.out 2>&1 &
pids+=($!)
waitFor devserver.out listening 200 || fail "the stand-in server could not take the port: $(cat devserver.out)"
printf '[system]\nclientType = student\n[Server]\ndomain = http://127.0.0.1:10101\n' > setting.ini
winDir="Z:$(echo "$dir" | tr / '\\')\\"
WINEDEBUG=-all "$wine" reg add 'HKLM\SOFTWARE\skivclient\skivroom\HALDEN' /v "temp path" /t REG_SZ /d "$winDir" /reg:64 /f \
  > reg.out 2>&1 || fail "reg add: $(cat reg.out)"
WINEDEBUG=$channels "$wine" "./$name" > service.out 2> service.err &
pids+=($!)
want='err:eventlog:ReportEventW L"ListenAndServe: listen tcp 127.0.0.1:10101: bind: '
waitFor service.err "$want" 600 || fail "no event for the held port: $(cat service.err)"
# The system's own reason follows the step that failed.
grep -F "$want" service.err | grep -qE 'bind: [^"]+"' || fail "no reason of the system: $(grep -F "$want" service.err)"
[ "$(reports service.err)" = "0001 c0000001" ] || fail "reports: [$(reports service.err)]"
ok "the local port held at start: one error event, ID 1, with the log line's text"
echo "3 passed, 0 failed"
