#!/bin/bash
# Hostile devices and local users in a classroom of network namespaces: honest PCs running the
# agent with [peers] share = on, the stand-in origin on the LAN behind a 20 Mbit/s link, and a
# pupil's device (hostilePeer) that plays a PC of the room and lies, one way per row. Each row
# asserts that every honest PC holds the checked material within one PC's time alone plus the
# room's bound (the wait for a fetcher to start, the material at the floor rate, one window of the
# minimum rate and a margin), and that the origin sent at most what the row allows.
# Every wait has a deadline; everything runs in namespaces this script makes, and goes with it.
#   peer_hostile.sh BIN_DIR HOSTILE_PEER
set -uo pipefail
bin=$(realpath "$1")
hostile=$(realpath "$2")
PCS=3
MIB=4
size=$((MIB * 1024 * 1024))
if [ "$(id -u)" != 0 ] || ! ip netns list > /dev/null 2>&1; then
  echo "SKIP: network namespaces need root"
  exit 77
fi
tag=peerhost-$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')
lan=$tag-lan
wanns=$tag-wan
evil=$tag-evil
dir=$(mktemp -d)
chmod 755 "$dir"
materials=$dir/materials
declare -A pids=()
made=()
fails=0
origin=10.79.0.1
# The room's bound: 30 s for a fetcher to start, the material at 1 MiB/s, the 15 s window of the
# minimum rate, and 15 s for the agents' own steps on a busy machine.
bound_ms=$(((30 + MIB + 15 + 15) * 1000))

cleanup() {
  for n in "${!pids[@]}"; do kill "${pids[$n]}" 2> /dev/null; done
  wait 2> /dev/null
  if [ $fails -gt 0 ]; then
    for f in "$dir"/pc*/agent.log; do
      echo "--- $f (last lines)"
      grep -v "get url\|rcsKey\|rcsName" "$f" | tail -20
    done
  fi
  for ns in "${made[@]}"; do ip netns del "$ns" 2> /dev/null; done
  [ -n "${KEEP:-}" ] && echo "kept $dir" || rm -rf "$dir"
}
trap cleanup EXIT
net=10.79.0
source "$(dirname "$0")/room.sh"

# The device's addresses: .100 plays a fetcher, .101-.104 slow readers, .105 forges, .106-.108 lie.
bad() { echo "10.79.0.$((100 + $1))"; }

make_lan

ip netns add "$evil" && made+=("$evil")
ip -n "$lan" link add e0 type veth peer name eth0 netns "$evil"
ip -n "$lan" link set e0 master br0 up
ip -n "$evil" link set lo up
for i in $(seq 0 8); do ip -n "$evil" addr add "$(bad $i)/24" dev eth0; done
ip -n "$evil" link set eth0 up
ip -n "$evil" route add default via $origin dev eth0

