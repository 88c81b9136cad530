#!/usr/bin/env bash
# What can be checked here of the x86 package, the product: it is a well-formed MSI with the x64
# package's tables, and its programs are i686 PE32 files that import system DLLs only; and the
# plug-in given for it is never the MinGW build.
# usage: msi_x86.sh WIN32_BIN WIN64_BIN
set -u  # no pipefail: "| grep -q" ends its pipe early on purpose
bin32=$1 bin64=$2
here=$(cd "$(dirname "$0")/../.." && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
[ -f "$bin32/halden-client-service.exe" ] && [ -f "$bin32/halden-setup-ca.dll" ] \
  || fail "no win32 build in $bin32 (cmake --preset win32 && cmake --build --preset win32)"

bash "$here/scripts/package.sh" msi x86 1.0.0 "$bin32" "$dir/x86.msi" > "$dir/p86.txt" 2>&1 || fail "$(cat "$dir/p86.txt")"
bash "$here/scripts/package.sh" msi x64 1.0.0 "$bin64" "$dir/x64.msi" "$bin64/VoiceCheckPlugin.dll" \
  > "$dir/p64.txt" 2>&1 || fail "$(cat "$dir/p64.txt")"

msiinfo suminfo "$dir/x86.msi" > "$dir/sum.txt" 2>&1 || fail "msiinfo suminfo: $(cat "$dir/sum.txt")"
grep -q '^Template: Intel;' "$dir/sum.txt" || fail "not an x86 package: $(cat "$dir/sum.txt")"
# (An export of a table with streams, Binary, writes them into a folder of the current one.)
for t in $(msiinfo tables "$dir/x86.msi"); do
  (cd "$dir" && msiinfo export "$dir/x86.msi" "$t" > /dev/null 2>&1) || fail "table $t does not read back"
done
diff <(msiinfo tables "$dir/x86.msi" | sort) <(msiinfo tables "$dir/x64.msi" | sort) > "$dir/tables.diff" \
  || fail "the packages' tables differ: $(cat "$dir/tables.diff")"
msiinfo export "$dir/x86.msi" Directory | grep -q '^ProgramFilesFolder' || fail "x86 package outside Program Files (x86)"
# No 64-bit component (attribute bit 256) in the x86 package.
msiinfo export "$dir/x86.msi" Component | tail -n +4 | awk -F'\t' '{ if (int($4 / 256) % 2) bad = 1 } END { exit bad }' \
  || fail "64-bit components in the x86 package"

# Recovery, which wine's service manager accepts but does not keep: restart after a minute on the
# first and second failure, then nothing, the count reset after a day; applied between the
# service's registration and its start, and the registration vital.
row() { msiinfo export "$dir/x86.msi" "$1" | tr -d '\r' | tail -n +4; }
[ "$(row MsiServiceConfigFailureActions)" = "$(printf 'VerdaneProtectRecovery\tVerdaneProtect\t5\t86400\t\t\t1[~]1[~]0\t60000[~]60000[~]0\tServiceExe')" ] \
  || fail "recovery actions: $(row MsiServiceConfigFailureActions)"
seq() { row InstallExecuteSequence | awk -F'\t' -v a="$1" '$1 == a { print $3 }'; }
[ -n "$(seq MsiConfigureServices)" ] && [ "$(seq InstallServices)" -lt "$(seq MsiConfigureServices)" ] \
  && [ "$(seq MsiConfigureServices)" -lt "$(seq StartServices)" ] \
  || fail "MsiConfigureServices at [$(seq MsiConfigureServices)], services installed at $(seq InstallServices), started at $(seq StartServices)"
# ErrorControl: normal (1) and vital (0x8000).
[ "$(row ServiceInstall | awk -F'\t' '$1 == "VerdaneProtect" { print $6 }')" = 32769 ] \
  || fail "service registration not vital: $(row ServiceInstall)"

# Every public property the package takes reaches the elevated part of a managed install.
secure=";$(row Property | awk -F'\t' '$1 == "SecureCustomProperties" { print $2 }');"
for p in ROLE DOMAIN $(sed -n 's/.*<Property Id="\([A-Z][A-Z0-9_]*\)".*/\1/p' "$here/packaging/windows/halden-client.wxs"); do
  [[ $secure == *";$p;"* ]] || fail "$p is not a secure property: $secure"
done

msiextract -C "$dir/files" "$dir/x86.msi" > "$dir/files.txt" 2>&1 || fail "msiextract: $(cat "$dir/files.txt")"
names=$(find "$dir/files" -type f -printf '%f\n' | sort | tr '\n' ' ')
want="halden-client-service.exe halden-peer.exe setting.sample.ini "
[ -f "$here/packaging/changeIp.vbs" ] && want="changeIp.vbs $want"
[ "$names" = "$want" ] || fail "x86 package holds: $names; want $want"

# The settings helper's custom actions travel in the package, not installed.
mkdir -p "$dir/binary"
msiinfo extract "$dir/x86.msi" Binary.setupDll > "$dir/binary/halden-setup-ca.dll" || fail "no settings helper in the package"
i686-w64-mingw32-objdump -p "$dir/binary/halden-setup-ca.dll" > "$dir/exports.txt"
for entry in CheckSettings SeedSettings; do
  grep -q "\] $entry\$" "$dir/exports.txt" || fail "the settings helper does not export $entry: $(grep -A8 'Ordinal/Name' "$dir/exports.txt")"
done

# The DLL names Windows itself has; wine's own DLLs are named after them.
sysdlls=$(dirname "$(ls /usr/lib/*/wine/x86_64-windows/kernel32.dll /usr/lib/wine/x86_64-windows/kernel32.dll 2>/dev/null | head -1)")
[ -d "$sysdlls" ] || fail "no wine DLL folder to name the system DLLs"
while read -r f; do
  i686-w64-mingw32-objdump -f "$f" | grep -q 'file format pei-i386' || fail "$(basename "$f") is not PE32 i386"
  for dll in $(i686-w64-mingw32-objdump -p "$f" | sed -n 's/^\tDLL Name: //p'); do
    [ -f "$sysdlls/${dll,,}" ] || fail "$(basename "$f") imports $dll, no system DLL"
  done
done < <(find "$dir/files" "$dir/binary" -type f -name '*.exe' -o -type f -name '*.dll')
# The product plug-in given to make package: a MinGW build and a 64-bit DLL are refused.
printf 'int __declspec(dllexport) f(void) { return 1; }\n' > "$dir/p.c"
i686-w64-mingw32-gcc -shared "$dir/p.c" -o "$dir/mingw.dll" || fail "no MinGW DLL to offer"
for c in "$dir/mingw.dll|is built by MinGW" "$bin64/VoiceCheckPlugin.dll|is not a 32-bit Windows DLL"; do
  bash "$here/scripts/package.sh" check-plugin "${c%%|*}" > "$dir/check.txt" 2>&1 \
    && fail "$(basename "${c%%|*}") was taken as the product's plug-in"
  grep -q "${c#*|}" "$dir/check.txt" || fail "$(basename "${c%%|*}"): $(cat "$dir/check.txt")"
done
echo "1 passed, 0 failed"
