#!/usr/bin/env bash
# The x64 package under wine's installer and service manager: a refused ROLE and site settings file,
# a silent install with ROLE and DOMAIN, the service started by the service manager taking a class
# start, stop and start, halden-peer registered by its own install under the least account and
# serving a verified copy when started, an upgrade over edited settings, an uninstall, a first
# install from a site's settings file; then the program's own install and uninstall.
# With x86 (the 32-bit suite, under 32-bit wine) the same for the product package: its 32-bit
# settings helper and service, and the 32-bit program's own install.
# usage: wine_msi.sh BIN DEVSERVER HALDENCTL [x64|x86]
# The prefix comes from WINEPREFIX or HALDEN_WINEPREFIX, as for scripts/wine-run.sh. Its wineserver
# is left running; when none runs, one is started that persists for a minute, so that the service
# lives between two wine commands.
set -u  # no pipefail: "| grep -q" ends its pipe early on purpose
bin=$1 devserver=$2 haldenctl=$3 arch=${4:-x64}
here=$(cd "$(dirname "$0")/../.." && pwd)
export WINEPREFIX=${WINEPREFIX:-${HALDEN_WINEPREFIX:-$HOME/.cache/halden-wine}}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=${HALDEN_WINE:-/usr/lib/wine/wine64}  # the 32-bit suite names its loader
dir=$(mktemp -d)
out=$dir/out.txt
mkdir -p "$WINEPREFIX"
/usr/lib/wine/wineserver -p60 2>/dev/null

# Runs a wine command with its output in $out (a file: wine's helpers would hold a pipe open).
w() { "$wine" "$@" > "$out" 2>&1; }
# Without wine's own diagnostics: wine may print one when a program's thread is busy as it ends.
text() { tr -d '\r' < "$out" | grep -v '^wine\( client error\)\?:'; }

svcKey='HKLM\SYSTEM\CurrentControlSet\Services\VerdaneProtect'
srcKey='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\VerdaneProtect'
prog="$WINEPREFIX/drive_c/Program Files/Zarvo/halden-client"
winprog='C:\Program Files\Zarvo\halden-client'
day=$(date +%-j)