# The device, in one role: evil NAME ARGS... (replaces the role's process of the same name).
evil_run() {
  local name=$1
  shift
  [ -n "${pids[$name]:-}" ] && kill "${pids[$name]}" 2> /dev/null && wait "${pids[$name]}" 2> /dev/null
  ip netns exec "$evil" "$hostile" "$@" > "$dir/$name.log" 2>&1 &
  pids[$name]=$!
}
evil_stop() {
  [ -n "${pids[$1]:-}" ] || return 0
  kill "${pids[$1]}" 2> /dev/null
  wait "${pids[$1]}" 2> /dev/null
  unset "pids[$1]"
}
# The peers pc N's halden-peer lists (it asks itself, with a nonce it makes up: its secret is the
# agent's, so the list is read without its proof).
listed() {
  ip netns exec "$(ns $1)" curl -s --max-time 2 -H "Halden-Nonce: 0123456789abcdef0123" http://127.0.0.1:25507/peers |
    grep -o '"addr":"[^"]*"' | cut -d'"' -f4
}
lists() { listed $1 | grep -qx "$2"; }
all_list() {  # all_list ADDR...: every honest PC lists these addresses (but its own)
  local n a
  for n in $pcs; do for a in "$@"; do [ "$a" = "$(addr $n)" ] || lists $n "$a" || return 1; done; done
}
score() { printf '%s|%s' "$1" "$2" | sha256sum | cut -c1-16; }
# material CHAPTER NAME [FIRST]: a new material of random bytes, its MD5 in $sum; with FIRST, one
# whose content id ranks that address above every other PC and role of the device.
material() {
  local c=$1 name=$2 first=${3:-} a top
  mkdir -p "$materials/$c"
  while :; do
    head -c $size /dev/urandom > "$materials/$c/$name"
    sum=$(md5sum < "$materials/$c/$name" | cut -d' ' -f1)
    [ -z "$first" ] && return 0
    top=$(for a in $(for n in $(seq 1 5); do addr $n; done) $(for i in $(seq 0 8); do bad $i; done); do
      echo "$(score "$sum-$size" "$a") $a"
    done | sort -r | head -1 | cut -d' ' -f2)
    [ "$top" = "$first" ] && return 0
  done
}
# row WHAT CHAPTER WAN_GOAL PC...: the class starts on the PCs; each must hold the checked material
# within one PC's time alone plus the bound, and the origin send at most WAN_GOAL times the material.
row() {
  local what=$1 c=$2 goal=$3 t0 took got
  shift 3
  t0=$(now_ms)
  start_class "$c" "$@"
  until_ok $(((alone + bound_ms) / 1000 + 5)) all_named "$c" m.bin "$@"
  took=$(($(now_ms) - t0))
  got=$(wan_bytes "$c" m.bin)
  echo "$what: $took ms (bound $((alone + bound_ms)) ms), $got WAN bytes for $size"
  check "$what: every pc holds the checked material" all_hold "$c" m.bin "$sum" "$@"
  check "$what: within one pc's time alone plus the bound" test $took -le $((alone + bound_ms))
  check "$what: WAN at most ${goal}x the material" within "$got" $size "$goal"
}
restart_room() {
  local n
  for n in $pcs; do stop $n; done
  for n in $pcs; do start $n; done
}

pcs=$(seq 1 $PCS)
for n in $pcs; do mkpc $n; done
for n in $pcs; do start $n; done
check "the room finds itself" until_ok 60 all_list $(for n in $pcs; do addr $n; done)

# One PC alone, share off: the time the rows are measured against.
off=$((PCS + 1))
mkpc $off
settings $off off
start $off
check "the lone pc's agent answers" until_ok 60 agent_up $off
material ch0 m.bin
t0=$(now_ms)
start_class ch0 $off
check "one pc alone gets the material" until_ok 60 all_named ch0 m.bin $off
alone=$(($(now_ms) - t0))
echo "one pc alone: $alone ms"
stop $off

# The device as the fetcher the room agrees on: a progress that grows past the length, then one
# that is always busy.
evil_run fetcher serve "$(bad 0)" 25507 grow 10.79.0.255
check "the device is listed as a peer" until_ok 30 all_list "$(bad 0)"
material ch1 m.bin "$(bad 0)"
row "a progress past the length" ch1 1.1 $pcs
evil_run fetcher serve "$(bad 0)" 25507 busy 10.79.0.255
material ch2 m.bin "$(bad 0)"
row "503 to everything" ch2 1.1 $pcs
# A 200 that then trickles two bytes a second.
evil_run fetcher serve "$(bad 0)" 25507 trickle 10.79.0.255
material ch3 m.bin "$(bad 0)"
row "a trickle" ch3 1.1 $pcs
evil_stop fetcher

# Four addresses of the device read an honest holder's copy as slowly as they can: they hold no
# place beyond the floor rate's time, and the room still takes its copy.
material ch4 m.bin
copy=$(pcdir 1)/temp/resource/peerstore/$sum-$size
cp "$materials/ch4/m.bin" "$copy"
chmod 644 "$copy"
for i in 1 2 3 4; do
  ip netns exec "$evil" curl -s -o /dev/null --max-time 120 --limit-rate 1k --interface "$(bad $i)" \
    "http://$(addr 1):25507/content/$sum-$size" &
  pids[reader$i]=$!
done
check "the slow readers hold places" until_ok 10 bash -c \
  "[ \$(ip netns exec $(ns 1) curl -s -o /dev/null -w '%{http_code}' --max-time 2 http://127.0.0.1:25507/content/$sum-$size) = 503 ]"
row "four addresses reading slowly" ch4 1.1 2 3
for i in 1 2 3 4; do stop reader$i; done

