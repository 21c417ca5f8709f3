#!/usr/bin/env bash
# A local cluster for trying several nodes on one machine: three etcd members, three
# valskarn-server nodes over them and haproxy in front (deploy/haproxy/valskarn.cfg), all on
# 127.0.0.1. See docs/scaling.md.
#
#   scripts/cluster.sh start    installs what is missing, builds the server if needed, starts
#                               everything and waits until the balancer serves
#   scripts/cluster.sh status   each process, each node's /health, etcd's database size
#   scripts/cluster.sh play ... valskarn-bot through the balancer (arguments go to the bot)
#   scripts/cluster.sh stop     stops everything it started and removes its data
#
# VALSKARN_CLUSTER_PORT (7350): the balancer's port; the others follow from it (nodes +11..+13,
# their voice relays +21..+23, etcd +31..+36, the balancer's state page +9).
# VALSKARN_CLUSTER_DIR (build/cluster): data, logs and process ids.
# VALSKARN_BIN (build/release/bin): where valskarn-server and valskarn-bot are.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${VALSKARN_CLUSTER_DIR:-$root/build/cluster}"
bin="${VALSKARN_BIN:-$root/build/release/bin}"
base="${VALSKARN_CLUSTER_PORT:-7350}"
members=3
nodes=3

balancer_port=$base
stats_port=$((base + 9))
node_port() { echo $((base + 10 + $1)); }
voice_port() { echo $((base + 20 + $1)); }
etcd_client_port() { echo $((base + 29 + 2 * $1)); }
etcd_peer_port() { echo $((base + 30 + 2 * $1)); }

endpoints() {
  local list="" i
  for i in $(seq 1 $members); do list+="${list:+,}127.0.0.1:$(etcd_client_port "$i")"; done
  echo "$list"
}

say() { echo "cluster: $*"; }
die() {
  echo "cluster: $*" >&2
  exit 1
}

running() { [ -f "$dir/pids/$1" ] && kill -0 "$(cat "$dir/pids/$1")" 2>/dev/null; }

# Starts "$@" in the background as process `name`, its output in logs/name.log.
launch() {
  local name="$1"
  shift
  setsid "$@" >>"$dir/logs/$name.log" 2>&1 </dev/null &
  echo $! >"$dir/pids/$name"
}

# Waits up to $2 seconds for `check` ($3...) to succeed; fails naming $1 and its log.
await() {
  local name="$1" seconds="$2"
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    if ! running "$name" || [ $SECONDS -ge $deadline ]; then
      tail -n 20 "$dir/logs/$name.log" >&2 || true
      die "$name did not come up (log: $dir/logs/$name.log)"
    fi
    sleep 0.2
  done
}

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

health() { curl -fsS --max-time 2 "http://127.0.0.1:$1/health"; }

build_if_missing() {
  if [ -x "$bin/valskarn-server" ] && [ -x "$bin/valskarn-bot" ]; then
    return
  fi
  if [ -n "${VALSKARN_BIN:-}" ]; then
    die "no valskarn-server or valskarn-bot in $bin"
  fi
  say "building valskarn-server and valskarn-bot (release preset; once)"
  (cd "$root" && cmake --preset release >/dev/null &&
    cmake --build --preset release -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target valskarn-server valskarn-bot)
}

