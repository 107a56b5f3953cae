# Shell pieces that bench/links and bench/many share: ferry built for the benchmarks, network
# namespaces joined by plain or delayed links, and an end that removes all they made. Sourced by a
# bash script that sets root to the source tree and keeps its working files in work, with the logs
# in work/logs; it adds what it makes to namespaces, started and scratch as it makes it, and sets
# trap bench_cleanup EXIT.
# shellcheck shell=bash disable=SC2034,SC2154

namespaces=() started=() scratch=()

# The one place that builds ferry for the benchmarks; sets ferry to the program.
bench_build() {
  cmake -S "$root" -B "$root/build-bench" -DFERRY_BUILD_TESTS=OFF >/dev/null
  cmake --build "$root/build-bench" -j "$(nproc)" --target ferry >/dev/null
  ferry=$root/build-bench/ferry
}

bench_cleanup() {
  set +e
  local namespace pids attempt pid directory
  # Everything a benchmark starts lives in one of its namespaces, the daemons too: end each by id.
  for namespace in "${namespaces[@]}"; do
    for ((attempt = 0; attempt < 100; ++attempt)); do
      pids=$(ip netns pids "$namespace" 2>/dev/null)
      [[ -z $pids ]] && break
      # shellcheck disable=SC2086
      kill -s "$( ((attempt < 50)) && echo TERM || echo KILL)" $pids 2>/dev/null
      sleep 0.05
    done
  done
  for pid in "${started[@]}"; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  # Deleting a namespace deletes its veths, bridges and taps with it; one batch for hundreds.
  ((${#namespaces[@]})) && printf 'netns del %s\n' "${namespaces[@]}" | ip -force -batch - 2>/dev/null
  for directory in "${scratch[@]}"; do rm -rf "$directory"; done
}

# bench_namespace NAME...: new namespaces, each with its loopback up, removed at the end.
bench_namespace() {
  local namespace
  # Listed before they exist: a failure half-way still removes those made.
  namespaces+=("$@")
  printf 'netns add %s\n' "$@" | ip -batch -
  for namespace; do ip -n "$namespace" link set lo up; done
}

now_us() { echo "${EPOCHREALTIME/./}"; }
# Runs a command in the background and waits for it: a Ctrl-C ends the wait, and so the script, at
# once, where a foreground command that outlives its SIGINT would hold the trap back until it ends.
interruptible() {
  "$@" &
  wait $!
}

# wait_for WHAT COMMAND...: true once COMMAND succeeds, false after 10 s of trying.
wait_for() {
  local attempt
  shift
  for ((attempt = 0; attempt < 500; ++attempt)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.02
  done
  return 1
}

# bench_link I MS CLIENT SERVER WIRE CLIENT_ADDRESS SERVER_ADDRESS: the device linkI in the
# namespaces CLIENT and SERVER, with the addresses given (/24), joined by a plain veth pair for 0
# ms, otherwise through WIRE: two Linux bridges with a vde_switch hub and a wirefilter between
# them, which delays both directions (this kernel has no netem). Sets link_label to its name.
bench_link() {
  local i=$1 ms=$2 client=$3 server=$4 wire=$5 delay device side
  if ((ms == 0)); then
    ip link add "link$i" netns "$client" type veth peer name "link$i" netns "$server"
    link_label="veth (+0 ms)"
  else
    # client link$i - c$i, bridge bc$i, tap ta$i - vde_switch hub - wirefilter -
    # tap tb$i, bridge bs$i, s$i - server link$i
    ip link add "link$i" netns "$client" type veth peer name "c$i" netns "$wire"
    ip link add "link$i" netns "$server" type veth peer name "s$i" netns "$wire"
    for side in c s; do
      ip -n "$wire" link add "b$side$i" type bridge
      ip -n "$wire" link set "$side$i" master "b$side$i"
    done
    ip -n "$wire" tuntap add dev "ta$i" mode tap
    ip -n "$wire" tuntap add dev "tb$i" mode tap
    ip -n "$wire" link set "ta$i" master "bc$i"
    ip -n "$wire" link set "tb$i" master "bs$i"
    for device in "c$i" "s$i" "bc$i" "bs$i" "ta$i" "tb$i"; do ip -n "$wire" link set "$device" up; done
    # wirefilter takes whole milliseconds: an odd round trip gets the extra one on the way out.
    delay="-d LR$(((ms + 1) / 2)) -d RL$((ms / 2))"
    ip netns exec "$wire" vde_switch --daemon --hub --tap "ta$i" --sock "$work/vde$i" \
      </dev/null >"$work/logs/vde_switch$i" 2>&1
    # wirefilter stops at the end of its console input, so it gets one that never ends.
    ip netns exec "$wire" setsid -f sh -c \
      "sleep infinity | exec wirefilter -v '$work/vde$i:tap://tb$i' $delay" \
      </dev/null >"$work/logs/wirefilter$i" 2>&1
    link_label="vde +$ms ms"
  fi
  ip -n "$client" addr add "$6/24" dev "link$i"
  ip -n "$server" addr add "$7/24" dev "link$i"
  ip -n "$client" link set "link$i" up
  ip -n "$server" link set "link$i" up
}

# bench_listening NAMESPACE -t|-u PORT: true when something listens on PORT there.
bench_listening() { [[ -n $(ip netns exec "$1" ss -Hln "$2" "sport = :$3") ]]; }

# bench_serve NAMESPACE NAME DIRECTORY COMMAND...: starts a server in NAMESPACE, in DIRECTORY,
# with its output in logs/NAME; in a session of its own, so that a Ctrl-C reaches the script and
# not the server.
bench_serve() {
  local namespace=$1 name=$2 directory=$3
  shift 3
  (cd "$directory" && exec setsid -w ip netns exec "$namespace" "$@" </dev/null \
    >"$work/logs/$name" 2>&1) &
  started+=("$!")
}
