#!/usr/bin/env bash
# The Windows agent under wine runs the halden-peer service itself: with sharing on it registers
# the service with its own program folder's halden-peer.exe, the cache's store folder and the port
# of the settings, and with restart after a crash, starts it with the agent's secret as the start
# argument (it answers /peers on that port with a proof of that secret, which is nowhere in the
# command line, the registry or the log) and stops it when Ctrl+C ends the agent; a service running
# already is restarted with this start's secret, one running an older command line with the new
# one; with sharing off the agent stops a service left running.
# usage: wine_lanService.sh SERVICE_EXE PEER_EXE
set -u  # no pipefail: "| grep -q" ends its pipe early on purpose
exe=$(realpath "$1") peerExe=$(realpath "$2")
here=$(cd "$(dirname "$0")/../.." && pwd)
export WINEPREFIX=${WINEPREFIX:-${HALDEN_WINEPREFIX:-$HOME/.cache/halden-wine}}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=${HALDEN_WINE:-/usr/lib/wine/wine64}
dir=$(mktemp -d)
out=$dir/out.txt
name=$(basename "$exe")
svcKey='HKLM\SYSTEM\CurrentControlSet\Services\halden-peer'
agent=
cleanup() {
  # A wine program is the process that its wine loader became: ending it ends the program.
  [ -n "$agent" ] && kill "$agent" 2> /dev/null
  wait 2> /dev/null
  "$wine" sc stop halden-peer > /dev/null 2>&1
  "$wine" sc delete halden-peer > /dev/null 2>&1
  "$wine" reg delete 'HKLM\SOFTWARE\skivclient' /f /reg:64 > /dev/null 2>&1
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -f "$dir/agent.out" ] && progText "$dir/agent.out" | tail -15; exit 1; }
passed=0
ok() { echo "ok: $*"; passed=$((passed + 1)); }
w() { "$wine" "$@" > "$out" 2>&1; }
progText() { tr -d '\r' < "$1" | grep -v '^wine\( client error\)\?:'; }
text() { progText "$out"; }
regValue() { w reg query "$1" /v "$2" && text | sed -n "s/^ *$2 *\(REG_[A-Z_]*\) *\(.*\)/\1 \2/p"; }
# wine's sc now and then prints no state at all right after a program of the prefix ended: asked again.
svcState() {
  local s=
  for _ in 1 2 3 4 5; do
    w sc query halden-peer
    s=$(text | sed -n 's/.*STATE *: *[0-9]* *\([A-Z_]*\).*/\1/p')
    [ -n "$s" ] && break
    sleep 0.2
  done
  echo "$s"
}
# waitFor SECONDS COMMAND...: polls until the command succeeds or the time is up.
waitFor() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.2
  done
}
stateIs() { [ "$(svcState)" = "$1" ]; }
logged() { progText "$dir/agent.out" | grep -q "$1"; }
agentEnded() { ! kill -0 "$agent" 2> /dev/null; }
# peersAnswer NONCE PORT: asks /peers with the nonce; the body goes to $dir/body, the proof to $proof.
peersAnswer() {
  proof=
  curl -s --max-time 10 -H "Halden-Nonce: $1" -D "$dir/head" -o "$dir/body" "http://127.0.0.1:$2/peers" || return 1
  proof=$(tr -d '\r' < "$dir/head" | sed -n 's/^[Hh]alden-[Pp]roof: *//p')
}
# proofOf SECRET NONCE: what halden-peer proves for the body in $dir/body.
proofOf() { { printf '%s\n' "$2"; cat "$dir/body"; } | openssl dgst -sha256 -hmac "$1" -r | cut -d' ' -f1; }
# A secret's trace: 32 hex digits in a row.
secretTrace() { grep -qiE '(^|[^0-9a-f])[0-9a-f]{32}([^0-9a-f]|$)' "$@"; }
freePort() {
  local p
  for _ in $(seq 50); do
    p=$((20000 + RANDOM % 30000))
    ss -Hltun "sport = :$p" | grep -q . || { echo $p; return; }
  done
}
port=$(freePort) silent=$(freePort)
[ -n "$port" ] && [ -n "$silent" ] || fail "no free port"

