#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs every test.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
# Fails in a second, before a build that takes minutes, when an include runs against the layers.
"$root/scripts/check-layering"
"$root/scripts/build.sh" ci
cd "$root"
ctest --preset ci
