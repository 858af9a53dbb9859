#!/usr/bin/env bash
# Fails, naming the places, when a source file is not laid out as .clang-format says; fix them
# with `clang-format -i FILE`. The suite runs the same check (Format.*) when clang-format is there.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh clang-format
cmake -DSOURCE_DIR="$PWD" -DCLANG_FORMAT="$(command -v clang-format-14 || command -v clang-format)" \
      -P cmake/check_format.cmake
