#!/usr/bin/env bash
# The Windows service under wine takes an update order from a program in the client's install
# folder (the registry's "install path") and refuses it from the same program placed elsewhere:
# the sender is looked up in the system's UDP table, then its process and program file.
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
# The install path as an administrator may write it: other letter case, no closing backslash.
wrun reg add "$K\\Mordal-Student" /v "install path" /t REG_SZ /d "c:\\${client^^}" /reg:32 /f > reg.out 2>&1 \
  || fail "reg add: $(cat reg.out)"
wrun reg add "$K\\Mordal-Student" /v "update path" /t REG_SZ /d 'C:\upd\upd.exe --silent' /reg:32 /f > reg.out 2>&1 \
  || fail "reg add: $(cat reg.out)"
wrun reg add "$K\\Mordal-Student" /v "update cycle" /t REG_SZ /d 600 /reg:32 /f > reg.out 2>&1 \
  || fail "reg add: $(cat reg.out)"

wrun "./$name" debug 2>err.txt >/dev/null &
service=$!
waitFor err.txt '业务启动完毕' || fail "the service did not start: $(progText err.txt)"
# The port is bound once a datagram reaches the copy file.
for _ in $(seq 100); do
  "$nativeSender" 25506 '{"cmd":"probe"}' close none
  [ -s webInfo.log ] && break
  sleep 0.1
done
[ -s webInfo.log ] || fail "no datagram reached the service"

order='{"cmd":"updateSoftware","data":{"args":"--from-sender"}}'
# From the install folder: one launch.
wrun "C:\\$client\\sender.exe" 25506 "$order" hold 'Z:'"$dir/stop1" > /dev/null 2>&1 &
pids+=($!)
waitFor err.txt '启动升级服务，升级服务地址：\|command refused' || fail "no outcome: $(progText err.txt)"
grep -q 'command refused' err.txt && fail "the trusted sender was refused: $(progText err.txt | grep 'command refused')"
waitFor Pelmora.args . || fail "the launch program did not start: $(progText err.txt)"
[ "$(cat Pelmora.args)" = '["C:\\upd\\upd.exe","--from-sender"]' ] || fail "the launch program got: $(cat Pelmora.args)"
touch stop1

# The same program elsewhere: refused, with its path and why.
wrun "C:\\$outside\\sender.exe" 25506 "$order" hold 'Z:'"$dir/stop2" > /dev/null 2>&1 &
pids+=($!)
waitFor err.txt 'command refused' || fail "no refusal: $(progText err.txt)"
touch stop2
line=$(progText err.txt | grep 'command refused')
echo "$line" | grep -qiF "command refused, untrusted sender: updateSoftware C:\\$outside\\sender.exe the program lies outside the trusted folders" \
  || fail "the refusal reads: $line"
[ "$(grep -c . Pelmora.args)" -eq 1 ] || fail "the launch program started again: $(cat Pelmora.args)"
[ "$(grep -c updateSoftware webInfo.log)" -eq 2 ] || fail "the copy file lacks an order: $(cat webInfo.log)"
echo "refusal: $line"
kill -INT $service
wait $service
service=
echo "PASS"
