#!/usr/bin/env bash
# The status of the Windows service under wine, read by the Windows haldenctl under wine: the table
# and the JSON after a chapter has been downloaded through WinHTTP, and the one-line answer once no
# service listens.
# usage: wine_status.sh SERVICE_EXE HALDENCTL_EXE DEVSERVER
set -uo pipefail
exe=$(realpath "$1") ctl=$(realpath "$2") devserver=$(realpath "$3")
here=$(cd "$(dirname "$0")/../.." && pwd)
export WINEPREFIX=${WINEPREFIX:-${HALDEN_WINEPREFIX:-$HOME/.cache/halden-wine}}
wrun() { "$here/scripts/wine-run.sh" "$@"; }
progText() { tr -d '\r' < "$1" | grep -v '^wine\( client error\)\?:'; }
dir=$(mktemp -d)
pids=()
service=
cleanup() {
  for p in "${pids[@]}" $service; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  wrun reg delete 'HKLM\SOFTWARE\skivclient' /f /reg:64 > /dev/null 2>&1
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
waitFor() {  # file pattern [tries]
  for _ in $(seq "${3:-400}"); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  return 1
}

cp "$exe" "$ctl" "$dir/"
name=$(basename "$exe") ctlName=$(basename "$ctl")
cd "$dir"

mkdir -p materials/ch1
printf 'hello from the chapter\n' > materials/ch1/hello.txt
head -c 300000 /dev/urandom > materials/ch1/clip.mp4
"$devserver" --port 0 --materials "$dir/materials" > devserver.out 2>&1 &
pids+=($!)
waitFor devserver.out listening || fail "devserver did not start"
port=$(head -1 devserver.out | sed 's/.*://')

wrun reg delete 'HKLM\SOFTWARE\skivclient' /f /reg:64 > /dev/null 2>&1
winDir="Z:$(echo "$dir" | tr / '\\')\\"
wrun reg add 'HKLM\SOFTWARE\skivclient\skivroom\HALDEN' /v "temp path" /t REG_SZ /d "$winDir" /reg:64 /f > reg.out 2>&1 \
  || fail "reg add: $(cat reg.out)"
printf '[system]\nclientType = student\n[Server]\ndomain = http://127.0.0.1:%s\n' "$port" > setting.ini
wrun "./$name" debug > service.out 2>&1 &
service=$!
waitFor service.out 'http server start' 600 || fail "no HTTP service: $(cat service.out)"
for _ in $(seq 200); do curl -s -o /dev/null http://127.0.0.1:10101/status && break; sleep 0.05; done

curl -s "http://127.0.0.1:10101/win-server/vexo/start-class?chapterId=ch1&courseId=c1&token=tok-not-shown" > /dev/null
for f in hello.txt clip.mp4; do
  for _ in $(seq 600); do [ -f "resource/ch1-c1/$f" ] && break; sleep 0.05; done
  [ -f "resource/ch1-c1/$f" ] || fail "$f not downloaded: $(cat service.out)"
done
# The files are in place once renamed; the count follows right after.
for _ in $(seq 200); do
  wrun "./$ctlName" status --json > json.out 2> json.err
  progText json.out | grep -q '"done":2' && break
  sleep 0.05
done
doc=$(progText json.out)
echo "$doc" | grep -q '"role":"student"' || fail "json: $doc / $(cat json.err)"
echo "$doc" | grep -q '"downloads":{"queued":0,"running":0,"done":2,"failed":0,"bytes":300023' || fail "downloads: $doc"
echo "$doc" | grep -q tok-not-shown && fail "the token is in the status"

wrun "./$ctlName" status > table.out 2> table.err; rc=$?
[ $rc -eq 0 ] || fail "status exited with $rc: $(cat table.err)"
table=$(progText table.out)
echo "$table" | grep -q '^agent        student  version ' || fail "table: $table"
echo "$table" | grep -q '^downloads    queued 0  running 0  done 2  failed 0  293.0 KiB$' || fail "table: $table"
echo "$table"

# Ending the wine program's process ends the service; its port closes a moment later.
kill "$service" 2>/dev/null; wait "$service" 2>/dev/null; service=
# Under a persistent wineserver the Windows process may outlive its wine launcher.
wrun taskkill /f /im "$name" > /dev/null 2>&1
gone=
for _ in $(seq 600); do curl -s -o /dev/null http://127.0.0.1:10101/status || { gone=1; break; }; sleep 0.05; done
[ -n "$gone" ] || fail "the service still answers after it was ended"
wrun "./$ctlName" status > none.out 2> none.err; rc=$?
[ $rc -eq 1 ] || fail "no service: exit $rc"
[ "$(progText none.err)" = "no agent answers on 127.0.0.1:10101: is the service running?" ] || fail "no service: $(cat none.err)"
echo "1 passed, 0 failed"
