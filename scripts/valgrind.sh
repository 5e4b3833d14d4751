#!/usr/bin/env bash
# Runs the end-to-end tests with every plr process under valgrind memcheck, on a dynamically
# linked build (valgrind cannot replace malloc in a static one). Any memory error or leak makes
# that plr exit 99, which fails its test. Reports land in build/memcheck/valgrind/.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }
cmake --preset memcheck >/dev/null
# Only what the end-to-end tests run or install.
cmake --build --preset memcheck --target plr plr-gateway plr_completions plr_e2e_tests
logs="$PWD/build/memcheck/valgrind"
rm -rf "$logs" && mkdir -p "$logs"
export PLR_TEST_WRAPPER="valgrind --quiet --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect,possible --log-file=$logs/plr-%p.log"
ctest --preset memcheck -j "${CTEST_PARALLEL_LEVEL:-8}" -L e2e "$@" || { grep -l . "$logs"/*.log 2>/dev/null | head; exit 1; }
