#!/bin/bash
# halden-peer between classroom PCs made of network namespaces on one bridge, each with a default
# route as on a real LAN: discovery by the group and the subnet's broadcast, a copy fetched whole
# and in a range from another PC, a datagram that names another port not taken, a vanished PC
# forgotten in time, a sender outside the private ranges not heard, a public host left out,
# discovery through a host with multicast and broadcast kept off the bridge, and the refusal to run
# as root. Short announce and forget times; every wait has a deadline.
# usage: peer_lan.sh HALDEN_PEER
set -uo pipefail
peer=$(realpath "$1")
if [ "$(id -u)" != 0 ] || ! ip netns list > /dev/null 2>&1; then
  echo "SKIP: network namespaces need root"
  exit 77
fi
tag=peerd-$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')
lan=$tag-lan
dir=$(mktemp -d)
chmod 755 "$dir"
store=$dir/store
mkdir -m 755 "$store"
declare -A pids=()
made=()
fails=0

cleanup() {
  for n in "${!pids[@]}"; do kill "${pids[$n]}" 2> /dev/null; done
  wait 2> /dev/null
  for ns in "${made[@]}"; do ip netns del "$ns" 2> /dev/null; done
  rm -rf "$dir"
}
trap cleanup EXIT

check() {  # check WHAT COMMAND...: a failed check is counted, the run goes on
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; fails=$((fails + 1)); fi
}
# until DEADLINE_S COMMAND...: true as soon as the command succeeds, false at the deadline.
until_ok() {
  local end=$((SECONDS + $1))
  shift
  while ! "$@"; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.05
  done
}

