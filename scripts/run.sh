#!/usr/bin/env bash
# Sets up a fresh machine, builds, and runs the game.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" release
bin="$root/build/release/bin"
if [ -x "$bin/valskarn-demo" ]; then
  exec "$bin/valskarn-demo" "$@"
fi
echo "Nothing to run yet: build produced no game program." >&2
exit 1
