#!/usr/bin/env bash
# The registry under wine: values written into the 32-bit and 64-bit views with reg add are read
# by the Windows service at start in the 32-bit view, and an export of them written by wine's
# registry editor reads in the Linux service as the same values.
# usage: wine_registry.sh SERVICE_EXE NATIVE_SERVICE
set -uo pipefail
exe=$1 native=$2
here=$(cd "$(dirname "$0")/../.." && pwd)
export WINEPREFIX=${WINEPREFIX:-${HALDEN_WINEPREFIX:-$HOME/.cache/halden-wine}}
wine() { "$here/scripts/wine-run.sh" "$@"; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# Waits until file holds a line matching pattern: wine may hand back before all is written.
waitFor() {
  for _ in $(seq 200); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  return 1
}
reg() { wine reg "$@" > "$dir/reg.out" 2>&1 || fail "reg $* exited with $?: $(cat "$dir/reg.out")"; }

cp "$exe" "$dir/"
name=$(basename "$exe")
printf '[system]\nclientType = student\n' > "$dir/setting.ini"
cd "$dir"

K='HKLM\SOFTWARE\Zarvo'
wine reg delete "$K" /f /reg:32 > /dev/null 2>&1
wine reg delete "$K" /f /reg:64 > /dev/null 2>&1
# The 32-bit view, which the service reads.
reg add "$K\\warden" /v "temp path" /t REG_SZ /d 'C:\halden\temp' /reg:32 /f
reg add "$K\\warden" /v "update path" /t REG_SZ /d 'C:\Zarvo\warden\update.exe' /reg:32 /f
reg add "$K\\warden" /v "install path" /t REG_SZ /d 'C:\Zarvo\warden\' /reg:32 /f
reg add "$K\\Mordal-Student" /v "update path" /t REG_SZ /d 'C:\Zarvo\upd.exe --silent --from=service' /reg:32 /f
reg add "$K\\Mordal-Student" /v "update cycle" /t REG_DWORD /d 30 /reg:32 /f
reg add "$K\\Mordal-Student" /v "install path" /t REG_DWORD /d 7 /reg:32 /f
reg add "$K\\eng-plume" /v "install path" /t REG_EXPAND_SZ /d '%ProgramFiles%\Zarvo\eng-plume' /reg:32 /f
reg add "$K\\sci-plume" /v "install path" /t REG_SZ /d '\\nas\apps\sci "plume"' /reg:32 /f
# The 64-bit view: other values under the same names, and a key only there.
reg add "$K\\warden" /v "install path" /t REG_SZ /d 'D:\sixtyfour\warden' /reg:64 /f
reg add "$K\\Mordal-Student" /v "update path" /t REG_SZ /d 'D:\sixtyfour\upd.exe' /reg:64 /f
reg add "$K\\rewindo" /v "install path" /t REG_SZ /d 'D:\sixtyfour\rewindo' /reg:64 /f

# The lines the records print, without their time stamps.
records() { tr -d '\r' < "$1" | sed -n 's/^[0-9/]* [0-9:]* \(获取注册表.*\)$/\1/p'; }

wine "./$name" v > out.txt 2> err.txt || fail "v exited with $?"
waitFor out.txt '^编译时间' || fail "v printed: $(cat out.txt) / $(cat err.txt)"
records err.txt > windows.txt
cat > want.txt <<'WANT'
获取注册表升级数据,update path C:\Zarvo\warden\update.exe
获取注册表升级数据,注册表path SOFTWARE\Zarvo\Mordal-Student
获取注册表升级数据,update path C:\Zarvo\upd.exe --silent --from=service
获取注册表数据,注册表path SOFTWARE\Zarvo\Mordal-Student
获取注册表升级数据,install path 
获取注册表数据,注册表path SOFTWARE\Zarvo\eng-plume
获取注册表升级数据,install path %ProgramFiles%\Zarvo\eng-plume
获取注册表数据,注册表path SOFTWARE\Zarvo\chn-plume
获取注册表数据,注册表path SOFTWARE\Zarvo\sci-plume
获取注册表升级数据,install path \\nas\apps\sci "plume"
获取注册表数据,注册表path SOFTWARE\Zarvo\rewindo
获取注册表数据,注册表path SOFTWARE\Zarvo\warden
获取注册表升级数据,install path C:\Zarvo\warden\
WANT
diff want.txt windows.txt > diff.txt || fail "the Windows service read: $(cat diff.txt) / $(cat err.txt)"

# One export of both views, as an administrator would take it, read by the Linux service.
wine regedit /e export.reg 'HKEY_LOCAL_MACHINE\SOFTWARE' > /dev/null 2>&1 || fail "regedit /e exited with $?"
for _ in $(seq 200); do
  iconv -f UTF-16LE -t UTF-8 export.reg 2>/dev/null | grep -q 'Zarvo\\\\warden\\\\update.exe' && break
  sleep 0.05
done
head -c 2 export.reg | od -An -tx1 | grep -q 'ff fe' || fail "the export is not UTF-16LE with a byte-order mark"
iconv -f UTF-16LE -t UTF-8 export.reg | grep -qi '^\[HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Zarvo\\warden\]' \
  || fail "the export has no 32-bit branch"
cp "$native" "$dir/native-service"
HALDEN_REGISTRY="$dir/export.reg" ./native-service v > native.out 2> native.err || fail "the Linux service exited with $?"
grep -q 'registry file' native.err && fail "the Linux service skipped lines: $(grep 'registry file' native.err)"
records native.err > linux.txt
diff windows.txt linux.txt > diff.txt || fail "the Linux service read the export otherwise: $(cat diff.txt)"
wine reg delete "$K" /f /reg:32 > /dev/null 2>&1
wine reg delete "$K" /f /reg:64 > /dev/null 2>&1
echo "1 passed, 0 failed"