settings() {  # settings SHARE PORT
  printf '[system]\nclientType = student\n[Server]\ndomain = http://127.0.0.1:%s\n[peers]\nshare = %s\nport = %s\n' \
    "$silent" "$1" "$2" > "$dir/setting.ini"
}
startAgent() {
  (cd "$dir" && exec "$wine" "./$name" debug) > "$dir/agent.out" 2>&1 &
  agent=$!
  # Its console handler is in place once the host has started it.
  waitFor 60 logged '业务启动完毕' || fail "the agent did not start"
}
# Ctrl+C ends the agent through its stop (SIGINT, which wine hands to the console handler).
endAgent() {
  kill -INT "$agent"
  waitFor 60 agentEnded || fail "the agent did not end on Ctrl+C"
  wait "$agent" 2> /dev/null
  agent=
}

cp "$exe" "$dir/"
cp "$peerExe" "$dir/halden-peer.exe"
mkdir -p "$dir/resource"
winDir="Z:${dir//\//\\}"
w reg add 'HKLM\SOFTWARE\skivclient\skivroom\HALDEN' /v "temp path" /t REG_SZ /d "$winDir\\" /reg:64 /f \
  || fail "reg add: $(text)"
# No service from an earlier run.
w sc delete halden-peer

# Sharing on: registered with the agent's settings, started, answering on its port.
settings on "$port"
startAgent
waitFor 90 logged 'halden-peer service \(started\|not\)' || fail "no word of the halden-peer service"
logged 'halden-peer service started' || fail "the service was not started"
# The agent's host talks to the service manager first (it connects there when it runs as a
# service); the LAN service is registered by the business start, after it.
lineOf() { progText "$dir/agent.out" | grep -n "$1" | head -1 | cut -d: -f1; }
[ "$(lineOf 'Start run platfomr')" -lt "$(lineOf 'halden-peer service registered')" ] 2> /dev/null ||
  fail "the halden-peer service was registered before the agent's host had started"
got=$(regValue "$svcKey" ImagePath | sed 's/^REG_EXPAND_SZ /REG_SZ /')
want="REG_SZ \"$winDir\\halden-peer.exe\" --store $winDir\\resource\\peerstore --port $port"
[ "$got" = "$want" ] || fail "ImagePath: got [$got], want [$want]"
ok "registered after the host started: $(progText "$dir/agent.out" | grep -o 'halden-peer service registered:.*' | head -1)"
[ "$(regValue "$svcKey" ObjectName)" = "REG_SZ NT AUTHORITY\\LocalService" ] || fail "the service's account: $(text)"
stateIs RUNNING || fail "sc query: $(text)"
peersAnswer nonce-one-0123456789 "$port" || fail "/peers on port $port"
p1=$proof peers=$(cat "$dir/body")
[[ $peers == '{"self":'*'"peers":['* ]] || fail "/peers on port $port: [$peers]"
ok "the service runs under LocalService and answers /peers on port $port"
# wine's service manager takes failure actions without keeping them (no QueryServiceConfig2W,
# no "sc qfailure"), so what shows here is that the agent asked and the manager accepted.
logged 'halden-peer service set to restart after a crash' || fail "no failure actions: $(progText "$dir/agent.out" | grep 'after a crash')"
ok "the service manager accepted the restart after a crash"
[[ $p1 =~ ^[0-9a-f]{64}$ ]] || fail "/peers proof for the agent's secret: [$p1]"
peersAnswer nonce-two-0123456789 "$port" && [[ $proof =~ ^[0-9a-f]{64}$ ]] && [ "$proof" != "$p1" ] ||
  fail "the proof does not follow the nonce: [$proof]"
