#!/usr/bin/env bash
# Runs the end-to-end tests of plr in the Release tree with every plr they start under valgrind
# memcheck: its dynamically linked twin, plr-dynamic (valgrind cannot replace malloc in a static
# executable). Any memory error or leak makes that plr exit 99, which fails its test. Reports land
# in build/default/valgrind/.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
cmake --preset default >/dev/null
# Only what these tests run or install.
cmake --build --preset default --target plr plr-dynamic plr-gateway plr_completions plr_e2e_tests
logs="$PWD/build/default/valgrind"
rm -rf "$logs" && mkdir -p "$logs"
export PLR_TEST_WRAPPER="valgrind --quiet --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect,possible --log-file=$logs/plr-%p.log"
ctest --preset memcheck -j "${CTEST_PARALLEL_LEVEL:-$(( $(nproc) * 2 ))}" "$@" || { grep -l . "$logs"/*.log 2>/dev/null | head; exit 1; }
