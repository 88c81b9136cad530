#!/usr/bin/env bash
# The Windows build of the service under wine: the command line, and a class start that travels
# from a datagram through the Windows socket and HTTP code to the stand-in business server.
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
cleanup() {
  # A wine program is the process that wine-run.sh became: ending it ends the program.
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

cp "$exe" "$dir/"
name=$(basename "$exe")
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
"$here/scripts/wine-run.sh" "./$name" debug > service.out 2>&1 &
pids+=($!)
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
echo "1 passed, 0 failed"
