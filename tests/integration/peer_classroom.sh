#!/bin/bash
# A classroom made of network namespaces: student PCs on one bridge, each running the agent in
# `debug` with [peers] share = on (the agent starts halden-peer itself, as nobody), and the
# stand-in origin on the same LAN behind a link shaped to 20 Mbit/s, the PCs' default gateway.
# Covered: sharing (one WAN fetch per material, three hostile devices in the room), a PC whose
# verified copy was altered, a fetcher that vanishes half-way, a material whose ETag is not an MD5
# (never shared), hosts without multicast or broadcast on the bridge, and share = off opening no
# socket beyond the loopback.
# Every wait has a deadline.
#   peer_classroom.sh BIN_DIR            the test (PCS=6, MIB=8 unless set)
#   peer_classroom.sh BIN_DIR --bench    the figures, as ratios against their goals
set -uo pipefail
bin=$(realpath "$1")
mode=${2:-test}
PCS=${PCS:-6}
MIB=${MIB:-8}
size=$((MIB * 1024 * 1024))
if [ "$(id -u)" != 0 ] || ! ip netns list > /dev/null 2>&1; then
  echo "SKIP: network namespaces need root"
  exit 77
fi
tag=peerclient-$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')
lan=$tag-lan
wanns=$tag-wan
dir=$(mktemp -d)
# The figures: each PC's folders in memory. A classroom's PCs each write to a disk of their own;
# here the 40 would share this machine's one, and their 8 GB of copies a row would queue on it.
ram=0
if [ "$mode" = --bench ] && mount -t tmpfs -o size=14g,mode=755 "$tag" "$dir"; then ram=1; fi
chmod 755 "$dir"
materials=$dir/materials
declare -A pids=()
made=()
fails=0
origin=10.78.0.1

# The neighbour (ARP) table is one for the whole machine, shared by every namespace, and each PC
# holds an entry for each other PC: a room of 40 outgrows the default limit of 1024 entries, and the
# kernel then drops the datagrams of the PCs that come last ("neighbor table overflow"). A real PC
# has a table of its own; the room raises the machine's limits for its run and puts them back.
neigh=/proc/sys/net/ipv4/neigh/default
neigh_was=()
need=$(((PCS + 4) * (PCS + 4) * 2))
if [ "$(cat $neigh/gc_thresh3)" -lt $need ]; then
  neigh_was=("$(cat $neigh/gc_thresh2)" "$(cat $neigh/gc_thresh3)")
  echo $need > $neigh/gc_thresh3
  echo $need > $neigh/gc_thresh2
