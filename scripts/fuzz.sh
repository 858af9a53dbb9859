#!/usr/bin/env bash
# Fuzzes the BMP reader for the given number of seconds (default 600) with libFuzzer under the
# address and undefined-behaviour sanitizers. Needs clang.
# Usage: scripts/fuzz.sh [SECONDS]
# Works on a copy of fuzz/corpus in build-fuzz/corpus, so the committed seeds stay small.
# A crashing input is written to build-fuzz/artifacts/; copy it into fuzz/regressions/ under a
# name that says what it broke, and the replay test in tests/image keeps it fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-600}"

# The generic names follow the distribution's default clang, whatever its version.
scripts/setup.sh clang libclang-rt-dev
if ! command -v clang++ >/dev/null 2>&1; then
  echo "clang++ not found: the fuzzer needs clang (Debian packages clang and libclang-rt-dev)" >&2
  exit 1
fi

# The fuzz folder is its own small project: the rest of the tree need not build for it.
if [ -f build-fuzz/CMakeCache.txt ] && ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$PWD/fuzz" build-fuzz/CMakeCache.txt; then
  rm -rf build-fuzz/CMakeCache.txt build-fuzz/CMakeFiles
fi
CXX=clang++ cmake -S fuzz -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz --target fuzz_read_bmp -j"$(nproc)"

mkdir -p build-fuzz/corpus build-fuzz/artifacts
cp -n fuzz/corpus/* build-fuzz/corpus/

# New inputs go to the first folder; the seeds and the past findings are read as well.
# -malloc_limit_mb makes any allocation a header could size beyond a small file a finding.
status=0
build-fuzz/fuzz_read_bmp build-fuzz/corpus fuzz/corpus fuzz/regressions \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 -malloc_limit_mb=64 -max_len=4096 \
  -artifact_prefix=build-fuzz/artifacts/ -print_final_stats=1 >build-fuzz/fuzz.log 2>&1 || status=$?
tail -n 25 build-fuzz/fuzz.log
if [ "$status" -ne 0 ]; then
  echo "fuzzer finding (status $status): see build-fuzz/artifacts/ and build-fuzz/fuzz.log" >&2
  exit "$status"
fi
echo "fuzzed ${seconds}s without a finding"
