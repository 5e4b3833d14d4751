#!/usr/bin/env bash
# Sets up the machine, then builds three trees and runs every test in them: the Release build
# (every test, then the end-to-end tests of plr once more with every plr under valgrind memcheck),
# the same under AddressSanitizer + UndefinedBehaviorSanitizer (every test), and a clang build
# with warnings as errors and the sanitizers (the unit tests, and each fuzzer for a few seconds).
# One line per stage tells its time. Fails when the tests left anything in /tmp.
set -euo pipefail
cd "$(dirname "$0")/.."

# Tests start many processes each: more of them at once than twice the cores only makes every
# one of them slower (on two cores, slow enough to hit the time limits).
jobs=$(( $(nproc) * 2 ))
export CTEST_PARALLEL_LEVEL=$jobs

minutes() { printf '%dm%02ds' $(( $1 / 60 )) $(( $1 % 60 )); }

# stage <name> <build preset or -> <command...>: builds the preset's tree, then runs the command.
stage() {
  local name=$1 preset=$2 start=$SECONDS built
  shift 2
  echo "== $name"
  if [[ $preset != - ]]; then
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
  fi
  built=$SECONDS
  "$@"
  echo "== stage $name: $(minutes $(( SECONDS - start ))) (build $(minutes $(( built - start ))), tests $(minutes $(( SECONDS - built ))))"
}

start=$SECONDS
stage setup - scripts/setup.sh
tmp_before=$(ls -A /tmp)
stage default default ctest --preset default -j "$jobs"
stage memcheck - scripts/valgrind.sh
stage sanitize sanitize ctest --preset sanitize -j "$jobs"
stage clang clang ctest --preset clang -j "$jobs"
echo "== all stages: $(minutes $(( SECONDS - start )))"

left=$(comm -13 <(sort <<<"$tmp_before") <(ls -A /tmp | sort) | grep '^plr' || true)
if [[ -n $left ]]; then
  echo "The tests left these in /tmp:" >&2
  echo "$left" >&2
  exit 1
fi
