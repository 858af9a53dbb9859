#!/usr/bin/env bash
# Builds what running needs (the program, its manual page and the example folder; no tests or
# benchmarks) and runs the batch on the shipped example folder (build/DazIruv2).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --run
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DPALETTISE_TESTS=OFF -DPALETTISE_BENCH=OFF >/dev/null
cmake --build build -j"$(nproc)" --target palettise man_page
# A fresh copy of the samples each time, without the results an earlier run wrote of them (which
# the run would take for textures); whatever else a user put into build/DazIruv2 stays.
scripts/fresh-samples.sh build
exec build/palettise
