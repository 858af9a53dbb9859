#!/usr/bin/env bash
# Builds everything with clang (Debian's default version) and runs the whole test suite: a
# second compiler finds what the first lets through.
# Usage: scripts/test-clang.sh [CMAKE_OPTION ...]   e.g. -DPALETTISE_WERROR=ON, as CI builds
set -euo pipefail
cd "$(dirname "$0")/.."
# chromium, its driver and selenium: the --report page is tested in a real browser.
scripts/setup.sh clang xvfb xdotool x11-apps python3-pil clang-format chromium chromium-driver \
  python3-selenium
CC=clang CXX=clang++ cmake -S . -B build-clang -DCMAKE_BUILD_TYPE=Release -DPALETTISE_TESTS=ON \
  -DPALETTISE_BENCH=ON "$@" >/dev/null
cmake --build build-clang -j"$(nproc)"
ctest --test-dir build-clang --output-on-failure -j"$(nproc)"
