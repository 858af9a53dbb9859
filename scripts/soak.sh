#!/usr/bin/env bash
# Soak run: COUNT copies of the sample textures under other names, processed headless to the end.
# Checks every result against the search alone, and samples the resident memory every second.
# Usage: scripts/soak.sh [COUNT] [BUILD_DIR]   (defaults: 200, build)
set -euo pipefail
cd "$(dirname "$0")/.."
count=${1:-200}
build=${2:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cp "$build/palettise" "$work/"
mkdir "$work/DazIruv2"
samples=(examples/DazIruv2/*.bmp)
for ((i = 0; i < count; i++)); do
  cp "${samples[i % ${#samples[@]}]}" "$(printf '%s/DazIruv2/soak_%04d.bmp' "$work" "$i")"
done

start=$(date +%s)
SDL_VIDEODRIVER=dummy /usr/bin/time -v "$work/palettise" </dev/null >"$work/out.txt" 2>"$work/err.txt" &
runner=$!
sleep 1
pid=$(pgrep -n -f "$work/palettise" || true)
: >"$work/rss.txt"
while kill -0 "$runner" 2>/dev/null; do
  [ -n "$pid" ] && awk '/VmRSS/ {print $2}' "/proc/$pid/status" 2>/dev/null >>"$work/rss.txt" || true
  sleep 1
done
wait "$runner"
end=$(date +%s)

done_lines=$(grep -c '\] done$' "$work/out.txt" || true)
echo "textures: $count, done lines: $done_lines, seconds: $((end - start))"
grep -E 'Maximum resident|Exit status' "$work/err.txt"
grep -v -E '^\s|Command being timed' "$work/err.txt" | head -5 || true
if [ -s "$work/rss.txt" ]; then
  echo "resident KiB: first $(head -1 "$work/rss.txt"), last $(tail -1 "$work/rss.txt"), max $(sort -n "$work/rss.txt" | tail -1), samples $(wc -l <"$work/rss.txt")"
fi

bad=0
for ((i = 0; i < count; i++)); do
  name=$(printf 'soak_%04d.bmp' "$i")
  "$build/tests/reference_search" "$work/DazIruv2/$name" "$i" "$work/reference.bmp" >/dev/null
  cmp -s "$work/reference.bmp" "$work/DazIruv2/$name.bmp" || { echo "result differs: $name"; bad=$((bad + 1)); }
done
echo "results differing from the search alone: $bad"
[ "$bad" -eq 0 ] && [ "$done_lines" -eq "$count" ]