fi
cleanup() {
  for n in "${!pids[@]}"; do kill "${pids[$n]}" 2> /dev/null; done
  wait 2> /dev/null
  for ns in "${made[@]}"; do ip netns del "$ns" 2> /dev/null; done
  if [ ${#neigh_was[@]} = 2 ]; then
    echo "${neigh_was[0]}" > $neigh/gc_thresh2
    echo "${neigh_was[1]}" > $neigh/gc_thresh3
  fi
  if [ $fails -gt 0 ]; then
    for f in "$dir"/pc1/agent.log "$dir"/pc2/agent.log "$dir/pc$((PCS + 1))/agent.log"; do
      echo "--- $f (last lines)"
      grep -v "get url\|rcsKey\|rcsName" "$f" | tail -25
    done
  fi
  if [ $ram = 1 ]; then
    umount -l "$dir" && rmdir "$dir"
  else
    rm -rf "$dir"
  fi
}
trap cleanup EXIT
net=10.78.0
source "$(dirname "$0")/room.sh"

make_lan

known() {  # the number of peers pc N's halden-peer lists
  ip netns exec "$(ns $1)" curl -s --max-time 2 -H "Halden-Nonce: 0123456789abcdef0123" http://127.0.0.1:25507/peers | grep -o '"addr"' | wc -l
}
all_know() {
  local n
  for n in $(seq 1 $PCS); do [ "$(known $n)" -ge $((PCS - 1)) ] || return 1; done
}
# come_to_hold DEADLINE_S CHAPTER NAME SUM PC...: waits until every PC's key folder has the material
# under its name, notes the time in $seen, and then checks each copy's MD5. The agent names a
# material only once it has checked it, so the wait looks at names alone: hashing every copy again
# at each look took a processor from the room being measured, and its last pass over 40 copies
# added seconds of its own to the time.
seen=0
come_to_hold() {
  until_ok "$1" all_named "$2" "$3" "${@:5}" || return 1
  seen=$(now_ms)
  all_hold "$2" "$3" "$4" "${@:5}"
}
material() {  # material CHAPTER NAME BYTES: a new material of random bytes; prints its MD5
  mkdir -p "$materials/$1"
  head -c "$3" /dev/urandom > "$materials/$1/$2"
  md5sum < "$materials/$1/$2" | cut -d' ' -f1
}
# The fetcher the room agrees on for a content id among these PCs: the highest score.
fetcher_of() {
  local id=$1 best="" bestn=0 n s
  for n in "${@:2}"; do
    s=$(printf '%s|%s' "$id" "$(addr $n)" | sha256sum | cut -c1-16)
    if [[ -z $best || $s > $best ]]; then best=$s bestn=$n; fi
  done
  echo $bestn
}
drop() {  # drop CHAPTER SUM: every PC's copies of a material go, so a room of 40 does not fill the disk
  local n
  for n in $(seq 1 $((PCS + 1))); do rm -rf "$(pcdir $n)/temp/resource/$1-co" "$(pcdir $n)"/temp/resource/peerstore/"$2"-*; done
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
figure() {  # figure NAME VALUE BASE GOAL UNIT
  local r
  r=$(ratio "$2" "$3")
  if within "$2" "$3" "$4"; then echo "$1: ${r}x (goal <= $4x) ok"; else echo "$1: ${r}x (goal <= $4x) MISSED"; fi
}
pcs=$(seq 1 $PCS)
deadline=$((30 + MIB * PCS / 4))

for n in $pcs; do mkpc $n; done
for n in $pcs; do start $n; done
check "the agents' halden-peers find each other" until_ok $((60 + 2 * PCS)) all_know
echo "peers known by each pc:" $(for n in $pcs; do known $n; done)
lan_as_nobody() {  # each agent's halden-peer runs as nobody
  local n u
  for n in $pcs; do
    u=$(ps -o user= -p "$(pgrep -P "${pids[$n]}" -x halden-peer | head -1)" 2> /dev/null)
    [ "$u" = nobody ] || return 1
  done
}
check "each agent's halden-peer runs as nobody" until_ok 10 lan_as_nobody
check "nobody cannot read the settings" bash -c "! su nobody -s /bin/sh -c 'cat $(pcdir 1)/setting.ini' > /dev/null 2>&1"
# Without a room there is nothing more to see.
[ $fails = 0 ] || exit 1

# Today's download on one PC, with share = off: the time the room is measured against. This PC
# stays for the check of share = off at the end.
off=$((PCS + 1))
mkpc $off
settings $off off
start $off
check "share off: the agent answers" until_ok 20 bash -c "ip netns exec $(ns $off) curl -s -o /dev/null --max-time 2 http://127.0.0.1:10101/status"
sum0=$(material ch0 alone.bin $size)
t0=$(now_ms)
start_class ch0 $off
check "one pc alone (share off) gets the material" come_to_hold $deadline ch0 alone.bin "$sum0" $off
alone=$((seen - t0))
echo "one pc alone: $alone ms"

# Sharing: every PC at once, with three hostile devices in the room when the hostile peer is
# built beside the agent: one plays a fetcher whose progress runs past the length, one trickles its
# answers, one sends wrong bytes. They cost the room bounded time, never the material.
evil=$tag-evil
hostile=()
if [ -x "$bin/hostilePeer" ]; then
  ip netns add "$evil" && made+=("$evil")
  ip -n "$lan" link add e0 type veth peer name eth0 netns "$evil"
  ip -n "$lan" link set e0 master br0 up
  ip -n "$evil" link set lo up
  ip -n "$evil" link set eth0 up
  for m in grow trickle wrong; do
    a=10.78.0.$((200 + ${#hostile[@]}))
    ip -n "$evil" addr add "$a/24" dev eth0
    ip netns exec "$evil" "$bin/hostilePeer" serve "$a" 25507 $m 10.78.0.255 > "$dir/hostile-$m.log" 2>&1 &
    pids[hostile$m]=$!
    hostile+=("$a")
  done
  all_list_hostile() {
    local n a
    for n in $pcs; do
      for a in "${hostile[@]}"; do
        ip netns exec "$(ns $n)" curl -s --max-time 2 -H "Halden-Nonce: 0123456789abcdef0123" \
          http://127.0.0.1:25507/peers | grep -q "\"addr\":\"$a\"" || return 1
      done
    done
  }
  check "the room lists the three hostile devices" until_ok 60 all_list_hostile
fi
sum1=$(material ch1 m1.bin $size)
t0=$(now_ms)
start_class ch1 $pcs
check "sharing: every pc holds the checked material" come_to_hold $deadline ch1 m1.bin "$sum1" $pcs
took=$((seen - t0))
got=$(wan_bytes ch1 m1.bin)
echo "sharing: $took ms, $got WAN bytes for $size"
check "sharing: one WAN fetch for the room" within "$got" "$size" 1.1
check "the log says where a material came from" grep -q "material m1.bin from peer" $(for n in $pcs; do echo "$(pcdir $n)/agent.log"; done)
res_sharing=("$got" "$took")
for m in grow trickle wrong; do stop hostile$m; done
drop ch0 "$sum0"
drop ch1 "$sum1"

# A material whose origin gives no MD5 as its ETag is fetched by every PC and never shared.
small=$((1024 * 1024))
sum2=$(material ch2 m2.bin $small)
printf '"%s-2"\n' "${sum2:0:32}" > "$materials/ch2/m2.bin.etag"
start_class ch2 $pcs
check "a non-MD5 ETag: every pc holds the material" until_ok $deadline all_hold ch2 m2.bin "$sum2" $pcs
got=$(wan_bytes ch2 m2.bin)
check "a non-MD5 ETag: every pc fetched it from the origin ($got)" test "$got" -ge $((PCS * small))
check "a non-MD5 ETag: not in any store" bash -c "! ls $dir/pc*/temp/resource/peerstore/ | grep -q $sum2"

# One PC's verified copy altered by one byte before the others start.
sum3=$(material ch3 m3.bin $size)
# pc 1 holds a verified copy, as after an earlier fetch, and one byte of it is then altered.
copy=$(pcdir 1)/temp/resource/peerstore/$sum3-$size
cp "$materials/ch3/m3.bin" "$copy"
chmod 644 "$copy"
b=$(od -An -tu1 -j 4096 -N1 "$copy" | tr -d ' ')
printf "$(printf '\\%03o' $(((b + 1) % 256)))" | dd of="$copy" bs=1 seek=4096 conv=notrunc status=none
check "the copy was altered" test "$(md5sum < "$copy" | cut -d' ' -f1)" != "$sum3"
t0=$(now_ms)
start_class ch3 $(seq 2 $PCS)
check "altered peer: every other pc holds the checked material" come_to_hold $deadline ch3 m3.bin "$sum3" $(seq 2 $PCS)
took=$((seen - t0))
got=$(wan_bytes ch3 m3.bin)
echo "altered peer: $took ms, $got WAN bytes for $size"
check "altered peer: WAN at most twice the material" within "$got" "$size" 2
check "altered peer: it is refused" grep -q "peer $(addr 1) refused for 10 minutes" $(for n in $(seq 2 $PCS); do echo "$(pcdir $n)/agent.log"; done)
res_altered=("$got" "$took")
# The altered PC itself finds its copy altered at its next use and takes a checked one.
start_class ch3 1
check "altered peer: its own copy is replaced by a checked one" until_ok $deadline bash -c "[ \"\$(md5sum 2> /dev/null < $copy | cut -d' ' -f1)\" = $sum3 ]"

drop ch3 "$sum3"

# The fetcher's link goes down half-way through its fetch. The room starts afresh: the PCs refused
# the altered PC for ten minutes, and that PC, which cannot know it, would rank itself as the next
# fetcher while the others pass it over, a second fetch this row is not about.
for n in $pcs; do stop $n; done
for n in $pcs; do start $n; done
check "vanished fetcher: the pcs find each other again" until_ok $((90 + 2 * PCS)) all_know
sum4=$(material ch4 m4.bin $size)
gone=$(fetcher_of "$sum4-$size" $pcs)
rest=$(for n in $pcs; do [ $n != $gone ] && echo $n; done)
t0=$(now_ms)
start_class ch4 $pcs
check "vanished fetcher: pc $gone fetches half" until_ok $deadline bash -c "[ \$(ip netns exec $wanns curl -s http://$origin:18080/stats/sent | grep -o '\"ch4/m4.bin\":[0-9]*' | cut -d: -f2 | grep . || echo 0) -ge $((size / 2)) ]"
ip -n "$lan" link set p$gone down
check "vanished fetcher: every other pc holds the checked material" come_to_hold $((deadline + 30)) ch4 m4.bin "$sum4" $rest
took=$((seen - t0))
got=$(wan_bytes ch4 m4.bin)
echo "vanished fetcher: $took ms, $got WAN bytes for $size"
# Bytes the origin wrote into the shaped link and its socket before the fetcher's port went down
# count too.
check "vanished fetcher: WAN at most twice the material" within "$got" "$size" 2
res_vanished=("$got" "$took")
stop $gone
ip -n "$lan" link set p$gone up
drop ch4 "$sum4"

# No multicast and no broadcast on the bridge, every neighbour known statically, and the hosts
# setting naming one PC.
for n in $pcs; do stop $n; done
for p in o0 $(for n in $pcs; do echo p$n; done); do ip -n "$lan" link set $p type bridge_slave mcast_flood off bcast_flood off; done
mac() { ip -n "$1" -o link show eth0 | grep -o 'link/ether [0-9a-f:]*' | cut -d' ' -f2; }
for n in $pcs; do
  for m in $pcs; do [ $m != $n ] && ip -n "$(ns $m)" neigh replace "$(addr $n)" lladdr "$(mac "$(ns $n)")" dev eth0 nud permanent; done
  ip -n "$(ns $n)" neigh replace $origin lladdr "$(mac "$wanns")" dev eth0 nud permanent
  ip -n "$wanns" neigh replace "$(addr $n)" lladdr "$(mac "$(ns $n)")" dev eth0 nud permanent
done
for n in $pcs; do
  settings $n on "$(addr 1)"
  start $n
done
check "hosts: the pcs find each other through the host" until_ok $((90 + 2 * PCS)) all_know
echo "peers known by each pc:" $(for n in $pcs; do known $n; done)
sum5=$(material ch5 m5.bin $size)
t0=$(now_ms)
start_class ch5 $pcs
check "hosts: every pc holds the checked material" come_to_hold $deadline ch5 m5.bin "$sum5" $pcs
took=$((seen - t0))
got=$(wan_bytes ch5 m5.bin)
echo "hosts without multicast: $took ms, $got WAN bytes for $size"
check "hosts: one WAN fetch for the room" within "$got" "$size" 1.1
res_hosts=("$got" "$took")

# share = off: as before, and nothing listens beyond the loopback.
n=$off
listening=$(ip netns exec "$(ns $n)" ss -Htuln | awk '{ print $5 }')
echo "share off, listening on:" $listening
check "share off: no socket beyond the loopback" bash -c "! grep -qv -e '^127\.0\.0\.1:' -e '^\[::1\]:' <<< '$listening'"
check "share off: no store and no halden-peer" bash -c "[ ! -e $(pcdir $n)/temp/resource/peerstore ] && ! grep -q 'halden-peer started' $(pcdir $n)/agent.log"

if [ "$mode" = --bench ]; then
  echo
  echo "classroom of $PCS pcs, $MIB MiB material, origin link 20 Mbit/s; one pc alone: $alone ms"
  figure "sharing: WAN bytes per material" "${res_sharing[0]}" $size 1.1
  figure "sharing: time until all hold it, against one pc alone" "${res_sharing[1]}" $alone 1.5
  figure "hosts, no multicast or broadcast: WAN bytes per material" "${res_hosts[0]}" $size 1.1
  figure "hosts, no multicast or broadcast: time against one pc alone" "${res_hosts[1]}" $alone 1.5
  figure "fetcher's link down half-way: WAN bytes per material" "${res_vanished[0]}" $size 2
  echo "fetcher's link down half-way: time against one pc alone: $(ratio "${res_vanished[1]}" $alone)x"
  figure "one pc's copy altered by one byte: WAN bytes per material" "${res_altered[0]}" $size 2
  echo "one pc's copy altered by one byte: time against one pc alone: $(ratio "${res_altered[1]}" $alone)x"
fi
echo "$fails failed"
[ $fails = 0 ]
