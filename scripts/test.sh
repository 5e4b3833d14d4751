#!/usr/bin/env bash
# Sets up the machine, then builds three trees and runs the tests in each: the Release build
# (every test, then the end-to-end tests of plr once more with every plr under valgrind memcheck),
# a build under AddressSanitizer + UndefinedBehaviorSanitizer (every test), and a clang build
# with warnings as errors and the program under the sanitizers (the unit tests, and each fuzzer
# for a few seconds). Prints a line with the time of each stage; fails when the tests left
# anything in /tmp.
set -euo pipefail
cd "$(dirname "$0")/.."

# Tests start many processes each: more of them at once than twice the cores only makes every
# one of them slower (on two cores, slow enough to hit the time limits).
jobs=$(( $(nproc) * 2 ))
export CTEST_PARALLEL_LEVEL=$jobs

minutes() { printf '%dm%02ds' $(( $1 / 60 )) $(( $1 % 60 )); }

# CPU time (user + system, in clock ticks) of the processes that this shell has waited for. On a
# busy machine, half of a stage's CPU time comes closer to its time on two quiet cores than its own.
ticks_per_second=$(getconf CLK_TCK)
cpu_ticks() {
  local stat
  read -r stat </proc/$$/stat
  stat=${stat##*) }
  set -- $stat
  echo $(( ${14} + ${15} ))
}

# stage <name> <preset> <test command...>: builds the preset's tree (none for "-"), runs the
# command, then prints the stage's time.
stage() {
  local name=$1 preset=$2 start=$SECONDS cpu build=""
  cpu=$(cpu_ticks)
  shift 2
  echo "== $name"
  if [[ $preset != - ]]; then
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
    build=" (build $(minutes $(( SECONDS - start ))))"
  fi
  "$@"
  echo "== stage $name: $(minutes $(( SECONDS - start )))$build, CPU $(minutes $(( ($(cpu_ticks) - cpu) / ticks_per_second )))"
}

stage setup - scripts/setup.sh
# Every name that the tests or plr give a file of theirs in /tmp starts with "plr".
tmp_before=$(ls -A /tmp | sort)
stage default default ctest --preset default -j "$jobs"
stage memcheck - scripts/valgrind.sh
stage sanitize sanitize ctest --preset sanitize -j "$jobs"
stage clang clang ctest --preset clang -j "$jobs"
echo "== all stages: $(minutes "$SECONDS"), CPU $(minutes $(( $(cpu_ticks) / ticks_per_second )))"

left=$(comm -13 <(echo "$tmp_before") <(ls -A /tmp | sort) | grep '^plr' || true)
if [[ -n $left ]]; then
  echo "The tests left these in /tmp:" >&2
  echo "$left" >&2
  exit 1
fi