[ "$proof" != "$(proofOf '' nonce-two-0123456789)" ] || fail "the proof is one of no secret"
w reg query "$svcKey" /s
grep -q ImagePath "$out" || fail "reg query $svcKey: $(text)"
secretTrace "$out" && fail "a secret in the service's registry key: $(text)"
secretTrace "$dir/agent.out" && fail "a secret in the agent's log: $(progText "$dir/agent.out" | grep -iE '[0-9a-f]{32}')"
ok "the service proves a secret it got neither from its command line nor from the registry, nor logged"

endAgent
stateIs STOPPED || fail "after the agent's end the service is $(svcState)"
logged 'halden-peer service stopped$' || fail "the stop is not logged"
ok "Ctrl+C ends the agent and stops the service"

# A start argument is the secret the service proves: the service manager hands it to the program.
known=$(openssl rand -hex 16)
w sc start halden-peer "$known"
waitFor 30 stateIs RUNNING || fail "sc start with a secret: $(text)"
peersAnswer nonce-three-0123456789 "$port" || fail "/peers after sc start"
[ -n "$proof" ] && [ "$proof" = "$(proofOf "$known" nonce-three-0123456789)" ] || fail "proof [$proof] is not that of the start argument"
ok "the start argument reaches the program as its secret"
# The agent's next start restarts the service that runs (its command line unchanged) with its own.
startAgent
waitFor 90 logged 'halden-peer service \(restarted\|already\|started\|not\)' || fail "no word of the halden-peer service"
logged 'halden-peer service restarted for this start of the agent' || fail "not restarted: $(progText "$dir/agent.out" | grep 'halden-peer service')"
peersAnswer nonce-four-0123456789 "$port" || fail "/peers after the agent's start"
[[ $proof =~ ^[0-9a-f]{64}$ ]] && [ "$proof" != "$(proofOf "$known" nonce-four-0123456789)" ] || fail "the service still proves the earlier secret: [$proof]"
ok "a running service is restarted with this start's secret"
endAgent
stateIs STOPPED || fail "after the agent's end the service is $(svcState)"

# A service running an older command line (another port) is restarted with the settings'.
other=$(freePort)
w "$winDir\\halden-peer.exe" install --store "$winDir\\resource\\peerstore" --port "$other" || fail "install: $(text)"
w sc start halden-peer
waitFor 30 stateIs RUNNING || fail "sc start: $(text)"
startAgent
waitFor 90 logged 'halden-peer service \(restarted\|already\|started\|not\)' || fail "no word of the halden-peer service"
logged 'halden-peer service restarted with the new settings' || fail "not restarted"
stateIs RUNNING || fail "after the restart: $(text)"
peersAnswer nonce-five-0123456789 "$port" || fail "/peers on port $port after the restart"
peers=$(cat "$dir/body")
[[ $peers == '{"self":'*'"peers":['* ]] && [[ $proof =~ ^[0-9a-f]{64}$ ]] || fail "/peers on port $port after the restart: [$peers] [$proof]"
curl -s --max-time 5 -o /dev/null "http://127.0.0.1:$other/peers" && fail "the old port $other still answers"
ok "a service started with another port is restarted on the settings' port"
endAgent
stateIs STOPPED || fail "after the agent's end the service is $(svcState)"

# Sharing off: a service left running is stopped at the agent's start.
w sc start halden-peer
waitFor 30 stateIs RUNNING || fail "sc start: $(text)"
settings off "$port"
startAgent
waitFor 90 stateIs STOPPED || fail "with sharing off the service is $(svcState)"
waitFor 30 logged 'halden-peer service stopped: sharing is off' || fail "the stop is not logged"
endAgent
stateIs STOPPED || fail "the service is $(svcState): $(text)"
ok "with sharing off the agent stops the service left running"
echo "$passed passed, 0 failed"