# Made-up senders: one datagram in pc 2's name with port 9, twelve made-up PCs announcing every
# second, and 1,100 made-up senders every second; pc 1 meanwhile sends a bounded number of
# datagrams, and a PC that joins the room during the flood is served as the others.
evil_run spoofport spoof "$(addr 2)" "$(addr 1)" 25507 1 1000 9
evil_run madeup spoof 10.79.0.200 "$(addr 1)" 25507 12 1000 25507
udp_out() { ip netns exec "$(ns 1)" awk '/^Udp:/ { n++; if (n == 2) print $5 }' /proc/net/snmp; }
before=$(udp_out)
sleep_s=10
end=$((SECONDS + sleep_s))
until_ok $((sleep_s + 1)) test $SECONDS -ge $end
sent=$(($(udp_out) - before))
check "pc 1 sent few datagrams while made-up peers spoke ($sent in $sleep_s s)" test $sent -lt 500
check "the made-up peers are not listed" bash -c "! ip netns exec $(ns 1) curl -s --max-time 2 -H 'Halden-Nonce: 0123456789abcdef0123' http://127.0.0.1:25507/peers | grep -q '10.79.0.2[01]'"
material ch5 m.bin
row "a spoofed port and twelve made-up peers" ch5 1.1 $pcs
evil_stop spoofport
evil_stop madeup
for n in $pcs; do evil_run flood$n spoof 10.79.8.0 "$(addr $n)" 25507 1100 1000 25507; done
mkpc 5
start 5
check "the newcomer's agent answers" until_ok 60 agent_up 5
material ch6 m.bin
row "1,100 made-up senders and a newcomer" ch6 2.1 $pcs 5
for n in $pcs; do evil_stop flood$n; done
stop 5

# A public address among the hosts: halden-peer keeps running without it, and the room shares.
for n in $pcs; do settings $n on "8.8.8.8, $(addr 1)"; done
for n in $pcs; do stop $n; done
mark=$(wc -l < "$(pcdir 1)/agent.log")
for n in $pcs; do start $n; done
check "the room finds itself with a public host set" until_ok 60 all_list $(for n in $pcs; do addr $n; done)
check "halden-peer took its command line" bash -c "! tail -n +$mark $(pcdir 1)/agent.log | grep -q 'halden-peer ended: exit code 2'"
check "the public host was left out" bash -c "tail -n +$mark $(pcdir 1)/agent.log | grep -q 'host \"8.8.8.8\" left out'"
material ch7 m.bin
row "a public host" ch7 1.1 $pcs
for n in $pcs; do settings $n on; done

# A local user without rights holds the LAN program's port on pc 3 before its agent starts.
stop 3
ip netns exec "$(ns 3)" setpriv --reuid=65534 --regid=65534 --clear-groups "$hostile" serve 127.0.0.1 25507 peers > "$dir/squatter.log" 2>&1 &
pids[squatter]=$!
until_ok 5 bash -c "ip netns exec $(ns 3) curl -s --max-time 1 -o /dev/null http://127.0.0.1:25507/peers"
start 3
check "pc 3's agent answers" until_ok 60 agent_up 3
material ch8 m.bin
row "a squatter on pc 3's port" ch8 2.1 $pcs
check "pc 3 says its port is not its halden-peer's" grep -q "is not this PC's halden-peer" "$(pcdir 3)/agent.log"
stop squatter
restart_room
check "the room finds itself again" until_ok 60 all_list $(for n in $pcs; do addr $n; done)

# A forged Content-Range, and wrong bytes from three addresses.
evil_run forged serve "$(bad 5)" 25507 forged 10.79.0.255
for i in 6 7 8; do evil_run wrong$i serve "$(bad $i)" 25507 wrong 10.79.0.255; done
check "the liars are listed" until_ok 30 all_list "$(bad 5)" "$(bad 6)" "$(bad 7)" "$(bad 8)"
material ch11 m.bin
row "a forged header and wrong bytes from three addresses" ch11 1.1 $pcs
logs=$(for n in $pcs; do printf '%s ' "$(pcdir $n)/agent.log"; done)
check "no forged line in the logs" bash -c "! grep -h '^2026/01/01 00:00:00 forged' $logs"

# Tags of 32 hex digits that are not MD5s: two materials of one origin; the second costs each PC one
# download, not two. Last: the PCs then share nothing of this origin for an hour.
material ch9 m.bin
printf '"%s"\n' "$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')" > "$materials/ch9/m.bin.etag"
row "an ETag that is no MD5" ch9 $((2 * PCS)).1 $pcs
material ch10 m.bin
printf '"%s"\n' "$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')" > "$materials/ch10/m.bin.etag"
row "its next material" ch10 $PCS.1 $pcs

echo "$fails failed"
[ $fails = 0 ]
