#!/usr/bin/env bash
# Installs what plr needs to build and test: Debian packages on Linux, the Homebrew line on macOS.
set -euo pipefail

if [[ "$(uname -s)" == Darwin ]]; then
  echo "brew install cmake ninja pkg-config nlohmann-json rapidjson cli11 utf8proc googletest google-benchmark git zsh fish"
  exit 0
fi

packages=(
  cmake ninja-build g++ pkg-config git
  nlohmann-json3-dev rapidjson-dev libcli11-dev libutf8proc-dev uuid-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev valgrind
  zsh fish
  e2fsprogs
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -ne 0 ]] && sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
