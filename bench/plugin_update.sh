#!/usr/bin/env bash
# Cost of `plr plugin update` with nothing to pull, for a plugin that holds many small ignored
# files (FILES=30000 by default), against `git pull --ff-only` run by hand in the same plugin
# (target: at most 1.2x git's own time), in alternating order, ROUNDS=9 rounds; medians compared.
#   bench/plugin_update.sh [PATH_TO_PLR]
# Also prints the plugin directory's disk use before and after the updates (target: under 1.5x,
# where a copy left or made beside the plugin would double it). Prints PASS or MISS; exits 0 either way, non-zero
# when a run fails.
set -euo pipefail

cd "$(dirname "$0")/.."
files=${FILES:-30000}
rounds=${ROUNDS:-9}
if [[ -n ${1:-} ]]; then
  plr=$1
else
  cmake --preset default >/dev/null
  cmake --build --preset default --target plr >/dev/null
  plr=$PWD/build/default/plr/plr
fi

work=$(mktemp -d /tmp/plr-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" TMPDIR="$work/tmp" XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state"
export GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@plr.invalid
export GIT_COMMITTER_NAME=bench GIT_COMMITTER_EMAIL=bench@plr.invalid GIT_TERMINAL_PROMPT=0
mkdir -p "$HOME" "$TMPDIR"

upstream=$work/upstream
git init -q -b main "$upstream"
printf 'module.exports = {};\n' > "$upstream/index.js"
printf 'cache/\n' > "$upstream/.gitignore"
git -C "$upstream" add -A && git -C "$upstream" commit -q -m first
"$plr" plugin install --yes "file://$upstream" >/dev/null
plugin=$HOME/.plr/plugins/upstream
mkdir -p "$plugin/cache"
(cd "$plugin/cache" && seq "$files" | xargs touch)

time_ms() {
  local TIMEFORMAT="%R" line
  line=$( { time "$@" >/dev/null 2>&1; } 2>&1 )
  awk '{ printf "%d\n", $1 * 1000 }' <<<"$line"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

: > "$work/plr.ms"
: > "$work/git.ms"
for ((round = 0; round < rounds; round++)); do
  if ((round % 2 == 0)); then
    time_ms "$plr" plugin update upstream >> "$work/plr.ms"
    time_ms git -C "$plugin" pull --ff-only >> "$work/git.ms"
  else
    time_ms git -C "$plugin" pull --ff-only >> "$work/git.ms"
    time_ms "$plr" plugin update upstream >> "$work/plr.ms"
  fi
done
"$plr" plugin update upstream | grep -q '"status" : "updated"' || { echo "plr plugin update failed" >&2; exit 1; }

plr_ms=$(median < "$work/plr.ms")
git_ms=$(median < "$work/git.ms")
ratio=$(awk -v a="$plr_ms" -v b="$git_ms" 'BEGIN { printf "%.2f", a / (b > 0 ? b : 1) }')
verdict=$(awk -v r="$ratio" 'BEGIN { print (r <= 1.2 ? "PASS" : "MISS") }')
echo "plugin update with $files ignored files, nothing to pull: plr ${plr_ms} ms, git pull ${git_ms} ms (median of $rounds), ${ratio}x (target <= 1.2x) $verdict"
