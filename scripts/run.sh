#!/usr/bin/env bash
# Stages build/run (the service, the sample settings, the stand-ins), starts the stand-in business
# server and runs the service in this console. Ctrl+C ends both.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/dev/bin
run=build/run
mkdir -p "$run"
cp "$bin/halden-client-service" "$run/"
# The LAN program the agent starts when [peers] share is on.
[ -x "$bin/halden-peer" ] && cp "$bin/halden-peer" "$run/"
cp packaging/setting.ini "$run/setting.ini"
# haldenctl sends the update orders from the build folder.
sed -i "s|^trustedSenderFolders =.*|trustedSenderFolders = $(pwd)/$bin|" "$run/setting.ini"
# The registry file, its paths pointing into the staged folder.
sed "s|@RUN@|$(cd "$run" && pwd)|g" packaging/registry.reg > "$run/registry.reg"
mkdir -p "$run/temp"
# A small chapter for the material cache: the stand-in lists and serves what lies in materials/ch1.
mkdir -p "$run/materials/ch1"
printf 'Welcome to chapter 1.\n' > "$run/materials/ch1/hello.txt"
printf '\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0\x90wS\xde\0\0\0\x0cIDATx\x9cc\xf8\xcf\xc0\0\0\x03\x01\x01\0\xc9\xfe\x92\xef\0\0\0\0IEND\xaeB`\x82' \
  > "$run/materials/ch1/logo.png"

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

if [ -x "$bin/devserver" ]; then
  fifo=$(mktemp -u) && mkfifo "$fifo"
  "$bin/devserver" --port 0 --materials "$(cd "$run" && pwd)/materials" > "$fifo" &
  pids+=($!)
  exec 3< "$fifo"
  rm -f "$fifo"
  read -r first <&3
  port=${first##*:}
  echo "$first"
  sed -i "s|http://127.0.0.1:18080|http://127.0.0.1:$port|g" "$run/setting.ini"
  # The stand-in prints each request it receives from here on.
  cat <&3 &
  pids+=($!)
fi

# The launch program's stand-in records each updater start in $run/Pelmora.args; the address
# script of the receiver check lies beside the service.
cp "$bin/Pelmora.exe" "$run/"
cp packaging/changeIp.sh "$run/"
# The stand-in object store for both buckets, and the five upload folders under the temp path
# with a sample file each: the ordinary ones old enough to be taken at once.
if command -v node >/dev/null && [ -d build/node/node_modules/ali-oss ]; then
  ossId=LTAI5tRunStandin ossSecret=RunStandinSecretOfThirtyChrs30
  node standin/oss/server.js --dir "$run/oss" --id "$ossId" --secret "$ossSecret" --region cn-standin --port 0 \
    2> >(tee "$run/oss.log" >&2) &
  pids+=($!)
  for _ in $(seq 1 100); do grep -q '^listening ' "$run/oss.log" 2>/dev/null && break; sleep 0.1; done
  ossPort=$(sed -n 's/^listening \([0-9]*\)$/\1/p' "$run/oss.log")
  sed -i -e "s|https://oss.example.invalid|http://127.0.0.1:$ossPort|g" -e "s|REPLACE_ME_16CHAR|$ossId|g" \
    -e "s|REPLACE_ME_WITH_THE_30_CHAR_SECRET|$ossSecret|g" -e "s|^region =.*|region = cn-standin|" "$run/setting.ini"
  [ -n "${port:-}" ] && sed -i "s|http://track.example.invalid|http://127.0.0.1:$port|" "$run/setting.ini"
  temp="$run/temp"
  mkdir -p "$temp"/{stuAudios,screenShot,ZarvoLivePlatform,systemInfo,sciScreenShot}
  printf 'RIFF sample' > "$temp/stuAudios/S1-L2-sample.wav"
  printf 'PNG sample' > "$temp/screenShot/S1-L2-shot.png"
  printf 'MDMP sample' > "$temp/ZarvoLivePlatform/live-crash.dmp"
  printf '{"room":"sample"}' > "$temp/systemInfo/classInfo.json"
  touch -d '-1 hour' "$temp"/{stuAudios,screenShot,ZarvoLivePlatform,systemInfo}/*
  printf 'PNG sample' > "$temp/sciScreenShot/sci_C1_N2_L3_I4_1.png"
  echo "object store: $run/oss (build/dev/bin/haldenctl snapshot stores and reports the samples)"
fi

echo "service: $run/halden-client-service debug   (Ctrl+C ends it)"
cd "$run"
trap '' INT   # the service handles Ctrl+C itself; this script then cleans up
./halden-client-service debug || true
