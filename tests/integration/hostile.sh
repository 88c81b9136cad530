#!/usr/bin/env bash
# Hostile requests to the running service's local port (see tests/hostile/hostileClient.cpp), with
# its threads at the stack size of the shipped program: on Linux the service runs with 1 MiB
# stacks; under wine the Windows program runs with the stack reserve it was linked with.
# usage: hostile.sh SERVICE HOSTILE_CLIENT [wine]
set -uo pipefail
if [ "${3:-}" != wine ] && [ -z "${HALDEN_IN_NETNS:-}" ] && unshare -rn true 2>/dev/null; then
  exec env HALDEN_IN_NETNS=1 unshare -rn bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
service=$(realpath "$1") client=$(realpath "$2") mode=${3:-native}
here=$(cd "$(dirname "$0")/../.." && pwd)
dir=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  wait 2>/dev/null
  if [ "$mode" = wine ]; then
    "$here/scripts/wine-run.sh" taskkill /f /im "$(basename "$service")" > /dev/null 2>&1
    "$here/scripts/wine-run.sh" reg delete 'HKLM\SOFTWARE\skivclient' /f /reg:64 > /dev/null 2>&1
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

cp "$service" "$dir/"
name=$(basename "$service")
cd "$dir"
# The business server: the hostile client takes its connections and never answers.
silentPort=10199
printf '[system]\nclientType = student\n[Server]\ndomain = http://127.0.0.1:%s\n' "$silentPort" > setting.ini
# Materials of 64 MiB: one to read slowly, one to be cut short while it is sent.
mkdir -p resource/k
truncate -s 64M resource/k/big.mp4 resource/k/cut.mp4
if [ "$mode" = wine ]; then
  export WINEPREFIX=${WINEPREFIX:-${HALDEN_WINEPREFIX:-$HOME/.cache/halden-wine}}
  winDir="Z:$(echo "$dir" | tr / '\\')\\"
  "$here/scripts/wine-run.sh" reg add 'HKLM\SOFTWARE\skivclient\skivroom\HALDEN' /v "temp path" /t REG_SZ /d "$winDir" \
    /reg:64 /f > reg.out 2>&1 || fail "reg add: $(cat reg.out)"
  "$here/scripts/wine-run.sh" "./$name" debug > service.out 2>&1 &
else
  printf 'Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\skivclient\\skivroom\\HALDEN]\n"temp path"="%s/"\n' \
    "$dir" > registry.reg
  # Under the address sanitizer a freed block waits in a quarantine before reuse (256 MiB unless
  # told), which the memory rows would count as growth.
  (ulimit -s 1024 && ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=4" exec "./$name" debug) > service.out 2>&1 &
fi
pid=$!
for _ in $(seq 600); do curl -s -o /dev/null http://127.0.0.1:10101/status && break; sleep 0.05; done
curl -s -o /dev/null http://127.0.0.1:10101/status || fail "no HTTP service: $(cat service.out)"
# Idle means started: the business tasks (the device watchers among them, which under wine bring
# up its management layer and a few threads) start 10 s after the local port.
for _ in $(seq 1200); do grep -q '业务启动完毕' service.out && break; sleep 0.05; done
grep -q '业务启动完毕' service.out || fail "the service did not start its tasks: $(tail -5 service.out)"
# The process whose memory counts: under wine, the Windows program's own.
target=$pid
if [ "$mode" = wine ]; then
  target=
  for p in $(pgrep halden-client); do
    [ "$(readlink "/proc/$p/cwd")" = "$dir" ] && target=$p
  done
  [ -n "$target" ] || fail "the Windows program's process was not found"
fi
# Under wine the prober allows 2 s (see hostileClient.cpp), and memory may grow by 24 MiB: wine
# maps the libraries behind a facility into the process the first time it is used (the HTTP
# client's on the first material list, about 3 MiB), where Windows shares them between processes.
[ "$mode" = wine ] && export HOSTILE_PROBE_MS=2000 HOSTILE_GROWTH_KIB=${HOSTILE_GROWTH_KIB:-24576}
"$client" 10101 "$target" "$dir/resource" "$silentPort"; rc=$?
curl -s -o /dev/null http://127.0.0.1:10101/status || fail "the service no longer answers: $(tail -5 service.out)"
[ $rc -eq 0 ] || fail "see above; service log: $(tail -5 service.out)"
echo "hostile requests: every case answered, the service lives"
