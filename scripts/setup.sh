#!/usr/bin/env bash
# Installs the Debian packages the build and tests need, when any is missing.
# Usage: scripts/setup.sh [--run] [extra package ...]
# With --run only what building and running the program needs (no test or benchmark libraries).
set -euo pipefail

packages=(build-essential cmake pkg-config libsdl2-dev libspng-dev libstb-dev libjpeg62-turbo-dev
          help2man file dpkg-dev)
if [ "${1:-}" = "--run" ]; then
  shift
else
  packages+=(libgtest-dev libgmock-dev libbenchmark-dev python3 zlib1g-dev lintian)
fi
packages+=("$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing Debian packages: ${missing[*]}" >&2
  echo "Install them with: sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq "${missing[@]}" >/dev/null
