#!/usr/bin/env bash
# Times `plr read 42` on a prepared ~20 MB reply, against `jq -S .` on the same result bytes:
#   bench/large_reply.sh [PATH_TO_PLR]      (RUNS=5 MB=20 by default)
# Reports the JSON time ratio plr/jq (target <= 0.25x), the `--format html` throughput from
# start to exit (target >= 200 MB/s of reply) and plr's peak RSS against the reply size
# (target <= 3x). Exits 0 whether or not the targets are met.
set -euo pipefail

cd "$(dirname "$0")/.."
root=$PWD
out=$root/bench/out
runs=${RUNS:-5}
megabytes=${MB:-20}
cc=${CC:-cc}

if ! command -v jq >/dev/null; then
  echo "large_reply.sh: jq is not installed (Debian: apt-get install jq); skipping the comparison" >&2
  exit 0
fi
command -v python3 >/dev/null || { echo "large_reply.sh: python3 is needed to prepare the reply" >&2; exit 1; }

mkdir -p "$out"
for program in bench_gateway timer; do
  "$cc" -O2 -Wall -Wextra -Werror -o "$out/$program" "bench/$program.c"
done
if [[ $# -ge 1 ]]; then
  plr=$(realpath "$1")
else
  cmake --preset default >/dev/null
  cmake --build --preset default --target plr
  plr=$root/build/default/plr/plr
fi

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
export HOME=$work/home XDG_DATA_HOME=$work/data PLR_DISABLE_RECORDING=1
mkdir -p "$HOME" "$XDG_DATA_HOME/Pelorin"
chmod 700 "$XDG_DATA_HOME/Pelorin"
socket=$XDG_DATA_HOME/Pelorin/gateway.sock

python3 bench/make_reply.py "$work/reply.json" "$work/result.json" "$megabytes"
reply_bytes=$(stat -c %s "$work/reply.json")

"$out/bench_gateway" "$socket" -1 "$work/reply.json" &
gateway_pid=$!
for _ in $(seq 100); do [[ -S $socket ]] && break; sleep 0.05; done
[[ -S $socket ]] || { echo "large_reply.sh: bench_gateway did not start" >&2; exit 1; }

# The output must be what jq prints apart from the writer's two fixed differences (" : " and
# "\/"), so that the times compare the same work.
"$plr" read 42 >"$work/plr.out"
jq -S . "$work/result.json" >"$work/jq.out"
if ! sed -e 's/" : /": /' -e 's/\\\//\//g' "$work/plr.out" | cmp -s - "$work/jq.out"; then
  echo "note: plr's JSON differs from jq -S beyond ' : ' and '\\/' (number forms, say); timing anyway" >&2
fi

time_runs() {
  local name=$1 line
  shift
  if ! line=$("$out/timer" -n "$runs" -w 1 -a "$work/$name.samples" -- "$@"); then
    echo "large_reply.sh: a run of $* failed while timing: $line" >&2
    exit 1
  fi
}
time_runs jq jq -S . "$work/result.json"
time_runs json "$plr" read 42
time_runs html "$plr" read 42 --format html

field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"; }
jq_line=$("$out/timer" -s "$work/jq.samples")
json_line=$("$out/timer" -s "$work/json.samples")
html_line=$("$out/timer" -s "$work/html.samples")
echo "reply: $reply_bytes bytes"
echo "jq -S .:              $jq_line"
echo "plr read 42:          $json_line"
echo "plr read --format html: $html_line"
echo
awk -v bytes="$reply_bytes" -v jq="$(field median_us "$jq_line")" -v js="$(field median_us "$json_line")" \
    -v html="$(field median_us "$html_line")" -v jrss="$(field max_rss_kib "$json_line")" \
    -v hrss="$(field max_rss_kib "$html_line")" 'BEGIN {
  ratio = js / jq
  rate = bytes / 1e6 / (html / 1e6)
  rss = (jrss > hrss ? jrss : hrss) * 1024 / bytes
  printf "json      plr %.1f ms, jq %.1f ms: %.3fx of jq   (target <= 0.25x)  %s\n", js / 1000, jq / 1000, ratio, (ratio <= 0.25 ? "PASS" : "MISS")
  printf "html      %.1f ms: %.0f MB/s of reply   (target >= 200 MB/s)  %s\n", html / 1000, rate, (rate >= 200 ? "PASS" : "MISS")
  printf "peak RSS  json %.1f MB, html %.1f MB: %.2fx the reply   (target <= 3x)  %s\n", jrss / 1024, hrss / 1024, rss, (rss <= 3 ? "PASS" : "MISS")
}'
exit 0
