#!/usr/bin/env bash
# Sets up the machine, then builds and runs every test twice: a normal build and one under
# AddressSanitizer + UndefinedBehaviorSanitizer; then each fuzzer runs for a few seconds.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

for preset in default sanitize fuzz; do
  echo "== $preset build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
