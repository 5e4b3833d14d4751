#!/usr/bin/env bash
# Costs of flows on the stand-in gateway:
#   1. replaying a 1000-step flow against the same 1000 steps as separate plr commands
#      (target: replay at least 5x cheaper);
#   2. a recorded tab command (plr click while a recording of its tab runs) against the same
#      command without a recording (target: at most 1.2x).
#   bench/flows.sh          (STEPS=1000 CLICKS=300 ROUNDS=3 by default)
# Replay's wall time is mostly the gateway's answer time, which on a virtual machine is dominated
# by waking idle CPUs; PIN_CPU=N runs the gateway and every plr on CPU N to take that out.
# Prints both ratios with PASS or MISS; exits 0 either way, non-zero when a run fails.
set -euo pipefail

cd "$(dirname "$0")/.."
steps=${STEPS:-1000}
clicks=${CLICKS:-300}
rounds=${ROUNDS:-3}

cmake --preset default >/dev/null
cmake --build --preset default --target plr plr-gateway >/dev/null
plr=$PWD/build/default/plr/plr
gateway_binary=$PWD/build/default/gateway/plr-gateway
if [[ -n ${PIN_CPU:-} ]]; then
  taskset -cp "$PIN_CPU" $$ >/dev/null  # inherited by everything started from here
fi

work=$(mktemp -d /tmp/plr-bench-XXXXXX)
export HOME="$work/home" TMPDIR="$work/tmp" XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state"
mkdir -p "$HOME" "$TMPDIR"
gateway_pid= record_pid=
cleanup() {
  [[ -n $record_pid ]] && { kill "$record_pid" 2>/dev/null || true; wait "$record_pid" 2>/dev/null || true; }
  [[ -n $gateway_pid ]] && { kill "$gateway_pid" 2>/dev/null || true; wait "$gateway_pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

"$gateway_binary" --scenario gateway/scenarios/demo.json 2>"$work/gateway.log" &
gateway_pid=$!
socket="$XDG_DATA_HOME/Pelorin/gateway.sock"
for _ in $(seq 200); do [[ -S $socket ]] && break; sleep 0.05; done
[[ -S $socket ]] || { cat "$work/gateway.log" >&2; exit 1; }
tab=101

# "wall cpu" in milliseconds for the command given; cpu is the user and system time of plr
# (the gateway is a separate process and not counted).
time_ms() {
  local TIMEFORMAT="%R %U %S" line
  line=$( { time "$@" >/dev/null 2>&1; } 2>&1 )
  awk '{ printf "%d %d\n", $1 * 1000, ($2 + $3) * 1000 }' <<<"$line"
}
separate_commands() {
  for ((i = 0; i < steps; i++)); do "$plr" scroll "$tab" --dy 10 >/dev/null; done
}
clicks_run() {
  for ((i = 0; i < clicks; i++)); do "$plr" click "$tab" --selector button.checkout >/dev/null; done
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# 1. Replay against separate commands, in alternating order.
flow=$work/flow.json
{
  printf '{"tabId":%s,"steps":[' "$tab"
  for ((i = 0; i < steps; i++)); do
    ((i > 0)) && printf ','
    printf '{"op":"scroll","dy":10}'
  done
  printf ']}\n'
} >"$flow"
"$plr" replay "$flow" >/dev/null
replay_wall=0 replay_cpu=0 separate_wall=0 separate_cpu=0
add() { # add WALL_VAR CPU_VAR "wall cpu"
  local wall cpu
  read -r wall cpu <<<"$3"
  printf -v "$1" %d $(( ${!1} + wall ))
  printf -v "$2" %d $(( ${!2} + cpu ))
}
for ((r = 0; r < rounds; r++)); do
  if ((r % 2 == 0)); then
    add replay_wall replay_cpu "$(time_ms "$plr" replay "$flow")"
    add separate_wall separate_cpu "$(time_ms separate_commands)"
  else
    add separate_wall separate_cpu "$(time_ms separate_commands)"
    add replay_wall replay_cpu "$(time_ms "$plr" replay "$flow")"
  fi
done
echo "replay of $steps steps: $((replay_wall / rounds)) ms wall, $((replay_cpu / rounds)) ms cpu"
echo "$steps separate commands: $((separate_wall / rounds)) ms wall, $((separate_cpu / rounds)) ms cpu"
for kind in wall cpu; do
  r_var=replay_$kind s_var=separate_$kind
  replay_ratio=$(ratio "${!s_var}" "$(( ${!r_var} > 0 ? ${!r_var} : 1 ))")
  verdict=$(awk -v r="$replay_ratio" 'BEGIN { print (r >= 5 ? "PASS" : "MISS") }')
  echo "replay is ${replay_ratio}x cheaper in $kind time (target >= 5x): $verdict"
done

# 2. The journal's cost on a recorded command.
plain_wall=0 plain_cpu=0 recorded_wall=0 recorded_cpu=0
for ((r = 0; r < rounds; r++)); do
  add plain_wall plain_cpu "$(time_ms clicks_run)"
  "$plr" record "$tab" --out "$work/recorded.json" >"$work/record.out" &
  record_pid=$!
  for _ in $(seq 200); do [[ $(wc -l <"$work/record.out") -ge 2 ]] && break; sleep 0.05; done
  add recorded_wall recorded_cpu "$(time_ms clicks_run)"
  kill -INT "$record_pid"
  wait "$record_pid"
  record_pid=
  recorded=$(grep -c '"op" : "click"' "$work/recorded.json")
  [[ $recorded -eq $clicks ]] || { echo "flows.sh: $recorded of $clicks clicks recorded" >&2; exit 1; }
done
echo "plr click x$clicks without a recording: $((plain_wall / rounds)) ms wall, $((plain_cpu / rounds)) ms cpu"
echo "plr click x$clicks recorded: $((recorded_wall / rounds)) ms wall, $((recorded_cpu / rounds)) ms cpu"
for kind in wall cpu; do
  p_var=plain_$kind r_var=recorded_$kind
  journal_ratio=$(ratio "${!r_var}" "$(( ${!p_var} > 0 ? ${!p_var} : 1 ))")
  verdict=$(awk -v r="$journal_ratio" 'BEGIN { print (r <= 1.2 ? "PASS" : "MISS") }')
  echo "a recorded command costs ${journal_ratio}x in $kind time (target <= 1.2x): $verdict"
done
