#!/usr/bin/env bash
# Builds everything and runs the whole test suite.
# Usage: scripts/test.sh [CMAKE_OPTION ...]   e.g. -DPALETTISE_WERROR=ON, as CI builds
set -euo pipefail
cd "$(dirname "$0")/.."
# chromium, its driver and selenium: the --report page is tested in a real browser.
scripts/setup.sh xvfb xdotool x11-apps python3-pil clang-format chromium chromium-driver \
  python3-selenium
# Tests and benchmarks on again, should scripts/run.sh have configured build/ without them;
# warnings as errors only when asked for, whatever an earlier configuration said.
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DPALETTISE_TESTS=ON -DPALETTISE_BENCH=ON \
  -DPALETTISE_WERROR=OFF "$@" >/dev/null
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)"
