#!/usr/bin/env bash
# A 200 MiB material served by the Windows build under wine, whose body goes out as on a client
# edition of Windows (wine reports one): read in pieces and sent as the socket takes them. Whole and
# in a range, on one kept connection, each arriving intact (hash compare); a reader that stops is
# cut off at the write limit instead of holding its connection.
# usage: wine_largeFile.sh SERVICE_EXE
set -uo pipefail
exe=$(realpath "$1")
here=$(cd "$(dirname "$0")/../.." && pwd)
export WINEPREFIX=${WINEPREFIX:-${HALDEN_WINEPREFIX:-$HOME/.cache/halden-wine}}
wrun() { "$here/scripts/wine-run.sh" "$@"; }
dir=$(mktemp -d)
service=
name=$(basename "$exe")
base=http://127.0.0.1:10101
cleanup() {
  [ -n "$service" ] && kill "$service" 2>/dev/null
  wait 2>/dev/null
  # Under a persistent wineserver the Windows process may outlive its wine launcher, holding the
  # local port for the next test: it is ended too, and the port awaited.
  wrun taskkill /f /im "$name" > /dev/null 2>&1
  for _ in $(seq 600); do curl -s -m 2 -o /dev/null "$base/" || break; sleep 0.05; done
  wrun reg delete 'HKLM\SOFTWARE\skivclient' /f /reg:64 > /dev/null 2>&1
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
waitFor() {  # file pattern [tries]
  for _ in $(seq "${3:-400}"); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  return 1
}
size=$((200 * 1024 * 1024))

cp "$exe" "$dir/"
cd "$dir"
mkdir -p resource/k-c
# Random bytes: a piece sent from the wrong place in the file cannot go unnoticed.
head -c "$size" /dev/urandom > resource/k-c/big.bin
[ "$(stat -c %s resource/k-c/big.bin)" = "$size" ] || fail "could not make the file"

wrun reg delete 'HKLM\SOFTWARE\skivclient' /f /reg:64 > /dev/null 2>&1
winDir="Z:$(echo "$dir" | tr / '\\')\\"
wrun reg add 'HKLM\SOFTWARE\skivclient\skivroom\HALDEN' /v "temp path" /t REG_SZ /d "$winDir" /reg:64 /f > reg.out 2>&1 \
  || fail "reg add: $(cat reg.out)"
printf '[system]\nclientType = student\n' > setting.ini
"$here/scripts/wine-run.sh" "./$name" debug > service.out 2>&1 &
service=$!
waitFor service.out 'http server start' 600 || fail "no HTTP service: $(cat service.out)"
up=
for _ in $(seq 1200); do curl -s -m 2 -o /dev/null "$base/" && up=1 && break; sleep 0.05; done
[ -n "$up" ] || fail "nothing answers on $base: $(cat service.out)"

url="$base/win-server/vexo/getResource?rcsKey=k-c&rcsName=big.bin"
# Three answers on one connection: the whole file, a range across many pieces, the whole again.
first=100000001 last=170000000
curl -s -D h1 -w '%{num_connects} ' "$url" -o whole1.bin \
  --next -s -D h2 -w '%{num_connects} ' -H "Range: bytes=$first-$last" "$url" -o part.bin \
  --next -s -D h3 -w '%{num_connects} ' "$url" -o whole2.bin > connects.out || fail "curl: $(cat h1 h2 h3)"
want=$(sha256sum < resource/k-c/big.bin)
[ "$(sha256sum < whole1.bin)" = "$want" ] || fail "the whole file differs ($(stat -c %s whole1.bin) bytes): $(cat h1)"
[ "$(sha256sum < whole2.bin)" = "$want" ] || fail "the whole file, asked again on the kept connection, differs"
[ "$(sha256sum < part.bin)" = "$(tail -c +$((first + 1)) resource/k-c/big.bin | head -c $((last - first + 1)) | sha256sum)" ] \
  || fail "the range differs ($(stat -c %s part.bin) bytes): $(cat h2)"
grep -qi "^Content-Range: bytes $first-$last/$size" h2 || fail "Content-Range: $(cat h2)"
[ "$(cat h1 h3 | tr -d '\r' | grep -ci "^Content-Length: $size$")" = 2 ] || fail "Content-Length: $(cat h1 h3)"
[ "$(tr -s ' ' '\n' < connects.out | paste -sd+ | bc)" = 1 ] || fail "the answers took $(cat connects.out) connections"

# A reader that takes nothing: the service gives the connection up at its 5 s write limit, so what
# arrives once the reader reads again ends early.
exec 3<>/dev/tcp/127.0.0.1/10101
printf 'GET /win-server/vexo/getResource?rcsKey=k-c&rcsName=big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' >&3
sleep 8
timeout 60 cat <&3 > stalled.out
rc=$?
exec 3<&-
[ "$rc" = 0 ] || fail "the stalled connection was still open"
got=$(stat -c %s stalled.out)
[ "$got" -lt "$size" ] || fail "a stalled reader got the whole file ($got bytes)"
grep -q '^HTTP/1.1 200' stalled.out || fail "no answer before the cut"
curl -s "$url" -H 'Range: bytes=0-9' -o ten.bin && cmp -s ten.bin <(head -c 10 resource/k-c/big.bin) \
  || fail "the service does not answer after the cut"
echo "1 passed, 0 failed"
