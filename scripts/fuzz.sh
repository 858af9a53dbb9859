#!/usr/bin/env bash
# Fuzzes a reader for the given number of seconds (default 600) with libFuzzer under the
# address and undefined-behaviour sanitizers. Needs clang.
# Usage: scripts/fuzz.sh [SECONDS] [bmp|coded|png|tga|jpeg]
#   bmp (the default): the BMP reader, seeds in fuzz/corpus, findings kept in fuzz/regressions
#   coded: the coded texture reader, seeds in fuzz/coded_corpus (fuzz/make_coded_corpus.py)
#   png, tga, jpeg: the PNG, TGA and JPEG readers, seeds in fuzz/picture_corpus
#   (fuzz/make_picture_corpus.py), findings kept in fuzz/picture_regressions
# Works on a copy of the seeds in build-fuzz/corpus (build-fuzz/coded_corpus), so the committed
# seeds stay small. A crashing input is written to build-fuzz/artifacts/; copy it into
# fuzz/regressions/ (BMP) under a name that says what it broke, and the replay test in
# tests/image keeps it fixed; a coded finding, once fixed, becomes a case of the malformed-file
# table in tests/coded (every seed in fuzz/coded_corpus must stay a valid file).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-600}"
reader="${2:-bmp}"
case "$reader" in
  bmp) fuzzer=fuzz_read_bmp seeds=fuzz/corpus corpus=build-fuzz/corpus extra=fuzz/regressions max_len=4096 ;;
  coded) fuzzer=fuzz_read_coded seeds=fuzz/coded_corpus corpus=build-fuzz/coded_corpus extra= max_len=26000 ;;
  png|tga|jpeg) fuzzer=fuzz_read_$reader seeds=fuzz/picture_corpus/$reader corpus=build-fuzz/${reader}_corpus
     extra=fuzz/picture_regressions/$reader max_len=8192 ;;
  *) echo "unknown reader '$reader' (bmp, coded, png, tga or jpeg)" >&2; exit 2 ;;
esac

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
CC=clang CXX=clang++ cmake -S fuzz -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz --target "$fuzzer" -j"$(nproc)"

mkdir -p "$corpus" build-fuzz/artifacts
cp -n "$seeds"/* "$corpus"/

# New inputs go to the first folder; the seeds and the past findings are read as well.
# -malloc_limit_mb makes any allocation a header could size beyond a small file a finding.
status=0
log="build-fuzz/$fuzzer.log"
[ -z "$extra" ] || mkdir -p "$extra"
build-fuzz/"$fuzzer" "$corpus" "$seeds" $extra \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=256 -malloc_limit_mb=64 -max_len="$max_len" \
  -artifact_prefix=build-fuzz/artifacts/ -print_final_stats=1 >"$log" 2>&1 || status=$?
tail -n 25 "$log"
if [ "$status" -ne 0 ]; then
  echo "fuzzer finding (status $status): see build-fuzz/artifacts/ and $log" >&2
  exit "$status"
fi
echo "fuzzed $reader reader ${seconds}s without a finding"
