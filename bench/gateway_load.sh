#!/usr/bin/env bash
# The stand-in gateway under load:
#   1. "status" answer times beside clients that loop 2048x2048 screenshots (target: a few
#      milliseconds however many screenshot clients there are);
#   2. the gateway's peak memory while 16 clients send 1 MB objects of 87,000 keys at once
#      (target: within the bound on what requests and replies hold, 160 MiB, plus the gateway's
#      own), and what it keeps once idle again;
#   3. its peak memory while 64 clients read a 16 MiB page ("read_tab") 6 s after asking, and
#      at once (target: the documented "about 250 MiB"), and what it keeps once idle;
#   4. its resident size while 256 waits with 1 MB selectors are sent (target: the 32 MiB bound
#      on what the waits kept aside hold, the others told busy);
#   5. a stop 3 s into drawing a 2048x2048 screenshot of 16,000 elements (target: the client
#      gets one line, "gateway_stopping", and the gateway ends within its 30 s bound);
#   6. a page of 47 MiB asked for beside 25 waits of 1 MB kept aside and one screenshot left
#      unread, a "status" behind it (target: the status within a second, the page within
#      seconds);
#   7. the same with a page of 60 fields filled with 1 MB each instead (target: the same);
#   8. a small "read_tab" after 60 clients have asked for a 16 MiB page and 3 have read theirs
#      (target: under a second);
#   9. 160 "replace_tab" and 160 "fill_tab" of 1 MB on one tab, then its page (target: the
#      gateway within its bound, the changes past a tab's page state refused).
#   bench/gateway_load.sh [PATH_TO_PLR_GATEWAY]   (CLIENTS="6 9 10 16 24" SAMPLES=200
#   SECTIONS="1 2 3 4 5 6 7 8 9" by default)
# Without a path, plr-gateway is built with the default preset. Exits 0 whether or not the
# targets are met; a failure to build or to talk to the gateway exits non-zero.
set -euo pipefail

cd "$(dirname "$0")/.."
root=$PWD
out=$root/bench/out
clients_list=${CLIENTS:-"6 9 10 16 24"}
samples=${SAMPLES:-200}
sections=" ${SECTIONS:-1 2 3 4 5 6 7 8 9} "
run() { [[ $sections == *" $1 "* ]]; }
cc=${CC:-cc}

mkdir -p "$out"
"$cc" -O2 -Wall -Wextra -Werror -pthread -o "$out/gateway_load" bench/gateway_load.c

