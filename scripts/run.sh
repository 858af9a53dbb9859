#!/usr/bin/env bash
# Builds everything and runs the batch on the shipped example folder (build/DazIruv2).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
# A fresh copy of the samples each time, so results of an earlier run are not taken as textures.
rm -rf build/DazIruv2
cmake --build build -j"$(nproc)"
exec build/palettise
