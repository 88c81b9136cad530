#!/usr/bin/env bash
# The Windows service under wine with an update order from a program in the client's install
# folder (the registry's "install path") and from the same program elsewhere. The order's source
# port comes from WSARecvFrom and is looked up in the system's UDP table, the owning process is
# opened and its program's final path taken. Wine's table names the owning process but gives no
# bind time, so under wine the service can prove neither sender and refuses both, naming the
# sender's program; on Windows the table has the bind time and the order from the install folder
# starts the launch program. Each sender gets a service of its own: refusals are logged once a
# minute.
# usage: wine_sender.sh SERVICE_EXE PELMORA_EXE SENDER_EXE NATIVE_SENDER
set -uo pipefail
exe=$1 pelmora=$2 sender=$3 nativeSender=$4
here=$(cd "$(dirname "$0")/../.." && pwd)
export WINEPREFIX=${WINEPREFIX:-${HALDEN_WINEPREFIX:-$HOME/.cache/halden-wine}}
wrun() { "$here/scripts/wine-run.sh" "$@"; }
progText() { tr -d '\r' < "$1" | grep -v '^wine\( client error\)\?:'; }
dir=$(mktemp -d)
drive=$WINEPREFIX/drive_c
client=halden-sender-client-$$ outside=halden-sender-outside-$$
pids=()
service=
name=$(basename "$exe")
K='HKLM\SOFTWARE\Zarvo'
cleanup() {
  for p in "${pids[@]}" $service; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  wrun reg delete "$K" /f /reg:32 > /dev/null 2>&1
  rm -rf "$dir" "$drive/$client" "$drive/$outside"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
waitFor() {
  for _ in $(seq 600); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  return 1
}

mkdir -p "$drive/$client" "$drive/$outside"
cp "$sender" "$drive/$client/sender.exe"
cp "$sender" "$drive/$outside/sender.exe"
cp "$exe" "$dir/"
cp "$pelmora" "$dir/Pelmora.exe"
printf '[system]\nclientType = student\n[Server]\ndomain = http://127.0.0.1:9\n' > "$dir/setting.ini"
cd "$dir"
wrun reg delete "$K" /f /reg:32 > /dev/null 2>&1
regAdd() { wrun reg add "$K\\Mordal-Student" /v "$1" /t REG_SZ /d "$2" /reg:32 /f > reg.out 2>&1 || fail "reg add: $(cat reg.out)"; }
regAdd "install path" "C:\\$client\\"
regAdd "update path" 'C:\upd\upd.exe --silent'
regAdd "update cycle" 600

order='{"cmd":"updateSoftware","data":{"args":"--from-sender"}}'
# sendFrom FOLDER: one service run, one order from FOLDER\sender.exe; prints the refusal line.
sendFrom() {
  rm -f webInfo.log err.txt sent.txt stop
  # Started directly, not through a function: the background process must be wine itself.
  "$here/scripts/wine-run.sh" "./$name" debug 2>err.txt >/dev/null &
  service=$!
  waitFor err.txt '业务启动完毕' || fail "the service did not start: $(progText err.txt)"
  # The port is bound once a datagram reaches the copy file.
  for _ in $(seq 100); do
    "$nativeSender" 25506 '{"cmd":"probe"}' close none > /dev/null
    [ -s webInfo.log ] && break
    sleep 0.1
  done
  [ -s webInfo.log ] || fail "no datagram reached the service"
  "$here/scripts/wine-run.sh" "C:\\$1\\sender.exe" 25506 "$order" hold "Z:$dir/stop" > sent.txt 2>&1 &
  pids+=($!)
  waitFor err.txt '启动升级服务，升级服务地址：\|command refused' || fail "no outcome for $1: $(progText err.txt)"
  touch stop
  waitFor sent.txt '^[0-9]' || fail "the sender printed: $(cat sent.txt)"
  port=$(tr -d '\r' < sent.txt | grep '^[0-9]' | head -1)
  kill -INT $service
  wait $service
  service=
  [ -e Pelmora.args ] && fail "the launch program started for $1: $(cat Pelmora.args); wine's table names owners now"
  line=$(progText err.txt | grep 'command refused')
  echo "$line" | grep -qiF "command refused, untrusted sender: updateSoftware C:\\$1\\sender.exe the system does not say when the socket was bound or the process created" \
    || fail "the refusal for $1 reads: $line (the sender sent from port $port)"
  [ "$(grep -c updateSoftware webInfo.log)" -eq 1 ] || fail "the copy file lacks the order: $(cat webInfo.log)"
  echo "$1: $line"
}
sendFrom "$client"
sendFrom "$outside"
echo "PASS"