start() {
  if [ -d "$dir/pids" ] && ls "$dir/pids" | grep -q .; then
    for name in $(ls "$dir/pids"); do
      if running "$name"; then die "already running ($name); scripts/cluster.sh stop first"; fi
    done
  fi
  "$root/scripts/setup.sh"
  build_if_missing
  local port
  for port in $balancer_port $stats_port $(for i in $(seq 1 $nodes); do node_port "$i"; voice_port "$i"; done) \
    $(for i in $(seq 1 $members); do etcd_client_port "$i"; etcd_peer_port "$i"; done); do
    port_free "$port" || die "port $port is taken; set VALSKARN_CLUSTER_PORT to move the cluster"
  done
  rm -rf "$dir"
  mkdir -p "$dir/pids" "$dir/logs"

  local cluster="" i
  for i in $(seq 1 $members); do cluster+="${cluster:+,}e$i=http://127.0.0.1:$(etcd_peer_port "$i")"; done
  for i in $(seq 1 $members); do
    local client="http://127.0.0.1:$(etcd_client_port "$i")"
    local peer="http://127.0.0.1:$(etcd_peer_port "$i")"
    # The same compaction and quota as docs/scaling.md asks of every deployment.
    launch "etcd$i" etcd --name "e$i" --data-dir "$dir/etcd$i" \
      --listen-client-urls "$client" --advertise-client-urls "$client" \
      --listen-peer-urls "$peer" --initial-advertise-peer-urls "$peer" \
      --initial-cluster "$cluster" --initial-cluster-token "valskarn-local" \
      --initial-cluster-state new \
      --auto-compaction-mode periodic --auto-compaction-retention 1m \
      --quota-backend-bytes $((1024 * 1024 * 1024)) \
      --logger zap --log-outputs stderr
  done
  for i in $(seq 1 $members); do
    await "etcd$i" 60 curl -fsS --max-time 2 "http://127.0.0.1:$(etcd_client_port "$i")/health"
  done
  say "etcd members up at $(endpoints)"

  for i in $(seq 1 $nodes); do
    # Each node's relay at its own port: a room's channel lives on one node, and its players are
    # sent to that relay's address whichever node they play through.
    launch "node$i" "$bin/valskarn-server" --listen 127.0.0.1 --port "$(node_port "$i")" \
      --store etcd --etcd-endpoints "$(endpoints)" --data-dir "$dir/node$i" \
      --voice-port "$(voice_port "$i")" --voice-address "127.0.0.1:$(voice_port "$i")"
  done
  for i in $(seq 1 $nodes); do await "node$i" 30 health "$(node_port "$i")"; done
  say "nodes up at ports $(for i in $(seq 1 $nodes); do printf '%s ' "$(node_port "$i")"; done)"

  export VALSKARN_BALANCER_BIND="127.0.0.1:$balancer_port"
  export VALSKARN_BALANCER_STATS="127.0.0.1:$stats_port"
  for i in $(seq 1 $nodes); do export "VALSKARN_NODE$i=127.0.0.1:$(node_port "$i")"; done
  launch balancer haproxy -db -f "$root/deploy/haproxy/valskarn.cfg"
  await balancer 30 health "$balancer_port"
  say "balancer up: players connect to ws://127.0.0.1:$balancer_port (state page http://127.0.0.1:$stats_port/)"
  say "try: scripts/cluster.sh play --tables 4 --games 2; stop with: scripts/cluster.sh stop"
}

status() {
  local name
  [ -d "$dir/pids" ] || die "not started (no $dir)"
  for name in $(ls "$dir/pids" | sort); do
    if running "$name"; then say "$name running (pid $(cat "$dir/pids/$name"))"; else say "$name stopped"; fi
  done
  for i in $(seq 1 $nodes); do
    say "node$i /health: $(health "$(node_port "$i")" 2>/dev/null || echo unanswered)"
  done
  if command -v etcdctl >/dev/null; then
    ETCDCTL_API=3 etcdctl --endpoints "$(endpoints)" endpoint status -w table 2>&1 || true
  fi
}

play() {
  running balancer || die "not running; scripts/cluster.sh start first"
  exec "$bin/valskarn-bot" --server "ws://127.0.0.1:$balancer_port" "$@"
}

stop() {
  [ -d "$dir/pids" ] || {
    say "nothing to stop"
    return
  }
  local name pid
  # The balancer first, then the nodes, then etcd: nothing is left talking to what is gone.
  for name in balancer $(for i in $(seq 1 $nodes); do echo "node$i"; done) \
    $(for i in $(seq 1 $members); do echo "etcd$i"; done); do
    [ -f "$dir/pids/$name" ] || continue
    pid="$(cat "$dir/pids/$name")"
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid"
      for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.2; done
      kill -0 "$pid" 2>/dev/null && kill -KILL "$pid"
    fi
    rm -f "$dir/pids/$name"
  done
  rm -rf "$dir"
  say "stopped"
}

case "${1:-}" in
  start) start ;;
  stop) stop ;;
  status) status ;;
  play)
    shift
    play "$@"
    ;;
  *)
    sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac
