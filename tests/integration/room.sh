# What the classroom tests of network namespaces share: checks that count their failures, waits
# with deadlines, and classroom PCs that run the agent in `debug`, each starting its own
# halden-peer. Sourced after the script has set bin (the programs' folder), tag (the prefix of its
# namespaces), lan (the bridge's namespace), dir (its folder), net (the LAN's first three octets,
# e.g. 10.78.0), origin (the stand-in business server's address on the LAN) and wanns (its
# namespace) and materials (the origin's folder), and declared
# pids (an associative array of the processes to end), made (the namespaces to delete) and fails.

check() {  # check WHAT COMMAND...: a failed check is counted, the run goes on
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; fails=$((fails + 1)); fi
}
until_ok() {  # until_ok DEADLINE_S COMMAND...
  local end=$((SECONDS + $1))
  shift
  while ! "$@"; do
    [ $SECONDS -ge $end ] && return 1
    sleep 0.1
  done
}
now_ms() { echo $(($(date +%s%N) / 1000000)); }

# The LAN, and the origin on it behind its 20 Mbit/s link, serving the materials of $materials.
make_lan() {
  ip netns add "$lan" && made+=("$lan")
  ip -n "$lan" link add br0 type bridge
  ip -n "$lan" link set br0 up
  ip netns add "$wanns" && made+=("$wanns")
  ip -n "$lan" link add o0 type veth peer name eth0 netns "$wanns"
  ip -n "$lan" link set o0 master br0 up
  ip -n "$wanns" link set lo up
  ip -n "$wanns" addr add $origin/24 dev eth0
  ip -n "$wanns" link set eth0 up
  ip netns exec "$wanns" tc qdisc add dev eth0 root tbf rate 20mbit burst 32kbit latency 400ms
  mkdir -p "$materials"
  ip netns exec "$wanns" "$bin/devserver" --listen $origin --port 18080 --materials "$materials" > "$dir/origin.log" 2>&1 &
  pids[origin]=$!
}

ns() { echo "$tag-pc$1"; }
addr() { echo "$net.$((10 + $1))"; }
pcdir() { echo "$dir/pc$1"; }

# The PCs: a namespace on the bridge with the LAN's default route through the origin, the program
# folder (the agent and halden-peer, the settings and the registry file beside them).
settings() {  # settings N SHARE [HOSTS]
  local d
  d=$(pcdir $1)
  cat > "$d/setting.ini" << EOF
[system]
clientType = student
[Server]
domain = http://$origin:18080
[storage]
jobTime = 100000
[peers]
share = $2
hosts = ${3:-}
EOF
}
mkpc() {
  local n=$1 d
  d=$(pcdir $n)
  ip netns add "$(ns $n)" && made+=("$(ns $n)")
  ip -n "$lan" link add p$n type veth peer name eth0 netns "$(ns $n)"
  ip -n "$lan" link set p$n master br0 up
  ip -n "$(ns $n)" link set lo up
  ip -n "$(ns $n)" addr add "$(addr $n)/24" dev eth0
  ip -n "$(ns $n)" link set eth0 up
  ip -n "$(ns $n)" route add default via $origin dev eth0
  mkdir -p "$d/temp"
  chmod -R 755 "$d"
  # The program folder is the one the program is started from: the settings and the registry
  # file beside it, and halden-peer.
  ln -s "$bin/halden-client-service" "$bin/halden-peer" "$d/"
  printf 'Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\skivclient\\skivroom\\HALDEN]\n"temp path"="%s/temp/"\n' "$d" > "$d/registry.reg"
  settings $n on
}
start() {
  local d
  d=$(pcdir $1)
  ip netns exec "$(ns $1)" env HALDEN_REGISTRY="$d/registry.reg" "$d/halden-client-service" debug >> "$d/agent.log" 2>&1 &
  pids[$1]=$!
}
agent_up() {  # agent_up N: pc N's agent answers on its local port (a start-class request would be heard)
  ip netns exec "$(ns $1)" curl -s -o /dev/null --max-time 2 http://127.0.0.1:10101/status
}
stop() {
  [ -n "${pids[$1]:-}" ] || return 0
  kill "${pids[$1]}" 2> /dev/null
  wait "${pids[$1]}" 2> /dev/null
  unset "pids[$1]"
}
start_class() {  # start_class CHAPTER PC...: the classroom client's start-class request, at once on each
  local c=$1 n asked=()
  shift
  for n in "$@"; do
    ip netns exec "$(ns $n)" curl -s --max-time 5 -o /dev/null \
      "http://127.0.0.1:10101/win-server/vexo/start-class?chapterId=$c&courseId=co" &
    asked+=($!)
  done
  wait "${asked[@]}"
}
holds() {  # holds N CHAPTER NAME SUM: the material in pc N's key folder has the MD5
  local f
  f=$(pcdir $1)/temp/resource/$2-co/$3
  [ -f "$f" ] && [ "$(md5sum < "$f" | cut -d' ' -f1)" = "$4" ]
}
all_hold() {  # all_hold CHAPTER NAME SUM PC...
  local n
  for n in "${@:4}"; do holds $n "$1" "$2" "$3" || return 1; done
}
all_named() {  # all_named CHAPTER NAME PC...: each PC's key folder has a file of that name
  local n
  for n in "${@:3}"; do [ -f "$(pcdir $n)/temp/resource/$1-co/$2" ] || return 1; done
}
wan_bytes() {  # the bytes the origin sent of CHAPTER/NAME
  ip netns exec "$wanns" curl -s --max-time 5 "http://$origin:18080/stats/sent" | grep -o "\"$1/$2\":[0-9]*" | cut -d: -f2 | grep . || echo 0
}
within() { awk -v a="$1" -v b="$2" -v g="$3" 'BEGIN { exit !(a / b <= g) }'; }
