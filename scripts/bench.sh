#!/usr/bin/env bash
# Runs every benchmark found in the given folder; each prints its ratio against its baseline.
set -euo pipefail
bin=${1:-build/release/bin}
status=0
for b in "$bin"/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" || status=1
done
# The Windows file sender's two ways, under wine, when the Windows build has the benchmark.
sendPaths="$(dirname "$0")/../build/win64/bin/bench_sendPaths.exe"
if [ -x /usr/lib/wine/wine64 ] && [ -f "$sendPaths" ]; then
  echo "== bench_sendPaths (win64 under wine)"
  "$(dirname "$0")/wine-run.sh" "$sendPaths" || status=1
fi
# The classroom of network namespaces (needs root; skipped without).
echo "== classroom"
rc=0
bash "$(dirname "$0")/../bench/classroom.sh" "$bin" || rc=$?
[ $rc = 0 ] || [ $rc = 77 ] || status=1
exit $status
