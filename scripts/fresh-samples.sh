#!/usr/bin/env bash
# Puts the shipped samples into BUILD/DazIruv2 (default build/) as they are in examples/DazIruv2,
# each sample copied again and the results an earlier run wrote of it (sample.bmp.bmp,
# sample.bmp.bmp.bmp, ...) removed, so that the run without arguments does not take them for
# textures. Every other file there (a user's own textures, their results) is left alone.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
folder="$build/DazIruv2"
mkdir -p "$folder"
for sample in examples/DazIruv2/*.bmp; do
    name="$(basename "$sample")"
    result="$folder/$name.bmp"
    while [ -e "$result" ] || [ -L "$result" ]; do
        rm -f -- "$result"
        result="$result.bmp"
    done
    cp -f -- "$sample" "$folder/$name"
done
cp -f -- examples/DazIruv2/LICENSE-freedoom.txt "$folder/"
