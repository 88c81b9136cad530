#!/usr/bin/env bash
# The Windows build of the service under wine: the command line, a class start that travels from a
# datagram through the Windows socket and HTTP code to the stand-in business server, the class
# state in the local service's /status, the longest request path served, and the end on Ctrl+C
# (SIGINT, which wine hands to the console handler).
# usage: wine_service.sh SERVICE_EXE DEVSERVER HALDENCTL
set -uo pipefail
exe=$1 devserver=$2 haldenctl=$3
here=$(cd "$(dirname "$0")/../.." && pwd)
export WINEPREFIX=${WINEPREFIX:-${HALDEN_WINEPREFIX:-$HOME/.cache/halden-wine}}
# The suite's wineserver is shared and persistent (scripts/test.sh): nothing here waits for it to
# go idle or ends it. Output goes to files, which are complete once the program has ended.
wrun() { "$here/scripts/wine-run.sh" "$@"; }
# What the program wrote, without wine's own diagnostics ("wine: ...", "wine client error:..."):
# wine may print one when a thread of the program is still busy while the process ends.
progText() { tr -d '\r' < "$1" | grep -v '^wine\( client error\)\?:'; }
dir=$(mktemp -d)
pids=()
service=
name=$(basename "$exe")
cleanup() {
  # A wine program is the process that wine-run.sh became: ending it ends the program.
  for p in "${pids[@]}" $service; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  wrun reg delete 'HKLM\SOFTWARE\skivclient' /f /reg:64 > /dev/null 2>&1
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

cp "$exe" "$dir/"
cat > "$dir/setting.ini" <<INI
[system]
clientType = student
[Server]
domain = http://127.0.0.1:PORT
INI
cd "$dir"

wrun "./$name" v >out.txt 2>/dev/null || fail "v exited with $?"; out=$(progText out.txt)
echo "$out" | grep -q '^业务版本： ' || fail "v printed: $out"
[ "$(echo "$out" | wc -l)" -eq 3 ] || fail "v printed $(echo "$out" | wc -l) lines"

wrun "./$name" Debug 2>err.txt >/dev/null; rc=$?; err=$(progText err.txt)
[ $rc -eq 0 ] || fail "Debug exited with $rc"
echo "$err" | tail -1 | grep -q ' command errer$' || fail "Debug logged: $err"

mv setting.ini kept.ini
wrun "./$name" v 2>err.txt >/dev/null; rc=$?; err=$(progText err.txt)
[ $rc -eq 1 ] || fail "missing settings exited with $rc"
echo "$err" | grep -q 'LoadConfiguration: Error: Could not open ".*setting.ini" for reading: ' || fail "missing settings: $err"
mv kept.ini setting.ini

# A class start through the Windows datagram and HTTP code.
"$devserver" --port 0 > devserver.out 2>&1 &
pids+=($!)
for _ in $(seq 200); do grep -q listening devserver.out && break; sleep 0.05; done
port=$(head -1 devserver.out | sed 's/.*://')
sed -i "s/PORT/$port/" setting.ini
# The local HTTP service starts only with a cache root ("temp path", 64-bit view; one view in a
# 32-bit prefix).
winDir="Z:$(echo "$dir" | tr / '\\')\\"
wrun reg add 'HKLM\SOFTWARE\skivclient\skivroom\HALDEN' /v "temp path" /t REG_SZ /d "$winDir" /reg:64 /f > reg.out 2>&1 \
  || fail "reg add: $(cat reg.out)"
"$here/scripts/wine-run.sh" "./$name" debug > service.out 2>&1 &
service=$!
for _ in $(seq 600); do grep -q '业务启动完毕' service.out && break; sleep 0.05; done
grep -q '业务启动完毕' service.out || fail "service did not start: $(cat service.out)"
# The socket is bound right after the start line; send until the class start arrives.
for _ in $(seq 100); do
  "$haldenctl" login --max 1001 --class 2002 --lesson 3 --subject math > /dev/null
  grep -q 'context="1001--2002--3--math"' devserver.out && break
  sleep 0.2
done
grep -q 'maxClassId="1001" classId="2002" lessonNum="3" client="warden"' devserver.out \
  || fail "no class start at the server: $(cat devserver.out) / $(cat service.out)"
grep -q 'webInfo' <(ls) || fail "no webInfo.log"

# The class the datagram began, as the local service shows it.
for _ in $(seq 600); do curl -s -m 5 -o status.json http://127.0.0.1:10101/status && break; sleep 0.05; done
grep -q '"class":{"onClass":true,"context":"1001--2002--3--math"' status.json || fail "/status: $(cat status.json)"

# The deepest stack a request reaches is the route match of the longest path served (1,024
# characters), on a connection thread with the program's own stack reserve; a longer path is
# refused before the match.
long=$(printf 'a%.0s' $(seq 1014))
code() { curl -s -m 60 -o /dev/null -w '%{http_code}' "$@"; }
[ "$(code "http://127.0.0.1:10101/material/$long?rcsKey=none&rcsName=x")" = 404 ] || fail "a path of 1,024 characters"
[ "$(code "http://127.0.0.1:10101/material/$long$long$long$long$long?rcsKey=none&rcsName=x")" = 414 ] \
  || fail "a path of 5,000 characters"
[ "$(code http://127.0.0.1:10101/status)" = 200 ] || fail "no answer after the longest path"

# Ctrl+C ends the program through its stop: exit 0, the stop logged, the local port closed.
kill -INT "$service"
wait "$service"; rc=$?; service=
[ $rc -eq 0 ] || fail "Ctrl+C: exit $rc: $(progText service.out | tail -5)"
progText service.out | cut -d' ' -f3- | grep -qx "Start stop platfomr" || fail "Ctrl+C: no stop in the log: $(progText service.out | tail -5)"
curl -s -m 5 -o /dev/null http://127.0.0.1:10101/status && fail "the local service still answers after Ctrl+C"
echo "1 passed, 0 failed"
