#!/usr/bin/env bash
# halden-peer.exe under wine (the 64-bit or, with HALDEN_WINE, the 32-bit loader): it serves a
# verified copy to curl from Linux, whole and in a range, and its table of peers to a loopback
# caller; a working file and a name that is not an identity are not served; then its own install
# registers the service under the least account with manual start and, where the service manager
# has them, a restricted service SID,
# install again updates it, and uninstall removes it.
# usage: wine_peer.sh HALDEN_PEER_EXE
set -u  # no pipefail: "| grep -q" ends its pipe early on purpose
exe=$(realpath "$1")
here=$(cd "$(dirname "$0")/../.." && pwd)
export WINEPREFIX=${WINEPREFIX:-${HALDEN_WINEPREFIX:-$HOME/.cache/halden-wine}}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=${HALDEN_WINE:-/usr/lib/wine/wine64}
dir=$(mktemp -d)
out=$dir/out.txt
name=$(basename "$exe")
svcKey='HKLM\SYSTEM\CurrentControlSet\Services\halden-peer'
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2> /dev/null
  "$wine" taskkill /f /im "$name" > /dev/null 2>&1
  "$wine" sc delete halden-peer > /dev/null 2>&1
  wait 2> /dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; [ -f "$dir/peer.err" ] && cat "$dir/peer.err"; exit 1; }
passed=0
ok() { echo "ok: $*"; passed=$((passed + 1)); }
w() { "$wine" "$@" > "$out" 2>&1; }
text() { tr -d '\r' < "$out" | grep -v '^wine\( client error\)\?:'; }
regValue() { w reg query "$1" /v "$2" && text | sed -n "s/^ *$2 *\(REG_[A-Z_]*\) *\(.*\)/\1 \2/p"; }

# A free port (the discovery and the LAN server share it).
for _ in $(seq 50); do
  port=$((20000 + RANDOM % 30000))
  ss -Hltun "sport = :$port" | grep -q . || break
done

cp "$exe" "$dir/"
mkdir -p "$dir/store"
head -c 2500000 /dev/urandom > "$dir/store/material"
sum=$(md5sum < "$dir/store/material" | cut -d' ' -f1)
id=$sum-2500000
mv "$dir/store/material" "$dir/store/$id"
head -c 1000 /dev/urandom > "$dir/store/$sum-9999.part"
store="Z:${dir//\//\\}\\store"

"$wine" "$dir/$name" --store "$store" --port $port --announce-ms 500 > /dev/null 2> "$dir/peer.err" &
pid=$!
for _ in $(seq 600); do grep -q 'halden-peer serving' "$dir/peer.err" && break; sleep 0.1; done
grep -q 'halden-peer serving' "$dir/peer.err" || fail "halden-peer did not start"
base=http://127.0.0.1:$port

got=$(curl -s --max-time 30 "$base/content/$id" | md5sum | cut -d' ' -f1)
[ "$got" = "$sum" ] || fail "the copy's MD5 is $got, want $sum"
got=$(curl -s --max-time 30 -r 2000000-2000015 "$base/content/$id" | od -An -tx1)
[ "$got" = "$(tail -c +2000001 "$dir/store/$id" | head -c 16 | od -An -tx1)" ] || fail "range: $got"
ok "a verified copy, whole (MD5 $sum) and in a range"

code=$(curl -s -o /dev/null -D "$dir/h.txt" -w '%{http_code}' "$base/content/$sum-9999")
[ "$code" = 404 ] && tr -d '\r' < "$dir/h.txt" | grep -qi '^Halden-Progress: 1000$' || fail "a copy being fetched: $code $(cat "$dir/h.txt")"
for path in "/content/$sum-9999.part" "/content/..%5C$id" "/content/$id/"; do
  code=$(curl -s -o /dev/null -w '%{http_code}' "$base$path")
  [ "$code" = 404 ] || fail "$path answered $code"
done
code=$(curl -s -o /dev/null -w '%{http_code}' -X POST "$base/content/$id")
[ "$code" = 405 ] || fail "POST answered $code"
ok "a working file, names that are not identities and other methods are not served"

peers=$(curl -s "$base/peers")
[[ $peers == '{"self":'*'"peers":['* ]] || fail "/peers: $peers"
ok "the table of peers to a loopback caller: $peers"
kill "$pid" 2> /dev/null
"$wine" taskkill /f /im "$name" > /dev/null 2>&1
wait "$pid" 2> /dev/null
pid=

# The program's own install: the least account, manual start, its arguments, a restricted SID.
w "$dir/$name" install --store "$store" --port $port --hosts 10.0.0.2 || fail "install: $(text)"
said=$(text | tail -1 | cut -d' ' -f3-)
check() {  # check NAME VALUE
  local got
  got=$(regValue "$svcKey" "$1")
  [ "$got" = "$2" ] || fail "service $1: got [$got], want [$2]"
}
check ObjectName "REG_SZ NT AUTHORITY\\LocalService"
check Start "REG_DWORD 0x3"
# The SID type as the install reports it: wine's service manager has none (the level is refused),
# Windows keeps a restricted one.
case "$said" in
  *"write-restricted token") check ServiceSidType "REG_DWORD 0x3" ;;
  *"no service SID on this system") check ServiceSidType "" ;;
  *) fail "install says: $said" ;;
esac
got=$(regValue "$svcKey" ImagePath | sed 's/^REG_EXPAND_SZ /REG_SZ /')
want="REG_SZ \"Z:${dir//\//\\}\\$name\" --store $store --port $port --hosts 10.0.0.2"
[ "$got" = "$want" ] || fail "ImagePath: got [$got], want [$want]"
ok "install: $said"
w "$dir/$name" install --store "$store" || fail "install again: $(text)"
got=$(regValue "$svcKey" ImagePath | sed 's/^REG_EXPAND_SZ /REG_SZ /')
[ "$got" = "REG_SZ \"Z:${dir//\//\\}\\$name\" --store $store" ] || fail "ImagePath after the second install: $got"
ok "install again updates the service's arguments"
w "$dir/$name" uninstall || fail "uninstall: $(text)"
w reg query "$svcKey" && fail "the service is still registered"
w "$dir/$name" uninstall || fail "uninstall of nothing: $(text)"
ok "uninstall removes the service; a second one finds nothing to do"
echo "$passed passed, 0 failed"
