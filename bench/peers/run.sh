#!/usr/bin/env bash
# The comparison of docs/performance.md in one command: installs the peers (Debian's
# redis-server and postgresql) if missing, starts each on loopback with durable settings in a
# temporary directory, builds and runs peers_bench against them and valskarn-server, prints one
# table, and stops everything it started. Arguments go to peers_bench (e.g. --rounds 5;
# --baseline-binary <another valskarn-server> runs an earlier build as one more side, interleaved
# with the others round by round; --fan-out-only runs the fan-out workload alone).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"

"$root/scripts/setup.sh"
"$root/scripts/setup.sh" "$here/packages.txt"

build="$root/build/peers"
cmake --preset release -B "$build" -DVALSKARN_PEERS_BENCH=ON >/dev/null
cmake --build "$build" -j6 --target peers_bench valskarn-server

work="$(mktemp -d /tmp/valskarn-peers-XXXXXX)"
redis_pid=""
pg_bin="$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)"
# PostgreSQL refuses to run as root: its cluster belongs to the postgres account then.
as_pg=()
if [ "$(id -u)" -eq 0 ]; then as_pg=(runuser -u postgres --); fi
stop() {
  if [ -n "$redis_pid" ]; then kill "$redis_pid" 2>/dev/null || true; wait "$redis_pid" 2>/dev/null || true; fi
  if [ -f "$work/pg/postmaster.pid" ]; then "${as_pg[@]}" "$pg_bin/pg_ctl" -D "$work/pg" -m fast stop >/dev/null || true; fi
  rm -rf "$work"
}
trap stop EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
redis_port="$(free_port)"
pg_port="$(free_port)"

# Redis: every write appended and fsynced before it is answered.
mkdir -p "$work/redis"
redis-server --bind 127.0.0.1 --port "$redis_port" --dir "$work/redis" --save "" \
  --appendonly yes --appendfsync always --protected-mode yes --maxclients 10000 \
  --logfile "$work/redis/redis.log" &
redis_pid=$!

# PostgreSQL: fsync and synchronous commit on (its defaults), loopback and a private socket.
mkdir -p "$work/pg" "$work/pgsock"
chmod 755 "$work"
if [ "$(id -u)" -eq 0 ]; then chown postgres "$work/pg" "$work/pgsock"; fi
"${as_pg[@]}" "$pg_bin/initdb" -D "$work/pg" -U postgres -A trust >/dev/null
"${as_pg[@]}" "$pg_bin/pg_ctl" -D "$work/pg" -l "$work/pg/server.log" -w start -o \
  "-c listen_addresses=127.0.0.1 -p $pg_port -c unix_socket_directories=$work/pgsock \
   -c fsync=on -c synchronous_commit=on -c full_page_writes=on -c max_connections=800" >/dev/null

for _ in $(seq 100); do
  redis-cli -p "$redis_port" ping >/dev/null 2>&1 && break
  sleep 0.1
done

# VALSKARN_PEERS_SERVER runs another valskarn-server build (an earlier commit's, say) instead.
"$build/bin/peers_bench" --server-binary "${VALSKARN_PEERS_SERVER:-$build/bin/valskarn-server}" \
  --redis-port "$redis_port" --postgres-port "$pg_port" --postgres-socket-dir "$work/pgsock" "$@"
