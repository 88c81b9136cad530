#!/usr/bin/env bash
# Every build and every test: native, sanitizers, both Windows builds and the wine suites (win64,
# then the 32-bit build under emulated 32-bit wine).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-2}

step() { printf '\n=== %s (at %d:%02d)\n' "$*" $((SECONDS / 60)) $((SECONDS % 60)); }

for preset in dev asan tsan win32 win64; do
  step "configure and build: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done

step "tests: dev"
ctest --preset dev -j "$jobs"
step "tests: asan (address and undefined behaviour)"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --preset asan -j "$jobs"
step "tests: tsan (concurrency)"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --preset tsan -j "$jobs"
if [ -x /usr/lib/wine/wine64 ]; then
  step "tests: win64 under wine"
  # One wineserver for the whole suite: started here, ended here. A server that exits between two
  # test programs while the next one connects makes that one fail, and wine's service processes
  # die with it.
  export WINEPREFIX=${WINEPREFIX:-${HALDEN_WINEPREFIX:-$HOME/.cache/halden-wine}}
  export WINEDEBUG=-all
  mkdir -p "$WINEPREFIX"
  /usr/lib/wine/wineserver -k 2>/dev/null || true
  /usr/lib/wine/wineserver -p
  trap '/usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT
  # wine's own background programs start with the first program of a prefix and live as long as
  # the server; started here, they hold /dev/null and not the output pipe of a test.
  scripts/wine-run.sh cmd /c exit > /dev/null 2>&1 || true
  ctest --preset win64
  /usr/lib/wine/wineserver -k 2>/dev/null || true
  trap - EXIT
else
  step "wine is not installed: the win64 suite is skipped"
fi
if [ -x /usr/lib/wine/wine ] && [ -x /usr/lib/wine/wine64 ]; then
  step "tests: win32 under 32-bit wine (emulated by qemu-i386)"
  # The shipped build under the 32-bit loader, in a 32-bit prefix of its own with its own server
  # (the 64-bit wineserver serves 32-bit programs too and runs natively). Everything wine starts in
  # it is emulated, so the prefix, made once, is kept, and so is the server for the whole suite.
  export WINEPREFIX=${HALDEN_WINE32PREFIX:-$HOME/.cache/halden-wine32}
  export WINEARCH=win32 HALDEN_WINE=/usr/lib/wine/wine
  export WINEDEBUG=-all
  started=$SECONDS
  mkdir -p "$WINEPREFIX"
  /usr/lib/wine/wineserver -k 2>/dev/null || true
  /usr/lib/wine/wineserver -p
  trap '/usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT
  scripts/wine-run.sh cmd /c exit > /dev/null 2>&1 || true
  ctest --preset win32
  /usr/lib/wine/wineserver -k 2>/dev/null || true
  trap - EXIT
  echo "the 32-bit suite took $((SECONDS - started)) s"
else
  step "32-bit wine is not installed: the win32 suite is skipped"
fi
for f in build/win32/bin/halden-client-service.exe build/win64/bin/halden-client-service.exe; do
  [ -f "$f" ] || { echo "missing $f"; exit 1; }
done
step "fuzz: every corpus replayed, then 10 s of new inputs per target"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
bash scripts/fuzz.sh --replay 10
echo
echo "all builds and tests passed in $((SECONDS / 60)) min $((SECONDS % 60)) s"