ip netns add "$lan" && made+=("$lan")
ip -n "$lan" link add br0 type bridge
ip -n "$lan" link set br0 up
# pc N: 10.77.0.(10+N)/24 on the bridge, gateway .1 (absent: the WAN plays no part here).
mkpc() {
  local n=$1 addr=${2:-10.77.0.$((10 + $1))/24} ns=$tag-pc$1
  ip netns add "$ns" && made+=("$ns")
  ip -n "$lan" link add p$n type veth peer name eth0 netns "$ns"
  ip -n "$lan" link set p$n master br0 up
  ip -n "$ns" link set lo up
  ip -n "$ns" addr add "$addr" dev eth0
  ip -n "$ns" link set eth0 up
  case $addr in 10.77.*) ip -n "$ns" route add default via 10.77.0.1 dev eth0 onlink ;; esac
}
ns() { echo "$tag-pc$1"; }
addr() { echo "10.77.0.$((10 + $1))"; }
start() {  # start N ARGS...: halden-peer in pc N as nobody
  local n=$1
  shift
  ip netns exec "$(ns $n)" "$peer" --store "$store" --user nobody "$@" 2> "$dir/pc$n.log" &
  pids[$n]=$!
}
stop() {
  kill "${pids[$1]}" 2> /dev/null
  wait "${pids[$1]}" 2> /dev/null
  unset "pids[$1]"
}
peers_of() { ip netns exec "$(ns $1)" curl -s --max-time 2 http://127.0.0.1:25507/peers; }
knows() {  # knows N M...: pc N lists exactly these pcs
  local want got
  want=$(for m in "${@:2}"; do addr $m; done | sort | paste -sd' ')
  got=$(peers_of $1) || return 1
  [[ $got == *'"peers":['* ]] || return 1
  got=$(grep -o '"addr":"[^"]*"' <<< "$got" | cut -d'"' -f4 | sort | paste -sd' ')
  [ "$got" = "$want" ]
}
self_is() { [[ $(peers_of $1) == '{"self":"'$(addr $1)'",'* ]]; }
udp_in() { ip netns exec "$(ns $1)" awk '/^Udp:/ { n++; if (n == 2) print $2 }' /proc/net/snmp; }

# A verified copy in the store: the agent names it by its MD5 and length.
head -c 3000000 /dev/urandom > "$dir/material"
sum=$(md5sum < "$dir/material" | cut -d' ' -f1)
id=$sum-3000000
cp "$dir/material" "$store/$id"
chmod 644 "$store/$id"

fast=(--announce-ms 200 --forget-ms 1500)
for n in 1 2 3; do mkpc $n; done
for n in 1 2 3; do start $n "${fast[@]}"; done

# The superuser's rights are left at once; and without an account to become, it does not run.
check "runs as nobody" until_ok 5 grep -q "^Uid:.*65534" /proc/${pids[1]}/status
ip netns exec "$(ns 1)" "$peer" --store "$store" --port 25599 > /dev/null 2> "$dir/root.log"
rc=$?
check "refuses to run as root without --user (exit $rc)" test $rc = 1
check "says why" grep -q "does not run as root" "$dir/root.log"

check "pcs find each other by the group and the broadcast" \
  until_ok 10 bash -c "$(declare -f knows peers_of ns addr); tag=$tag; knows 1 2 3 && knows 2 1 3 && knows 3 1 2"
check "each knows its own address" self_is 2

# Datagrams in pc 2's name that give another port, for 2 s: pc 1 keeps pc 2 on the room's port.
ip netns exec "$(ns 2)" bash -c "end=\$((SECONDS + 2)); while [ \$SECONDS -lt \$end ]; do
  echo -n '{\"halden-peer\":1,\"port\":9}' > /dev/udp/$(addr 1)/25507; sleep 0.02; done" &
spoofer=$!
seen9=0
while kill -0 $spoofer 2> /dev/null; do
  [[ $(peers_of 1) == *'"port":9'* ]] && seen9=1
  sleep 0.05
done
wait $spoofer
check "a datagram's port is not taken" test $seen9 = 0
check "and the peer stays on the room's port" bash -c "[[ \$($(declare -f peers_of ns); tag=$tag; peers_of 1) == *'{\"addr\":\"$(addr 2)\",\"port\":25507}'* ]]"
check "the agent is told the room is known" bash -c "[[ \$($(declare -f peers_of ns); tag=$tag; peers_of 1) == *'\"settled\":true'* ]]"

got=$(ip netns exec "$(ns 1)" curl -s --max-time 10 "http://$(addr 2):25507/content/$id" | md5sum | cut -d' ' -f1)
check "a copy fetched from another pc has its MD5" test "$got" = "$sum"
got=$(ip netns exec "$(ns 1)" curl -s --max-time 10 -r 1000000-1000099 "http://$(addr 3):25507/content/$id" | od -An -tx1)
check "a range of it" test "$got" = "$(tail -c +1000001 "$dir/material" | head -c 100 | od -An -tx1)"
code=$(ip netns exec "$(ns 1)" curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://$(addr 2):25507/peers")
check "the table of peers is not for the LAN ($code)" test "$code" = 403
code=$(ip netns exec "$(ns 1)" curl -s -o /dev/null -w '%{http_code}' --max-time 5 -X POST "http://$(addr 2):25507/content/$id")
check "nothing but GET and HEAD ($code)" test "$code" = 405

# A PC that leaves is forgotten within the forget time and an announce period or two.
stop 3
t0=$(date +%s%N)
check "a vanished pc is forgotten" until_ok 6 bash -c "$(declare -f knows peers_of ns addr); tag=$tag; knows 1 2 && knows 2 1"
echo "forgotten after $((($(date +%s%N) - t0) / 1000000)) ms (forget time 1500 ms)"
stop 1
stop 2

# A sender outside the private ranges is not heard, though its datagrams reach the PC.
mkpc 4
mkpc 9 100.64.0.9/32
ip -n "$(ns 9)" route add 10.77.0.0/24 dev eth0
ip -n "$(ns 4)" route add 100.64.0.9/32 dev eth0
ip netns exec "$(ns 4)" sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.eth0.rp_filter=0
start 4
until_ok 5 test -n "$(peers_of 4)"
before=$(udp_in 4)
ip netns exec "$(ns 9)" "$peer" --store "$store" --user nobody --hosts "$(addr 4)" --announce-ms 50 2> "$dir/pc9.log" &
pids[9]=$!
check "the outsider's datagrams arrive" until_ok 10 bash -c "[ \$(ip netns exec $(ns 4) awk '/^Udp:/ { n++; if (n == 2) print \$2 }' /proc/net/snmp) -ge $((before + 10)) ]"
check "and it is not heard" knows 4
stop 9

# A host outside the private ranges is left out, not the whole command line.
ip netns exec "$(ns 4)" "$peer" --store "$store" --user nobody --port 25598 --hosts "8.8.8.8,$(addr 5)" 2> "$dir/pc4-public.log" &
pids[8]=$!
check "a public host is left out and said so" until_ok 5 grep -qs "host 8.8.8.8 left out" "$dir/pc4-public.log"
check "and the program runs on" until_ok 5 grep -qs "serving" "$dir/pc4-public.log"
check "still running" kill -0 "${pids[8]}"
stop 8
stop 4

# No multicast and no broadcast on the bridge, neighbours known statically: the host introduces.
for n in 5 6 7; do mkpc $n; done
for n in 5 6 7; do ip -n "$lan" link set p$n type bridge_slave mcast_flood off bcast_flood off; done
for n in 5 6 7; do
  mac=$(ip -n "$(ns $n)" -o link show eth0 | grep -o 'link/ether [0-9a-f:]*' | cut -d' ' -f2)
  for m in 5 6 7; do [ $m != $n ] && ip -n "$(ns $m)" neigh replace "$(addr $n)" lladdr "$mac" dev eth0 nud permanent; done
done
check "flooding is off on the bridge" bash -c "bridge -n $lan -d link show dev p6 | grep -q 'mcast_flood off' && bridge -n $lan -d link show dev p6 | grep -q 'bcast_flood off'"
for n in 5 6 7; do start $n "${fast[@]}" --hosts "$(addr 5)"; done
check "pcs that name one host find each other through it" \
  until_ok 10 bash -c "$(declare -f knows peers_of ns addr); tag=$tag; knows 5 6 7 && knows 6 5 7 && knows 7 5 6"

if [ $fails -gt 0 ]; then
  for f in "$dir"/*.log; do echo "== $f"; cat "$f"; done
  exit 1
fi
echo "all checks passed"
