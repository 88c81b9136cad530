#!/usr/bin/env bash
# A real browser plays a video from the local material service and seeks to its middle: headless
# Chromium loads a page of the test's own (a file: a page from the material route runs sandboxed,
# without script), the page's <video> takes the clip from the material route, seeks on loadedmetadata and reports seeked (with currentTime), then playing on
# from there, or the media error, on the browser's console. A seek lands in the middle only when
# the server answers byte ranges; without them Chromium plays on from 0.
# usage: browser_video.sh SERVICE
# The service binds its fixed ports: the test runs in a network namespace of its own when it can.
set -uo pipefail
if [ -z "${HALDEN_IN_NETNS:-}" ] && unshare -rn true 2>/dev/null; then
  exec env HALDEN_IN_NETNS=1 unshare -rn bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
service=$(realpath "$1")
dir=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
waitFor() {  # file pattern tries(50 ms each)
  for _ in $(seq "$3"); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  return 1
}

# A program folder: the service, its settings, and the registry file that names the cache.
cp "$service" "$dir/"
name=$(basename "$service")
printf '[system]\nclientType = student\n[Server]\ndomain = http://127.0.0.1:9\n' > "$dir/setting.ini"
printf 'Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\skivclient\\skivroom\\HALDEN]\n"temp path"="%s/"\n' \
  "$dir" > "$dir/registry.reg"
key=ch1-course1
cache="$dir/resource/$key"
mkdir -p "$cache"

# 3 s of test pattern, VP8 in WebM, a key frame every 0.5 s so a seek lands anywhere: about 10 KB.
ffmpeg -v error -nostdin -f lavfi -i testsrc=duration=3:size=96x64:rate=10 -c:v libvpx -g 5 -keyint_min 5 -b:v 16k \
  -an "$cache/clip.webm" || fail "ffmpeg could not make the clip"

# The page, served by the material route like any cached file (sniffed as text/html): the same
# origin as the clip, so nothing but the service is involved.
cat > "$dir/page.html" <<'HTML'
<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>video</title></head><body>
<video id="v" muted preload="auto" src="http://127.0.0.1:10101/material/clip?rcsKey=ch1-course1&rcsName=clip.webm"></video>
<script>
const v = document.getElementById("v");
let target = -1, reportedPlay = false;
function report(what) { console.log("REPORT " + what); }
v.addEventListener("error", () => report("error " + (v.error ? v.error.code + " " + v.error.message : "?")));
v.addEventListener("loadedmetadata", () => { target = v.duration / 2; v.currentTime = target; });
v.addEventListener("seeked", () => {
  report("seeked currentTime=" + v.currentTime + " duration=" + v.duration + " target=" + target +
         " error=" + (v.error ? v.error.code : "none"));
  v.play().catch(e => report("error play " + e));
});
v.addEventListener("timeupdate", () => {
  if (!reportedPlay && target > 0 && !v.seeking && v.currentTime > target + 0.2) {
    reportedPlay = true;
    report("playing currentTime=" + v.currentTime + " error=" + (v.error ? v.error.code : "none"));
  }
});
</script></body></html>
HTML

cd "$dir"
"./$name" debug > service.out 2>&1 &
pids+=($!)
waitFor service.out 'http server start' 400 || fail "service did not start: $(cat service.out)"
base=http://127.0.0.1:10101
for _ in $(seq 200); do curl -s -o /dev/null "$base/" && break; sleep 0.05; done
# The same page stored as a material is served as a sandboxed page that the browser may not sniff.
cp page.html "$cache/page.html"
curl -s -o /dev/null -D served.head "$base/material/page?rcsKey=$key&rcsName=page.html"
grep -qi '^content-security-policy: sandbox' served.head || fail "a material page runs unsandboxed: $(cat served.head)"
grep -qi '^x-content-type-options: nosniff' served.head || fail "a material page may be sniffed: $(cat served.head)"
page="file://$dir/page.html"

# A fresh profile per run; the browser runs until the page has reported, at most a minute.
timeout 60 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
  --disable-background-networking --disable-component-update --disable-sync --mute-audio \
  --autoplay-policy=no-user-gesture-required --user-data-dir="$dir/profile" \
  --enable-logging=stderr --v=0 "$page" > browser.out 2> browser.err &
browser=$!
pids+=($browser)
# Either the error or both steps: seeked, then playing on from the middle.
for _ in $(seq 1200); do
  grep -q '"REPORT error' browser.err && break
  grep -q '"REPORT playing' browser.err && break
  kill -0 "$browser" 2>/dev/null || break
  sleep 0.05
done
reports=$(grep -o '"REPORT [^"]*"' browser.err)
echo "$reports"
echo "$reports" | grep -q 'REPORT error' && fail "the page reported an error: $reports"
seeked=$(echo "$reports" | grep -o 'REPORT seeked [^"]*')
[ -n "$seeked" ] || fail "no seeked report: $(tail -20 browser.err)"
echo "$seeked" | grep -q 'duration=3 target=1.5 error=none' || fail "seeked: $seeked"
# The seek lands on the frame at the middle (10 frames a second, so within a frame of 1.5 s).
t=$(echo "$seeked" | sed 's/.*currentTime=\([0-9.]*\).*/\1/')
awk -v t="$t" 'BEGIN { exit !(t >= 1.4 && t <= 1.6) }' || fail "seeked to $t, not the middle"
# The page says playing once the clip has run on 0.2 s past the middle.
echo "$reports" | grep -q 'REPORT playing .* error=none' || fail "no playing on after the seek: $reports"
# The clip came from the material route: the service logged the request's file.
grep -q 'rcsName clip.webm' service.out || fail "the clip was not served by the service"
echo "1 passed, 0 failed"
