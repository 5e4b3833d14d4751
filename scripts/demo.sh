#!/usr/bin/env bash
# Starts the stand-in gateway on the demo scenario and runs a short plr session against it, in a
# temporary home so that nothing of the user's own is touched.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target plr plr-gateway >/dev/null

work=$(mktemp -d /tmp/plr-demo-XXXXXX)
export HOME="$work/home" TMPDIR="$work/tmp" XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state"
mkdir -p "$HOME" "$TMPDIR"
export PATH="$PWD/build/default/plr:$PATH"

build/default/gateway/plr-gateway --scenario gateway/scenarios/demo.json 2>"$work/gateway.log" &
gateway=$!
trap 'kill "$gateway" 2>/dev/null; wait "$gateway" 2>/dev/null; rm -rf "$work"' EXIT

socket="$XDG_DATA_HOME/Pelorin/gateway.sock"
for _ in $(seq 200); do
  [[ -S "$socket" ]] && break
  kill -0 "$gateway" 2>/dev/null || { cat "$work/gateway.log" >&2; exit 1; }
  sleep 0.05
done

run() {
  printf '\n$ plr %s\n' "$*"
  plr "$@" || printf '(exit status %d)\n' "$?"
}

run status
run tabs --compact
run tabs --format text
run inspect
run audit --lines 3
run read t1 --as-markdown --format markdown
run read t2 --selector article --format text
run table t1 --format markdown
run screenshot t1 --x 0 --y 0 --width 320 --height 200 --out "~/cart-top.png"
run screenshot --latest
run console t1

# Acting in shared tabs, each action read back from the gateway.
run fill t1 --selector '#coupon' --value SAVE10
run read t1 --selector '#coupon' --format text
run click t1 --selector button.checkout
run audit --lines 1
run navigate t2 https://docs.example.org/guide/configure
run tabs --compact
run revoke --match-title '*管理画面*'
run tabs --compact

# A recorded flow: record runs in the background until Ctrl+C (here SIGINT), then replays.
printf '\n$ plr record t1 --out "$work/checkout.json" --name checkout &\n'
plr record t1 --out "$work/checkout.json" --name checkout >"$work/record.out" &
record=$!
for _ in $(seq 200); do
  [[ $(wc -l <"$work/record.out") -ge 2 ]] && break
  kill -0 "$record" 2>/dev/null || break
  sleep 0.05
done
cat "$work/record.out"
run fill t1 --selector '#coupon' --value SPRING
run click t1 --selector button.apply-coupon
run scroll t1 --dy 400
printf '\n$ kill -INT %%1\n'
kill -INT "$record"
wait "$record" || printf '(exit status %d)\n' "$?"
printf '\n$ cat %s\n' "$work/checkout.json"
cat "$work/checkout.json"
run replay "$work/checkout.json" --dry-run
run replay "$work/checkout.json"

# A gateway plugin from a local folder, installed into the demo's home, listed and removed.
mkdir -p "$work/hello-plugin"
printf 'module.exports = {};\n' >"$work/hello-plugin/index.js"
printf '{"name": "hello", "version": "0.1.0", "description": "Demo plugin"}\n' >"$work/hello-plugin/plugin.json"
run plugin install "$work/hello-plugin" --yes
run plugin list
run plugin list --loaded
run plugin uninstall hello-plugin

# The skill for coding agents, installed into the demo's temporary home (a CODEX_HOME of the
# user's own would send the Codex copy out of it).
unset CODEX_HOME
run install-skill
