#!/usr/bin/env bash
# Sets up a fresh machine, builds, and runs the game.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" release
bin="$root/build/release/bin"
# With a display: the app on its embedded server. Without one: a table of five bots plays a whole
# game on valskarn-server (started on 127.0.0.1 with a temporary data directory, stopped after),
# or on a backend inside the bot when there is no server binary.
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x "$bin/valskarn" ]; then
  exec "$bin/valskarn" "$@"
elif [ -x "$bin/valskarn-bot" ] && [ -x "$bin/valskarn-server" ]; then
  exec "$bin/valskarn-bot" --spawn-server "$bin/valskarn-server" --players 5 --games 1 "$@"
elif [ -x "$bin/valskarn-bot" ]; then
  exec "$bin/valskarn-bot" --embedded --players 5 --games 1 "$@"
fi
if [ -x "$bin/valskarn-demo" ]; then
  exec "$bin/valskarn-demo" --sample "$@"
fi
echo "Nothing to run yet: build produced no game program." >&2
exit 1
