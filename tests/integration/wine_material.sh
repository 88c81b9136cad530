#!/usr/bin/env bash
# The local HTTP service of both roles under wine, called with curl from Linux on 127.0.0.1:10101.
# Student: the cache root comes from a value set with reg add in the 64-bit view, a start-class
# request downloads the chapter from the Linux stand-in server through WinHTTP into the cache, and
# getResource serves it. Teacher: the green-screen routes answer and relay to the stand-in. Both:
# a foreign Host and a foreign Origin are refused, a listed origin's preflight is answered.
# usage: wine_material.sh SERVICE_EXE DEVSERVER
set -uo pipefail
exe=$(realpath "$1") devserver=$(realpath "$2")
here=$(cd "$(dirname "$0")/../.." && pwd)
export WINEPREFIX=${WINEPREFIX:-${HALDEN_WINEPREFIX:-$HOME/.cache/halden-wine}}
wrun() { "$here/scripts/wine-run.sh" "$@"; }
dir=$(mktemp -d)
pids=()
service=
name=$(basename "$exe")
base=http://127.0.0.1:10101
# Under a persistent wineserver the Windows process may outlive its wine launcher, holding the
# local port: it is ended too, and the port awaited.
endWindowsService() {
  wrun taskkill /f /im "$name" > /dev/null 2>&1
  for _ in $(seq 600); do curl -s -m 2 -o /dev/null "$base/" || break; sleep 0.05; done
}
cleanup() {
  for p in "${pids[@]}" $service; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  endWindowsService
  wrun reg delete 'HKLM\SOFTWARE\skivclient' /f /reg:64 > /dev/null 2>&1
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
waitFor() {  # file pattern [tries]
  for _ in $(seq "${3:-400}"); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  return 1
}
cp "$exe" "$dir/"
cd "$dir"

# The stand-in server with one chapter of materials.
mkdir -p materials/ch1
printf 'hello from the chapter\n' > materials/ch1/hello.txt
head -c 3000000 /dev/urandom > materials/ch1/clip.mp4
"$devserver" --port 0 --materials "$dir/materials" > devserver.out 2>&1 &
pids+=($!)
waitFor devserver.out listening || fail "devserver did not start"
port=$(head -1 devserver.out | sed 's/.*://')

# The cache root: "temp path" of the key in the 64-bit view, a folder of this test seen from wine.
wrun reg delete 'HKLM\SOFTWARE\skivclient' /f /reg:64 > /dev/null 2>&1
winDir="Z:$(echo "$dir" | tr / '\\')\\"
wrun reg add 'HKLM\SOFTWARE\skivclient\skivroom\HALDEN' /v "temp path" /t REG_SZ /d "$winDir" /reg:64 /f > reg.out 2>&1 \
  || fail "reg add: $(cat reg.out)"

startService() {  # role
  printf '[system]\nclientType = %s\nallowedOrigins = https://class.example\n[Server]\ndomain = http://127.0.0.1:%s\n[greenscreen]\nrtiDomain = http://127.0.0.1:%s\n' \
    "$1" "$port" "$port" > setting.ini
  "$here/scripts/wine-run.sh" "./$name" debug > "service-$1.out" 2>&1 &
  service=$!
  waitFor "service-$1.out" 'http server start' 600 || fail "$1: no HTTP service: $(cat "service-$1.out")"
  for _ in $(seq 200); do curl -s -m 2 -o /dev/null "$base/" && return 0; sleep 0.05; done
  fail "$1: nothing answers on $base: $(cat "service-$1.out")"
}
stopService() { kill "$service" 2>/dev/null; wait "$service" 2>/dev/null; service=; endWindowsService; }

# Status and body of one request: "STATUS BODY".
call() { curl -s -o body.out -w '%{http_code}' "$@"; echo " $(cat body.out)"; }

startService student
grep -q "初始化缓存目录，path： ${winDir//\\/\\\\}resource" service-student.out \
  || fail "cache root: $(cat service-student.out)"
[ "$(call "$base/win-server/vexo/start-class?chapterId=ch1&courseId=c1&token=secret-token")" = "200 " ] || fail "start-class"
for f in hello.txt clip.mp4; do
  for _ in $(seq 600); do [ -f "resource/ch1-c1/$f" ] && break; sleep 0.05; done
  cmp -s "materials/ch1/$f" "resource/ch1-c1/$f" || fail "$f not in the cache: $(ls -R resource) / $(cat service-student.out)"
done
ls resource/ch1-c1 | grep -qE '\.part(\.meta)?$' && fail "a working file of a download is left"
grep -q secret-token service-student.out && fail "the token reached the log"
curl -s -o got.mp4 "$base/win-server/vexo/getResource?rcsKey=ch1-c1&rcsName=clip.mp4" && cmp -s got.mp4 materials/ch1/clip.mp4 \
  || fail "getResource of the clip"
# Ranges and validators, as a video player and a client that keeps copies ask for them.
clip="$base/material/a/b?rcsKey=ch1-c1&rcsName=clip.mp4"
hdr() { tr -d '\r' < "$1" | grep -i "^$2:" | head -1 | cut -d' ' -f2-; }
curl -s -D h206 -o part.bin -H 'Range: bytes=1000-1999' "$clip"
[ "$(head -1 h206 | cut -d' ' -f2)" = 206 ] && [ "$(hdr h206 Content-Range)" = "bytes 1000-1999/3000000" ] \
  && cmp -s part.bin <(tail -c +1001 materials/ch1/clip.mp4 | head -c 1000) || fail "range: $(cat h206)"
etag=$(hdr h206 ETag)
[ -n "$etag" ] && [ -n "$(hdr h206 Last-Modified)" ] || fail "validators: $(cat h206)"
[ "$(curl -s -o /dev/null -w '%{http_code}' -H "If-None-Match: $etag" "$clip")" = 304 ] || fail "If-None-Match"
curl -s -D h416 -o /dev/null -H 'Range: bytes=3000000-' "$clip"
[ "$(head -1 h416 | cut -d' ' -f2)" = 416 ] && [ "$(hdr h416 Content-Range)" = "bytes */3000000" ] || fail "416: $(cat h416)"
curl -s -I -o hhead -H 'Range: bytes=-10' "$clip"
[ "$(head -1 hhead | cut -d' ' -f2)" = 206 ] && [ "$(hdr hhead Content-Length)" = 10 ] && [ "$(hdr hhead ETag)" = "$etag" ] \
  || fail "HEAD: $(cat hhead)"
[ "$(curl -s -D - -o /dev/null "$base/material/a/b?rcsKey=ch1-c1&rcsName=hello.txt" | tr -d '\r' | grep -i '^content-type:')" = \
  "Content-Type: text/plain; charset=utf-8" ] || fail "content type of hello.txt"
[ "$(call "$base/material/a/b?rcsKey=ch1-c1&rcsName=hello.txt")" = "200 hello from the chapter" ] || fail "/material/"
# The longest path served fits a connection's stack; a longer one is refused before the route match.
long=$(printf 'a%.0s' $(seq 1014))
[ "$(call "$base/material/$long?rcsKey=ch1-c1&rcsName=hello.txt")" = "200 hello from the chapter" ] \
  || fail "a path of 1,024 characters"
[ "$(call "$base/material/$long$long$long$long$long?rcsKey=ch1-c1&rcsName=hello.txt")" = "414 URI Too Long" ] \
  || fail "a path of 5,000 characters"
[ "$(call "$base/win-server/vexo/getResource?rcsKey=nope&rcsName=hello.txt")" = "404 资源路径不存在" ] || fail "missing key folder"
[ "$(call "$base/win-server/vexo/getResource?rcsKey=ch1-c1&rcsName=..%5Cch1-c1%5Chello.txt")" = "404 资源未下载或不存在" ] \
  || fail "backslash in rcsName"
[ "$(call -X POST -d 'rcsKey=ch1-c1&rcsName=hello.txt' "$base/win-server/vexo/getResource")" = "200 hello from the chapter" ] \
  || fail "form POST"
printf 'in the root' > resource/plain.txt
[ "$(call "$base/win-server/vexo/getResource?rcsKey=&rcsName=plain.txt")" = "200 in the root" ] || fail "empty rcsKey"
[ "$(call "$base/win-server/vexo/getResource?rcsKey=.&rcsName=plain.txt")" = "404 资源路径不存在" ] || fail "rcsKey ."
[ "$(call "$base/win-server/api/v2/greenscreen/activity/finish?index=1")" = "404 404 page not found" ] \
  || fail "green-screen route in the student role"
refusedHost="403 forbidden: the Host names no address of this service"
refusedOrigin="403 forbidden: requests from this site are not allowed"
[ "$(call -H 'Host: rebind.attacker.example:10101' "$base/win-server/vexo/getResource?rcsKey=ch1-c1&rcsName=hello.txt")" = \
  "$refusedHost" ] || fail "foreign Host"
[ "$(call -H 'Host: localhost:10101' "$base/win-server/vexo/getResource?rcsKey=ch1-c1&rcsName=hello.txt")" = \
  "200 hello from the chapter" ] || fail "localhost Host"
[ "$(call -X POST -H 'Origin: https://attacker.example' -d 'chapterId=ch2&courseId=c2&token=x' "$base/win-server/vexo/start-class")" = \
  "$refusedOrigin" ] || fail "foreign Origin on start-class"
grep -q 'local HTTP service refused /win-server/vexo/start-class to Origin "https://attacker.example"' service-student.out \
  || fail "no log line for the foreign Origin: $(cat service-student.out)"
grep -q 'local HTTP service refused Host "rebind.attacker.example:10101"' service-student.out \
  || fail "no log line for the foreign Host"
[ "$(call -H 'Sec-Fetch-Site: cross-site' "$base/material/x?rcsKey=ch1-c1&rcsName=hello.txt")" = "200 hello from the chapter" ] \
  || fail "a cross-site load of a material"
curl -s -D preflight.out -o /dev/null -X OPTIONS -H 'Origin: https://class.example' -H 'Access-Control-Request-Method: POST' \
  "$base/win-server/vexo/start-class"
head -1 preflight.out | grep -q ' 204' && grep -qi '^Access-Control-Allow-Origin: https://class.example' preflight.out \
  && grep -qi '^Access-Control-Allow-Private-Network: true' preflight.out || fail "preflight: $(cat preflight.out)"
stopService

startService teacher
[ "$(call "$base/win-server/api/v2/greenscreen/activity/finish?index=1")" = "400 结束绿慕互动异常，当前没有上课" ] || fail "finish"
[ "$(call "$base/win-server/vexo/start-class?lecturerId=L&courseId=C&chapterId=H&token=tk")" = "200 " ] || fail "start-class"
[ "$(call "$base/win-server/api/v2/greenscreen/activity/launcher?index=2&duration=30")" = "200 " ] || fail "launcher"
waitFor devserver.out '^activity: ' || fail "no relay at the stand-in: $(cat devserver.out)"
grep -qF 'activity: {"chapterId":"H","chapterStartTime":"","courseId":"C","duration":"30","index":"2","lecturerId":"L","micStatus":"","token":"tk","version":""}' \
  devserver.out || fail "relay: $(grep activity devserver.out)"
[ "$(call -X POST -d 'index=2&duration=30' "$base/win-server/api/v2/greenscreen/activity/launcher")" = \
  "400 绿幕出题失败，参数不全，index:, duration:, micStatus:" ] || fail "launcher with a form body"
[ "$(call "$base/win-server/vexo/getResource?rcsKey=ch1-c1&rcsName=hello.txt")" = "404 404 page not found" ] \
  || fail "material route in the teacher role"
[ "$(call -H 'Origin: https://attacker.example' "$base/win-server/api/v2/greenscreen/activity/launcher?index=3&duration=30")" = \
  "$refusedOrigin" ] || fail "foreign Origin on the launcher"
[ "$(call -H 'Host: rebind.attacker.example' "$base/win-server/api/v2/greenscreen/activity/finish?index=3")" = \
  "$refusedHost" ] || fail "foreign Host on the finish"
[ "$(call -X POST -H 'Origin: https://class.example' -d 'lecturerId=L3' "$base/win-server/vexo/start-class")" = "200 " ] \
  || fail "listed Origin on start-class"
grep -q '"index":"3"' devserver.out && fail "a refused launch was relayed"
# Headers that never end hold a connection for 5 s, not longer.
exec 3<>/dev/tcp/127.0.0.1/10101
printf 'GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ' >&3
t0=$(date +%s%N)
timeout 20 cat <&3 > slow.out
ms=$(( ($(date +%s%N) - t0) / 1000000 ))
exec 3<&-
[ "$ms" -ge 4500 ] && [ "$ms" -le 9000 ] || fail "slow headers ended after $ms ms: $(cat slow.out)"
grep -q '^HTTP/1.1 200' slow.out && fail "slow headers were served"
stopService
echo "1 passed, 0 failed"
