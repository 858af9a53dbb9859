#!/usr/bin/env bash
# The whole suite under AddressSanitizer with UndefinedBehaviorSanitizer, and the threaded tests
# (workers against concurrent readers, whole batch runs) under ThreadSanitizer, both in the
# Checked build, where assert() is on.
# Usage: scripts/test-sanitizers.sh [CMAKE_OPTION ...]
set -euo pipefail
cd "$(dirname "$0")/.."
# chromium, its driver and selenium: the --report page is tested in a real browser.
scripts/setup.sh xvfb xdotool x11-apps python3-pil clang-format chromium chromium-driver \
  python3-selenium
jobs=$(nproc)

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Checked -DPALETTISE_SANITIZE=address,undefined \
      -DPALETTISE_BENCH=OFF "$@" >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"

cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Checked -DPALETTISE_SANITIZE=thread \
      -DPALETTISE_BENCH=OFF "$@" >/dev/null
cmake --build build-tsan -j"$jobs"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -j"$jobs" -R 'RunWorker|RunThoroughWorker|BatchRun'
