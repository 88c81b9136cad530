#!/usr/bin/env bash
# halden-peer.exe under wine as one PC of a classroom made of network namespaces, beside Linux
# halden-peers: they find each other by the group and the broadcast and fetch a verified copy from
# each other; then, with multicast and broadcast kept off the bridge, two Linux PCs that name only
# the Windows PC as their host find each other through its introductions. The Windows program runs
# with a copy of the prefix, so its wineserver, which owns its sockets, lives in its namespace.
# usage: wine_peer_lan.sh HALDEN_PEER_EXE LINUX_HALDEN_PEER
set -uo pipefail
exe=$(realpath "$1") peer=$(realpath "$2")
if [ "$(id -u)" != 0 ] || ! ip netns list > /dev/null 2>&1; then
  echo "SKIP: network namespaces need root"
  exit 77
fi
prefix=${WINEPREFIX:-${HALDEN_WINEPREFIX:-$HOME/.cache/halden-wine}}
wine=${HALDEN_WINE:-/usr/lib/wine/wine64}
tag=peerd-$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')
lan=$tag-lan
dir=$(mktemp -d)
chmod 755 "$dir"
mkdir -m 755 "$dir/store"
cp -a "$prefix" "$dir/prefix"
made=()
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2> /dev/null; done
  WINEPREFIX=$dir/prefix /usr/lib/wine/wineserver -k 2> /dev/null
  wait 2> /dev/null
  for ns in "${made[@]}"; do ip netns del "$ns" 2> /dev/null; done
  rm -rf "$dir"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; for f in "$dir"/*.log; do echo "== $f"; cat "$f"; done; exit 1; }
until_ok() {
  local end=$((SECONDS + $1))
  shift
  while ! "$@"; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.1
  done
}
ns() { echo "$tag-pc$1"; }
addr() { echo "10.77.0.$((10 + $1))"; }
peers_of() { ip netns exec "$(ns $1)" curl -s --max-time 2 http://127.0.0.1:25507/peers; }
lists() {  # lists N M: pc N has pc M among its peers
  [[ $(peers_of $1) == *'"addr":"'$(addr $2)'"'* ]]
}
both() { lists $1 $2 && lists $2 $1; }

ip netns add "$lan" && made+=("$lan")
ip -n "$lan" link add br0 type bridge
ip -n "$lan" link set br0 up
for n in 1 2 3; do
  ip netns add "$(ns $n)" && made+=("$(ns $n)")
  ip -n "$lan" link add p$n type veth peer name eth0 netns "$(ns $n)"
  ip -n "$lan" link set p$n master br0 up
  ip -n "$(ns $n)" link set lo up
  ip -n "$(ns $n)" addr add "$(addr $n)/24" dev eth0
  ip -n "$(ns $n)" link set eth0 up
  ip -n "$(ns $n)" route add default via 10.77.0.1 dev eth0 onlink
done
head -c 1500000 /dev/urandom > "$dir/m"
sum=$(md5sum < "$dir/m" | cut -d' ' -f1)
id=$sum-1500000
mv "$dir/m" "$dir/store/$id"
chmod 644 "$dir/store/$id"
fast=(--announce-ms 300 --forget-ms 3000)

# pc 2 is the Windows PC.
ip netns exec "$(ns 2)" env WINEPREFIX="$dir/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
  "$wine" "$exe" --store "Z:${dir//\//\\}\\store" "${fast[@]}" > /dev/null 2> "$dir/pc2.log" &
pids+=($!)
ip netns exec "$(ns 1)" "$peer" --store "$dir/store" --user nobody "${fast[@]}" 2> "$dir/pc1.log" &
pids+=($!)
until_ok 60 both 1 2 || fail "the Linux and the Windows PC did not find each other: $(peers_of 1) / $(peers_of 2)"
[[ $(peers_of 2) == '{"self":"'$(addr 2)'",'* ]] || fail "the Windows PC's own address: $(peers_of 2)"
echo "ok: the Linux and the Windows PC find each other"
got=$(ip netns exec "$(ns 1)" curl -s --max-time 20 "http://$(addr 2):25507/content/$id" | md5sum | cut -d' ' -f1)
[ "$got" = "$sum" ] || fail "from the Windows PC: MD5 $got, want $sum"
got=$(ip netns exec "$(ns 2)" curl -s --max-time 20 "http://$(addr 1):25507/content/$id" | md5sum | cut -d' ' -f1)
[ "$got" = "$sum" ] || fail "from the Linux PC: MD5 $got, want $sum"
echo "ok: each fetches the verified copy from the other"

kill "${pids[1]}"
wait "${pids[1]}" 2> /dev/null
for n in 1 2 3; do ip -n "$lan" link set p$n type bridge_slave mcast_flood off bcast_flood off; done
for n in 1 2 3; do
  mac=$(ip -n "$(ns $n)" -o link show eth0 | grep -o 'link/ether [0-9a-f:]*' | cut -d' ' -f2)
  for m in 1 2 3; do [ $m != $n ] && ip -n "$(ns $m)" neigh replace "$(addr $n)" lladdr "$mac" dev eth0 nud permanent; done
done
for n in 1 3; do
  ip netns exec "$(ns $n)" "$peer" --store "$dir/store" --user nobody "${fast[@]}" --hosts "$(addr 2)" 2> "$dir/pc$n-hosts.log" &
  pids+=($!)
done
until_ok 60 both 1 3 || fail "the PCs naming the Windows host did not find each other: $(peers_of 1) / $(peers_of 3)"
echo "ok: without multicast and broadcast, the Windows host introduces the others"
echo "all checks passed"
