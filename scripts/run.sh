#!/usr/bin/env bash
# Builds what running needs (the program, its manual page and the example folder; no tests or
# benchmarks) and runs the batch on the shipped example folder (build/DazIruv2).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --run
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DPALETTISE_TESTS=OFF -DPALETTISE_BENCH=OFF >/dev/null
# A fresh copy of the samples each time, so results of an earlier run are not taken as textures.
rm -rf build/DazIruv2
cmake --build build -j"$(nproc)" --target palettise man_page example_folder
exec build/palettise