if [[ $# -ge 1 ]]; then
  gateway_binary=$(realpath "$1")
else
  cmake --preset default >/dev/null
  cmake --build --preset default --target plr-gateway >/dev/null
  gateway_binary=$root/build/default/gateway/plr-gateway
fi

work=$(mktemp -d /tmp/plr-bench-XXXXXX)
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
export HOME=$work/home XDG_DATA_HOME=$work/data XDG_STATE_HOME=$work/state
mkdir -p "$HOME"
socket=$work/gateway.sock

# Elements over the page of tab 11, so that drawing a screenshot takes a while; tab 12 holds a
# page of 16 MiB of text, tab 13 16,000 elements over its whole page.
{
  cat <<'EOF'
{
  "messages": [
    {"type": "hello", "extensionId": "ext-1", "version": "1.2.0"},
    {"type": "tab_permitted", "tabId": 11, "url": "https://shop.example/cart", "title": "Cart", "origin": "https://shop.example"},
    {"type": "tab_permitted", "tabId": 12, "url": "https://docs.example/long", "title": "Long", "origin": "https://docs.example"},
    {"type": "tab_permitted", "tabId": 13, "url": "https://docs.example/busy", "title": "Busy", "origin": "https://docs.example"},
    {"type": "tab_permitted", "tabId": 15, "url": "https://docs.example/form", "title": "Form", "origin": "https://docs.example"}
  ],
  "tabs": {"11": {"elements": [
    {"kind": "div", "selector": "#a", "rect": {"x": 0, "y": 0, "width": 1280, "height": 800}},
    {"kind": "button", "selector": "#b", "rect": {"x": 10, "y": 10, "width": 300, "height": 200}}
  ]},
  "12": {"read": {"text":
EOF
  printf '"'
  head -c $((16 * 1024 * 1024)) /dev/zero | tr '\0' x
  printf '"}},\n  "13": {"elements": ['
  separator=
  for ((i = 0; i < 16000; i++)); do
    printf '%s{"selector": "#e%d", "rect": {"x": 0, "y": 0, "width": 1280, "height": 800}}' "$separator" "$i"
    separator=,
  done
  printf ']},\n  "15": {"elements": ['
  separator=
  for ((i = 0; i < 160; i++)); do
    printf '%s{"kind": "input", "selector": "#f%d"}, {"kind": "div", "selector": "#r%d"}' "$separator" "$i" "$i"
    separator=,
  done
  printf ']}}}\n'
} >"$work/scenario.json"

# Tab 11 as above, tab 14 a page of 47 MiB of text.
{
  sed -n '/"messages"/,/^  \]/p' "$work/scenario.json" | sed 's/"tabId": 15/"tabId": 14/'
  printf '  "tabs": {"11": {"elements": [{"kind": "div", "selector": "#a", "rect": {"x": 0, "y": 0, "width": 1280, "height": 800}}]},\n'
  printf '  "14": {"read": {"text": "'
  head -c $((47 * 1024 * 1024)) /dev/zero | tr '\0' p
  printf '"}}}}\n'
} | sed '1s/^/{\n/' >"$work/large.json"

start_gateway() {
  "$gateway_binary" --scenario "${1:-$work/scenario.json}" --socket "$socket" --audit-log "$work/audit.jsonl" \
    2>"$work/gateway.log" &
  gateway_pid=$!
  for _ in $(seq 1200); do grep -q "^listening on" "$work/gateway.log" && return; sleep 0.05; done
  cat "$work/gateway.log" >&2
  exit 1
}
kib() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$gateway_pid/status"; }

if run 1; then
echo "1. status beside screenshot clients ($samples requests each)"
for clients in $clients_list; do
  start_gateway
  "$out/gateway_load" "$socket" screenshots "$clients" "$samples"
  stop_gateway
done
fi

if run 2; then
echo
echo "2. 16 clients sending 1 MB objects of 87,000 keys"
start_gateway
for round in 1 2 3; do
  "$out/gateway_load" "$socket" wide 16 >/dev/null
  # Idle: what the gateway keeps once every reply is out.
  sleep 1
  echo "round $round: peak $(( $(kib VmHWM) / 1024 )) MiB, idle $(( $(kib VmRSS) / 1024 )) MiB"
done
stop_gateway

fi
if run 3; then
echo
echo "3. 64 clients reading a 16 MiB page"
for delay in 6000 0; do
  start_gateway
  "$out/gateway_load" "$socket" pages 64 "$delay"
  sleep 1
  echo "read $delay ms after asking: peak $(( $(kib VmHWM) / 1024 )) MiB, idle $(( $(kib VmRSS) / 1024 )) MiB"
  stop_gateway
done

fi
if run 4; then
echo
echo "4. 256 waits with 1 MB selectors"
start_gateway
echo "at the start: $(( $(kib VmRSS) / 1024 )) MiB"
"$out/gateway_load" "$socket" waits 256 1000000 "$gateway_pid"
stop_gateway

fi
if run 5; then
echo
echo "5. a stop while a screenshot of 16,000 elements is drawn"
start_gateway
"$out/gateway_load" "$socket" stop "$gateway_pid"
stop_gateway
fi
if run 6; then
echo
echo "6. a page of 47 MiB beside 25 waits kept aside and one unread screenshot, a status behind it"
start_gateway "$work/large.json"
"$out/gateway_load" "$socket" behind 14 25 0
stop_gateway
fi

if run 7; then
echo
echo "7. a page of 60 fields filled with 1 MB, one unread screenshot, a status behind it"
start_gateway
"$out/gateway_load" "$socket" behind 15 0 60
stop_gateway
fi

if run 8; then
echo
echo "8. a small read_tab after 60 clients asked for a 16 MiB page and 3 read theirs"
start_gateway
"$out/gateway_load" "$socket" small 60
stop_gateway
fi

if run 9; then
echo
echo "9. 160 replace_tab and 160 fill_tab of 1 MB on one tab, then its page"
start_gateway
"$out/gateway_load" "$socket" state 15 160 "$gateway_pid"
stop_gateway
fi
exit 0
