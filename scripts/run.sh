#!/usr/bin/env bash
# Stages build/run (the service, the sample settings, the stand-ins), starts the stand-in business
# server and runs the service in this console. Ctrl+C ends both.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/dev/bin
run=build/run
mkdir -p "$run"
cp "$bin/halden-client-service" "$run/"
cp packaging/setting.ini "$run/setting.ini"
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

echo "service: $run/halden-client-service debug   (Ctrl+C ends it)"
cd "$run"
trap '' INT   # the service handles Ctrl+C itself; this script then cleans up
./halden-client-service debug || true
