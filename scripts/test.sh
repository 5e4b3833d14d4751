#!/usr/bin/env bash
# Sets up the machine, then builds and runs every test twice: a normal build and one under
# AddressSanitizer + UndefinedBehaviorSanitizer; the normal build is made once more with clang
# (warnings as errors, unit tests run); then each fuzzer runs for a few seconds, and the
# end-to-end tests run once more under valgrind memcheck.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

# Tests start many processes each: more of them at once than twice the cores only makes every
# one of them slower (on two cores, slow enough to hit the time limits).
jobs=$(( $(nproc) * 2 ))
(( jobs > 8 )) && jobs=8
export CTEST_PARALLEL_LEVEL=$jobs

for preset in default sanitize clang fuzz; do
  echo "== $preset build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset" -j "$jobs"
done

echo "== memcheck: end-to-end tests with every plr under valgrind"
scripts/valgrind.sh
