#!/usr/bin/env bash
# The Windows build's upload under wine against the stand-in object store on this machine:
# wine_upload.sh <test_wine_upload.exe>
set -euo pipefail
exe=$1
src="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work=$(mktemp -d)
id=LTAI5tWineStandin secret=WineStandinSecretOfThirtyChr30 region=cn-standin
content="RIFF-recorded-under-wine-$$"

node "$src/standin/oss/server.js" --dir "$work/store" --id "$id" --secret "$secret" --region "$region" --port 0 \
  2>"$work/oss.log" &
oss=$!
cleanup() { kill "$oss" 2>/dev/null || true; wait "$oss" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
for _ in $(seq 1 200); do
  grep -q '^listening ' "$work/oss.log" && break
  sleep 0.1
done
port=$(sed -n 's/^listening \([0-9]*\)$/\1/p' "$work/oss.log")
[ -n "$port" ] || { echo "stand-in object store did not start"; cat "$work/oss.log"; exit 1; }

rc=0
HALDEN_OSS_ENDPOINT="http://127.0.0.1:$port" HALDEN_OSS_ID=$id HALDEN_OSS_SECRET=$secret HALDEN_OSS_REGION=$region \
  HALDEN_OSS_CONTENT=$content bash "$src/scripts/wine-run.sh" "$exe" >"$work/test.log" 2>&1 || rc=$?
cat "$work/test.log"
echo "--- stand-in object store"
cat "$work/oss.log"
[ "$rc" -eq 0 ] || exit "$rc"
stored="$work/store/classroom-files/wine/W1/W2/audios/W1-W2-take.wav"
[ -f "$stored" ] || { echo "FAIL: no object at wine/W1/W2/audios/W1-W2-take.wav"; exit 1; }
[ "$(cat "$stored")" = "$content" ] || { echo "FAIL: stored object differs"; exit 1; }
grep -q '^refused' "$work/oss.log" && { echo "FAIL: the stand-in refused a request"; exit 1; }
# The filter's answers reached WinHTTP, which followed none of them.
[ "$(grep -c '^redirected 30' "$work/oss.log")" -eq 5 ] || { echo "FAIL: expected five redirected puts"; exit 1; }
grep -q '^wrong-etag ' "$work/oss.log" || { echo "FAIL: the wrong-ETag answer was not asked for"; exit 1; }
grep -q '^landing ' "$work/oss.log" && { echo "FAIL: a redirect was followed"; exit 1; }
grep -q '^no-etag ' "$work/oss.log" || { echo "FAIL: the answer without ETag was not asked for"; exit 1; }
# The part upload: cut once inside part 2, resumed with parts 2 to 4 only, the object whole.
long="$work/store/classroom-files/fault/cut-150000/W1/W2/audios/W1-W2-long.wav"
[ -f "$long" ] || { echo "FAIL: no object for the part upload"; exit 1; }
[ "$(stat -c %s "$long")" -eq 350000 ] || { echo "FAIL: the part upload's object is not whole"; exit 1; }
[ "$(grep -c '^cut ' "$work/oss.log")" -eq 1 ] || { echo "FAIL: expected one cut"; exit 1; }
[ "$(grep -c '^part .*W1-W2-long.wav ' "$work/oss.log")" -eq 4 ] || { echo "FAIL: expected four parts in all"; exit 1; }
grep -q '^listed .*W1-W2-long.wav 1$' "$work/oss.log" || { echo "FAIL: the resume did not find part 1 held"; exit 1; }
grep -q '^completed .*W1-W2-long.wav 4 350000$' "$work/oss.log" || { echo "FAIL: not completed with four parts"; exit 1; }
# The recording still open for writing went up once, after it was closed.
[ "$(grep -c '^stored classroom-files/wine/W1/W2/audios/W1-W2-open.wav ' "$work/oss.log")" -eq 1 ] ||
  { echo "FAIL: the recording still being written was not stored exactly once"; exit 1; }
echo "PASS: stored with a signature the SDK accepts"
