#!/usr/bin/env bash
# Times `plr status` against the minimal C client, both talking to bench_gateway.
#   bench/run.sh [PATH_TO_PLR]      (RUNS=300 BLOCK=25 by default)
# Without a path, plr is built with the default preset. Exits 0 whether or not the targets are
# met; a failure to build or to talk to the gateway exits non-zero.
set -euo pipefail

cd "$(dirname "$0")/.."
root=$PWD
out=$root/bench/out
runs=${RUNS:-300}
block=${BLOCK:-25}
warmup=3
cc=${CC:-cc}

mkdir -p "$out"
for program in floor_client bench_gateway timer; do
  "$cc" -O2 -Wall -Wextra -Werror -o "$out/$program" "bench/$program.c"
done

if [[ $# -ge 1 ]]; then
  plr=$(realpath "$1")
else
  # Only the plr target: an unfinished test must not keep the program from being measured.
  cmake --preset default >/dev/null
  cmake --build --preset default --target plr
  plr=$root/build/default/plr/plr
fi
[[ -x $plr ]] || { echo "run.sh: no plr binary at $plr" >&2; exit 1; }

# A fresh data directory, so the socket path is the one both clients compute and nothing of the
# user's own is read or created. mktemp's short /tmp path keeps it within sun_path.
work=$(mktemp -d)
gateway_pid=
cleanup() {
  if [[ -n $gateway_pid ]]; then
    kill "$gateway_pid" 2>/dev/null || true
    wait "$gateway_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work/home XDG_DATA_HOME=$work/data
mkdir -p "$HOME" "$XDG_DATA_HOME/Pelorin"
chmod 700 "$XDG_DATA_HOME/Pelorin"
socket=$XDG_DATA_HOME/Pelorin/gateway.sock

"$out/bench_gateway" "$socket" &
gateway_pid=$!
for _ in $(seq 100); do [[ -S $socket ]] && break; sleep 0.05; done
[[ -S $socket ]] || { echo "run.sh: bench_gateway did not start" >&2; exit 1; }

# Both clients must succeed before their times mean anything.
"$out/floor_client" >/dev/null
if ! reply=$("$plr" status); then
  echo "run.sh: \`plr status\` failed: $reply" >&2
  exit 1
fi
echo "plr status printed:"
echo "$reply"
echo

# Interleaved blocks, alternating which goes first, so drift in machine load or clock speed
# falls on both alike.
time_block() {
  local samples=$1 line
  shift
  if ! line=$("$out/timer" -n "$block" -w "$warmup" -a "$work/$samples" -- "$@"); then
    echo "run.sh: a run of $* failed while timing: $line" >&2
    exit 1
  fi
}
blocks=$(( (runs + block - 1) / block ))
for ((i = 0; i < blocks; i++)); do
  if ((i % 2 == 0)); then
    time_block floor.samples "$out/floor_client"
    time_block plr.samples "$plr" status
  else
    time_block plr.samples "$plr" status
    time_block floor.samples "$out/floor_client"
  fi
done

floor_line=$("$out/timer" -s "$work/floor.samples")
plr_line=$("$out/timer" -s "$work/plr.samples")
field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"; }

floor_median=$(field median_us "$floor_line")
plr_median=$(field median_us "$plr_line")
plr_rss=$(field max_rss_kib "$plr_line")

echo "floor_client: $floor_line"
echo "plr status:   $plr_line"
echo
awk -v f="$floor_median" -v p="$plr_median" -v fp90="$(field p90_us "$floor_line")" \
    -v pp90="$(field p90_us "$plr_line")" -v rss="$plr_rss" \
    -v frss="$(field max_rss_kib "$floor_line")" 'BEGIN {
  ratio = p / f
  mb = rss / 1024
  printf "median    floor %8.1f us   plr %8.1f us\n", f, p
  printf "p90       floor %8.1f us   plr %8.1f us\n", fp90, pp90
  printf "ratio     plr/floor %.2fx   (target <= 1.25x)  %s\n", ratio, ratio <= 1.25 ? "PASS" : "MISS"
  printf "peak RSS  plr %.2f MB (floor %.2f MB)   (target < 4 MB)  %s\n", mb, frss / 1024, mb < 4 ? "PASS" : "MISS"
}'
exit 0
