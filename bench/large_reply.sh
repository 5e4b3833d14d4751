#!/usr/bin/env bash
# Times `plr read 42` on two prepared read_tab replies, each beside its floor:
#   bench/large_reply.sh [PATH_TO_PLR]      (RUNS=9 by default)
# page     (24.5 MB, nearly all long strings): `plr read 42` and `--format html` against
#          floor_client reading and printing the same reply bytes raw
#          (targets <= 2.0x and <= 1.4x);
# objects  (20 MB, 45,000 small objects and long strings): `plr read 42` against `jq -S .` on
#          the same result bytes (target <= 0.20x).
# Peak RSS of plr against the reply size, on both (target <= 2.5x). Runs are interleaved, one
# of each command in turn, and medians compared. Exits 0 whether or not the targets are met.
set -euo pipefail

cd "$(dirname "$0")/.."
root=$PWD
out=$root/bench/out
runs=${RUNS:-9}
cc=${CC:-cc}

if ! command -v jq >/dev/null; then
  echo "large_reply.sh: jq is not installed (Debian: apt-get install jq); skipping the comparison" >&2
  exit 0
fi
command -v python3 >/dev/null || { echo "large_reply.sh: python3 is needed to prepare the reply" >&2; exit 1; }

mkdir -p "$out"
for program in bench_gateway floor_client timer; do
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
stop_gateway() {
  if [[ -n $gateway_pid ]]; then
    kill "$gateway_pid" 2>/dev/null || true
    wait "$gateway_pid" 2>/dev/null || true
    gateway_pid=
  fi
}
cleanup() {
  stop_gateway
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work/home XDG_DATA_HOME=$work/data PLR_DISABLE_RECORDING=1
mkdir -p "$HOME" "$XDG_DATA_HOME/Pelorin"
chmod 700 "$XDG_DATA_HOME/Pelorin"
socket=$XDG_DATA_HOME/Pelorin/gateway.sock

# Prepares a shape's reply and serves it on the socket until the next shape.
serve_shape() {
  local shape=$1
  python3 bench/make_reply.py "$shape" "$work/$shape.reply" "$work/$shape.result"
  stop_gateway
  "$out/bench_gateway" "$socket" -1 "$work/$shape.reply" &
  gateway_pid=$!
  for _ in $(seq 100); do [[ -S $socket ]] && break; sleep 0.05; done
  [[ -S $socket ]] || { echo "large_reply.sh: bench_gateway did not start" >&2; exit 1; }
}

# plr's output must be what jq prints apart from the writer's two fixed differences (" : " and
# "\/"), and the floor's the reply itself, so that the times compare the same work.
check_outputs() {
  local shape=$1
  "$plr" read 42 >"$work/plr.out"
  jq -S . "$work/$shape.result" >"$work/jq.out"
  if ! sed -e 's/" : /": /' -e 's/\\\//\//g' "$work/plr.out" | cmp -s - "$work/jq.out"; then
    echo "note: plr's JSON differs from jq -S beyond ' : ' and '\\/' (number forms, say); timing anyway" >&2
  fi
  "$plr" read 42 --format html >"$work/plr.out"
  jq -r .html "$work/$shape.result" | cmp -s - "$work/plr.out" || { echo "large_reply.sh: --format html differs from jq -r .html" >&2; exit 1; }
  "$out/floor_client" | cmp -s - "$work/$shape.reply" || { echo "large_reply.sh: floor_client printed other bytes" >&2; exit 1; }
}

# One run of each named command in turn, `runs` times, the order rotated each round so that
# drift in the machine's load falls on all alike. Commands are given as "name=command line".
time_interleaved() {
  local shape=$1 round i line
  shift
  local commands=("$@")
  local count=${#commands[@]}
  for ((round = 0; round < runs; round++)); do
    for ((i = 0; i < count; i++)); do
      local entry=${commands[$(((round + i) % count))]}
      local name=${entry%%=*}
      # shellcheck disable=SC2086 # the command line is split into its words on purpose
      if ! line=$("$out/timer" -n 1 -w 0 -a "$work/$shape.$name.samples" -- ${entry#*=}); then
        echo "large_reply.sh: a run of ${entry#*=} failed while timing: $line" >&2
        exit 1
      fi
    done
  done
}

field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<<"$2"; }
summary() { "$out/timer" -s "$work/$1.$2.samples"; }

echo "cores: $(nproc), load average: $(cut -d' ' -f1-3 /proc/loadavg), runs: $runs"

serve_shape page
check_outputs page
page_bytes=$(stat -c %s "$work/page.reply")
time_interleaved page "floor=$out/floor_client" "json=$plr read 42" "html=$plr read 42 --format html"
floor_line=$(summary page floor)
json_line=$(summary page json)
html_line=$(summary page html)
echo
echo "page reply: $page_bytes bytes"
echo "  floor_client:            $floor_line"
echo "  plr read 42:             $json_line"
echo "  plr read 42 --format html: $html_line"

serve_shape objects
check_outputs objects
objects_bytes=$(stat -c %s "$work/objects.reply")
time_interleaved objects "jq=jq -S . $work/objects.result" "json=$plr read 42" "floor=$out/floor_client"
objects_jq=$(summary objects jq)
objects_json=$(summary objects json)
objects_floor=$(summary objects floor)
echo
echo "objects reply: $objects_bytes bytes"
echo "  jq -S .:                 $objects_jq"
echo "  plr read 42:             $objects_json"
echo "  floor_client:            $objects_floor"
echo

awk -v pbytes="$page_bytes" -v floor="$(field median_us "$floor_line")" -v js="$(field median_us "$json_line")" \
    -v html="$(field median_us "$html_line")" -v jrss="$(field max_rss_kib "$json_line")" \
    -v hrss="$(field max_rss_kib "$html_line")" -v obytes="$objects_bytes" \
    -v jq="$(field median_us "$objects_jq")" -v ojs="$(field median_us "$objects_json")" \
    -v ofloor="$(field median_us "$objects_floor")" -v orss="$(field max_rss_kib "$objects_json")" 'BEGIN {
  verdict = "PASS"
  jr = js / floor; hr = html / floor; or = ojs / jq
  prss = (jrss > hrss ? jrss : hrss) * 1024 / pbytes
  orrss = orss * 1024 / obytes
  printf "page     json %.1f ms, floor %.1f ms: %.2fx the floor   (target <= 2.0x)  %s\n", js / 1000, floor / 1000, jr, (jr <= 2.0 ? "PASS" : "MISS")
  printf "page     html %.1f ms: %.2fx the floor   (target <= 1.4x)  %s\n", html / 1000, hr, (hr <= 1.4 ? "PASS" : "MISS")
  printf "objects  json %.1f ms, jq %.1f ms: %.3fx of jq   (target <= 0.20x)  %s; floor %.1f ms, %.2fx the floor\n", ojs / 1000, jq / 1000, or, (or <= 0.20 ? "PASS" : "MISS"), ofloor / 1000, ojs / ofloor
  printf "peak RSS page json %.1f MB, html %.1f MB: %.2fx the reply   (target <= 2.5x)  %s\n", jrss / 1024, hrss / 1024, prss, (prss <= 2.5 ? "PASS" : "MISS")
  printf "peak RSS objects json %.1f MB: %.2fx the reply   (target <= 2.5x)  %s\n", orss / 1024, orrss, (orrss <= 2.5 ? "PASS" : "MISS")
}'
exit 0
