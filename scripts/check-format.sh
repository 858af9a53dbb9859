#!/usr/bin/env bash
# Fails, naming the places, when a source file is not laid out as .clang-format says; fix them
# with `clang-format -i FILE`. Test fixtures under tests/data are left as they are.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh clang-format
git ls-files -z -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h' \
    'fuzz/*.cpp' 'fuzz/*.h' ':!:tests/data/*' |
  xargs -0 clang-format --dry-run --Werror
