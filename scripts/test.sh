#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs every test.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
# Fails in a second, before a build that takes minutes, when an include runs against the layers.
"$root/scripts/check-layering"
# The locking annotations, checked by clang: compiling the code that owns the mutexes is the
# check (about a minute of two cores; `--preset threadsafety` alone builds everything, ~5).
cd "$root"
cmake --preset threadsafety >/dev/null
cmake --build --preset threadsafety-check -j "$(nproc)"
"$root/scripts/build.sh" ci
ctest --preset ci