pids=()
codes=()
cleanup() {
  # Leave the prefix as it was: no package, no service, no event-log source of ours.
  for code in "${codes[@]}"; do "$wine" msiexec /x "$code" /qn > /dev/null 2>&1; done
  "$wine" sc stop VerdaneProtect > /dev/null 2>&1
  "$wine" sc delete VerdaneProtect > /dev/null 2>&1
  "$wine" sc stop halden-peer > /dev/null 2>&1
  "$wine" sc delete halden-peer > /dev/null 2>&1
  "$wine" reg delete 'HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\VerdaneProtect' /f > /dev/null 2>&1
  rm -rf "$prog"
  rmdir "$(dirname "$prog")" 2>/dev/null
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
passed=0
ok() { echo "ok: $*"; passed=$((passed + 1)); }

# Two packages from the one source: the installed version and a newer one. The x86 package takes
# the product plug-in only from a Windows build machine, so it holds none here.
plugin=()
[ "$arch" = x64 ] && plugin=("$bin/VoiceCheckPlugin.dll")
for v in 1.0.0 1.0.1; do
  bash "$here/scripts/package.sh" msi $arch $v "$bin" "$dir/halden-client-$v-$arch.msi" "${plugin[@]}" \
    > "$dir/package-$v.txt" 2>&1 || fail "package $v: $(cat "$dir/package-$v.txt")"
  codes+=("$(msiinfo export "$dir/halden-client-$v-$arch.msi" Property | tr -d '\r' | sed -n 's/^ProductCode\t//p')")
done
windir="Z:${dir//\//\\}"
msi1="$windir\\halden-client-1.0.0-$arch.msi" msi2="$windir\\halden-client-1.0.1-$arch.msi"

svcState() { w sc query VerdaneProtect; text | sed -n 's/.*STATE *: *[0-9]* *\([A-Z_]*\).*/\1/p'; }
waitState() {
  for _ in $(seq 200); do [ "$(svcState)" = "$1" ] && return 0; sleep 0.1; done
  return 1
}
regValue() { w reg query "$1" /v "$2" && text | sed -n "s/^ *$2 *\(REG_[A-Z_]*\) *\(.*\)/\1 \2/p"; }
logFile="$prog/server-$day.log"
lastLog() { tr -d '\r' < "$logFile" | tail -1 | cut -d' ' -f3-; }

# The stand-in business server the installed service posts to.
"$devserver" --port 0 > "$dir/devserver.out" 2>&1 &
pids+=($!)
for _ in $(seq 200); do grep -q listening "$dir/devserver.out" && break; sleep 0.05; done
port=$(head -1 "$dir/devserver.out" | sed 's/.*://')
[ -n "$port" ] || fail "devserver did not start: $(cat "$dir/devserver.out")"

# A ROLE that is neither role is refused before anything is installed.
w msiexec /i "$msi1" ROLE=admin DOMAIN=http://127.0.0.1:$port /qn /l*v "$windir\\refused.log"; rc=$?
[ $rc -ne 0 ] || fail "ROLE=admin installed"
# Windows writes the condition's message to the log; wine's installer only notes the failed check.
grep -aq 'LaunchConditions. Return value 0' "$dir/refused.log" \
  || fail "not refused by the launch condition: $(cat "$dir/refused.log")"
msiinfo export "$dir/halden-client-1.0.0-$arch.msi" LaunchCondition | tr -d '\r' | grep -q 'ROLE must be student or teacher.$' \
  || fail "the launch condition does not say why"
[ ! -e "$prog" ] || fail "ROLE=admin left $(ls "$prog")"
w reg query "$svcKey" && fail "ROLE=admin registered the service"
ok "an unknown ROLE fails (exit $rc) with nothing installed"

# A site's settings file that the service could not load fails the install with the reader's
# message in the installer's log, before anything is installed.
printf '[system]\nclientType = student\n[]\naccessKeyId = x\n' > "$dir/broken.ini"
for c in "broken.ini|empty section name not allowed" "missing.ini|missing.ini"; do
  site=${c%%|*} why=${c#*|}
  w msiexec /i "$msi1" SETTINGS="$windir\\$site" ROLE=student /qn /l*v "$windir\\$site.log"; rc=$?
  [ $rc -ne 0 ] || fail "SETTINGS=$site installed"
  tr -d '\r' < "$dir/$site.log" | grep -a "halden-setup: SETTINGS: Could not open" | grep -aqF "$why" \
    || fail "SETTINGS=$site: no reader's message in the log: $(grep -a -i 'settings' "$dir/$site.log")"
  [ ! -e "$prog" ] || fail "SETTINGS=$site left $(ls "$prog")"
  w reg query "$svcKey" && fail "SETTINGS=$site registered the service"
done
ok "a site settings file that does not load fails the install (exit $rc) with the reader's message and nothing installed"

# Silent install with the role and the business server.
w msiexec /i "$msi1" ROLE=student DOMAIN=http://127.0.0.1:$port /qn; rc=$?
[ $rc -eq 0 ] || fail "install exited with $rc: $(text)"
files="halden-client-service.exe halden-peer.exe setting.sample.ini ${plugin:+VoiceCheckPlugin.dll}"
[ -f "$here/packaging/changeIp.vbs" ] && files="$files changeIp.vbs"
for f in $files setting.ini; do
  [ -f "$prog/$f" ] || fail "$f not installed: $(ls "$prog")"
done
grep -q '^clientType = student' "$prog/setting.ini" || fail "setting.ini role: $(cat "$prog/setting.ini")"
grep -q "^domain = http://127.0.0.1:$port\$" "$prog/setting.ini" || fail "setting.ini domain: $(cat "$prog/setting.ini")"
grep -q '^jobTime = 10' "$prog/setting.ini" || fail "setting.ini lost the sample's other keys"
ok "silent install places the files and seeds setting.ini with ROLE and DOMAIN"

want=(
  "Type|REG_DWORD 0x10"
  "Start|REG_DWORD 0x2"
  "ErrorControl|REG_DWORD 0x1"
  "DisplayName|REG_SZ zarvo verdane server "
  "ObjectName|REG_SZ LocalSystem"
)
for pair in "${want[@]}"; do
  name=${pair%%|*} value=${pair#*|}
  got=$(regValue "$svcKey" "$name")
  [ "$got" = "$value" ] || fail "service $name: got [$got], want [$value]"
done
# reg query prints through the console code page; the export keeps the Chinese description.
w reg export "$svcKey" "$windir\\svc.reg" /y || fail "reg export: $(text)"
iconv -f UTF-16 -t UTF-8 "$dir/svc.reg" | tr -d '\r' | grep -qx '"Description"="Vantrel双师客户端守护服务"' \
  || fail "service description: $(iconv -f UTF-16 -t UTF-8 "$dir/svc.reg" | grep Description)"
# Windows' installer quotes the program path and writes it expandable; wine's writes it as it is.
got=$(regValue "$svcKey" ImagePath | sed 's/^REG_EXPAND_SZ /REG_SZ /; s/"//g')
[ "$got" = "REG_SZ $winprog\\halden-client-service.exe" ] || fail "service ImagePath: $got"
[ "$(regValue "$srcKey" EventMessageFile)" = "REG_EXPAND_SZ $winprog\\halden-client-service.exe" ] \
  || fail "event-log source message file: $(regValue "$srcKey" EventMessageFile)"
[ "$(regValue "$srcKey" TypesSupported)" = 'REG_DWORD 0x7' ] || fail "event-log source types: $(text)"
ok "the service and its event-log source are registered with the program's own values"

# halden-peer: registered by its own install from the package, started only when asked. Wine keeps
# the account but runs every service as the prefix's user, has no service SIDs, and its firewall
# takes rules without keeping them: the account's rights, the token and the rule show on Windows
# only (wine_peer checks what the install reports of the SID).
peerKey='HKLM\SYSTEM\CurrentControlSet\Services\halden-peer'
for pair in "ObjectName|REG_SZ NT AUTHORITY\LocalService" "Start|REG_DWORD 0x3"; do
  name=${pair%%|*} value=${pair#*|}
  got=$(regValue "$peerKey" "$name")
  [ "$got" = "$value" ] || fail "halden-peer $name: got [$got], want [$value]"
done
got=$(regValue "$peerKey" ImagePath | sed 's/^REG_EXPAND_SZ /REG_SZ /')
[ "$got" = "REG_SZ \"$winprog\\halden-peer.exe\" --store \"$winprog\\peers\"" ] || fail "halden-peer ImagePath: $got"
mkdir -p "$prog/peers"
head -c 1500000 /dev/urandom > "$dir/material"
sum=$(md5sum < "$dir/material" | cut -d' ' -f1)
cp "$dir/material" "$prog/peers/$sum-1500000"
w net start halden-peer || fail "net start halden-peer: $(text)"
for _ in $(seq 200); do curl -s -o /dev/null -m 2 http://127.0.0.1:25507/peers && break; sleep 0.1; done
got=$(curl -s -m 30 "http://127.0.0.1:25507/content/$sum-1500000" | md5sum | cut -d' ' -f1)
[ "$got" = "$sum" ] || fail "halden-peer under the service manager served MD5 $got, want $sum"
w sc stop halden-peer || fail "sc stop halden-peer: $(text)"
rm -rf "$prog/peers"
ok "halden-peer is registered for the least account, starts when asked and serves a verified copy"

# The installer starts the service; stop it, then start it as an administrator would.
waitState RUNNING || fail "not running after install: $(text)"
w sc stop VerdaneProtect || fail "sc stop: $(text)"
waitState STOPPED || fail "did not stop: $(text)"
[ "$(lastLog)" = "Start stop platfomr" ] || fail "log after stop ends with: $(lastLog)"
w net start VerdaneProtect || fail "net start: $(text)"
waitState RUNNING || fail "net start did not run it: $(text)"
starts=$(grep -c 'Start run platfomr' "$logFile")
[ "$starts" -eq 2 ] || fail "$starts starts in the log, want 2 (install and net start)"
for _ in $(seq 100); do
  "$haldenctl" login --max 1001 --class 2002 --lesson 3 --subject math > /dev/null
  grep -q 'context="1001--2002--3--math"' "$dir/devserver.out" && break
  sleep 0.2
done
grep -q 'maxClassId="1001" classId="2002" lessonNum="3" client="warden"' "$dir/devserver.out" \
  || fail "no class start with the class headers at the server: $(cat "$dir/devserver.out")"
[ -f "$prog/webInfo.log" ] || fail "no webInfo.log beside the program"
w sc stop VerdaneProtect || fail "sc stop: $(text)"
waitState STOPPED || fail "did not stop: $(text)"
[ "$(lastLog)" = "Start stop platfomr" ] || fail "log after stop ends with: $(lastLog)"
ok "net start runs the service: a login reaches the server with the class headers; sc stop logs the stop last"

# A site's edits survive an upgrade, even one that names other values and a site file (a broken
# one: it is not even read).
printf '# edited by the site\n' >> "$prog/setting.ini"
sed -i 's/^jobTime = 10/jobTime = 15/' "$prog/setting.ini"
cp "$prog/setting.ini" "$dir/edited.ini"
w msiexec /i "$msi2" ROLE=teacher DOMAIN=http://10.9.9.9 SETTINGS="$windir\\broken.ini" /qn; rc=$?
[ $rc -eq 0 ] || fail "upgrade exited with $rc: $(text)"
cmp -s "$prog/setting.ini" "$dir/edited.ini" || fail "upgrade changed setting.ini: $(diff "$dir/edited.ini" "$prog/setting.ini")"
uninstallKey='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
w reg query "$uninstallKey\\${codes[0]}" && fail "the old version is still registered"
w reg query "$uninstallKey\\${codes[1]}" || fail "the new version is not registered"
w reg query 'HKLM\SYSTEM\CurrentControlSet\Services' /s
n=$(text | grep -c 'ImagePath.*halden-client-service\.exe')
[ "$n" -eq 1 ] || fail "$n services run the program after the upgrade: $(text)"
waitState RUNNING || fail "not running after the upgrade: $(text)"
ok "upgrade keeps the edited setting.ini, replaces the old version and leaves one running service"

# Uninstall: the service, its source and the program files go; the settings and logs stay.
w msiexec /x "$msi2" /qn; rc=$?
[ $rc -eq 0 ] || fail "uninstall exited with $rc: $(text)"
w reg query "$svcKey" && fail "service still registered"
w reg query "$srcKey" && fail "event-log source still registered"
w reg query "$peerKey" && fail "halden-peer still registered"
for f in $files; do
  [ ! -e "$prog/$f" ] || fail "$f left after uninstall"
done
cmp -s "$prog/setting.ini" "$dir/edited.ini" || fail "setting.ini not kept"
[ -f "$logFile" ] && [ -f "$prog/webInfo.log" ] || fail "logs not kept: $(ls "$prog")"
ok "uninstall removes service, source and program files, keeps setting.ini and the logs"

# A first install from a site's settings file: the file as it is, with ROLE and DOMAIN on top.
rm -f "$prog/setting.ini"
sed -e 's/^accessKeyId = .*/accessKeyId = LTAIsiteKey00001/' \
    -e 's/^accessKeySecret = .*/accessKeySecret = siteSecret0123456789abcdefghij/' \
    -e 's/^jobTime = 10/jobTime = 25/' "$here/packaging/setting.ini" > "$dir/site.ini"
printf '[cloudlog]\ntrackEndpoint = http://log.site.example\ntrackLogstore = site-store\n' >> "$dir/site.ini"
w msiexec /i "$msi2" SETTINGS="$windir\\site.ini" ROLE=teacher DOMAIN=http://127.0.0.1:$port /qn /l*v "$windir\\site.log"; rc=$?
[ $rc -eq 0 ] || fail "install with SETTINGS exited with $rc: $(grep -a -i 'halden-setup\|error' "$dir/site.log")"
sed -e 's/^clientType = student/clientType = teacher/' -e "s#^domain = .*#domain = http://127.0.0.1:$port#" \
  "$dir/site.ini" > "$dir/site-want.ini"
cmp -s "$prog/setting.ini" "$dir/site-want.ini" || fail "setting.ini from SETTINGS: $(diff "$dir/site-want.ini" "$prog/setting.ini")"
w msiexec /x "$msi2" /qn; rc=$?
[ $rc -eq 0 ] || fail "uninstall exited with $rc: $(text)"
codes=()
ok "a first install with SETTINGS takes the site's file, storage keys included, with ROLE and DOMAIN on top"

# The program's own install and uninstall, twice each.
own="$dir/own copy"  # a blank in the path: the registered command line is quoted
mkdir -p "$own"
cp "$bin/halden-client-service.exe" "$own/"
printf '[system]\nclientType = student\n[Server]\ndomain = http://127.0.0.1:%s\n' "$port" > "$own/setting.ini"
ownWin="Z:${own//\//\\}"
expect() {  # expect WORD EXIT LASTLINE
  w "$own/halden-client-service.exe" "$1"; local rc=$?
  [ $rc -eq "$2" ] || fail "$1 exited with $rc, want $2: $(text)"
  local last
  last=$(text | tail -1 | cut -d' ' -f3-)
  [ "$last" = "$3" ] || fail "$1 ended with [$last], want [$3]"
}
expect install 0 "server is installed"
[ "$(regValue "$svcKey" ImagePath | cut -d' ' -f2-)" = "\"$ownWin\\halden-client-service.exe\"" ] \
  || fail "own install ImagePath: $(regValue "$svcKey" ImagePath)"
[ "$(regValue "$srcKey" EventMessageFile)" = "REG_EXPAND_SZ $ownWin\\halden-client-service.exe" ] \
  || fail "own install event-log source: $(regValue "$srcKey" EventMessageFile)"
expect install 1 "Install service error:service VerdaneProtect already exists"
expect uninstall 0 "server is uninstalled"
w reg query "$svcKey" && fail "service still registered after uninstall"
w reg query "$srcKey" && fail "event-log source still registered after uninstall"
expect uninstall 1 "Uninstall service error:service VerdaneProtect is not installed"
ok "the program's install and uninstall, twice each"

echo "$passed passed, 0 failed"
