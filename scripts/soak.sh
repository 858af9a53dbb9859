#!/usr/bin/env bash
# Soak run: COUNT copies of the sample textures under other names, processed headless to the end.
# Samples the resident memory every second, then checks every result against the search alone
# (tests/tools/reference_search, run in parallel) and the run's output and exit status.
# Usage: scripts/soak.sh [COUNT] [BUILD_DIR]   (defaults: 200, build)
# With an AddressSanitizer build, LeakSanitizer checks for leaks at the end of the run; any report
# shows on the program's standard error, which must stay empty.
set -euo pipefail
cd "$(dirname "$0")/.."
count=${1:-200}
build=${2:-build}
scripts/setup.sh time  # /usr/bin/time measures the run's peak memory
for tool in "$build/palettise" "$build/tests/reference_search"; do
  [ -x "$tool" ] || { echo "missing $tool: build it first" >&2; exit 2; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cp "$build/palettise" "$work/"
mkdir "$work/DazIruv2"
samples=(examples/DazIruv2/*.bmp)
for ((i = 0; i < count; i++)); do
  cp "${samples[i % ${#samples[@]}]}" "$(printf '%s/DazIruv2/soak_%04d.bmp' "$work" "$i")"
done

start=$(date +%s.%N)
SDL_VIDEODRIVER=dummy DISPLAY='' /usr/bin/time -v -o "$work/time.txt" "$work/palettise" \
  </dev/null >"$work/out.txt" 2>"$work/err.txt" &
runner=$!
# The program is the only child of time.
pid=""
for _ in $(seq 50); do
  pid=$(pgrep -P "$runner" || true)
  [ -n "$pid" ] && break
  sleep 0.1
done
# One line a second: seconds since the start, results written so far, resident KiB.
: >"$work/rss.txt"
while kill -0 "$runner" 2>/dev/null; do
  if [ -n "$pid" ]; then
    rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
    done_now=$(grep -c '\] done$' "$work/out.txt" || true)
    [ -n "$rss" ] && echo "$(date +%s.%N | awk -v s="$start" '{printf "%.0f", $1 - s}') $done_now $rss" >>"$work/rss.txt"
  fi
  sleep 1
done
status=0
wait "$runner" || status=$?
end=$(date +%s.%N)

done_lines=$(grep -c '\] done$' "$work/out.txt" || true)
echo "textures: $count, done lines: $done_lines, seconds: $(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.0f", b - a}'), exit status: $status"
grep -E 'Maximum resident' "$work/time.txt" || true
if [ -s "$work/rss.txt" ]; then
  # First: the first sample taken once a result was written; last: the last sample of the run.
  first=$(awk '$2 >= 1 {print; exit}' "$work/rss.txt")
  last=$(tail -1 "$work/rss.txt")
  max=$(sort -k3 -n "$work/rss.txt" | tail -1)
  echo "resident KiB (seconds, results written, KiB): first ${first:-none}; last $last; max $max; samples $(wc -l <"$work/rss.txt")"
fi
last_line=$(tail -1 "$work/out.txt")
ok=1
[ "$status" -eq 0 ] || { echo "exit status $status"; ok=0; }
[ "$done_lines" -eq "$count" ] || { echo "done lines: $done_lines of $count"; ok=0; }
[ "$last_line" = "done!" ] || { echo "last line: $last_line"; ok=0; }
if [ -s "$work/err.txt" ]; then
  echo "standard error of the run:"
  head -40 "$work/err.txt"
  ok=0
fi

# The search alone for every texture, in parallel: texture i is the run's load number i. The
# reference names end in .bmp, since the writer gives other names the raw dump layout.
export work build
seq 0 $((count - 1)) | xargs -P "$(nproc)" -I{} sh -c '
  name=$(printf "soak_%04d.bmp" {})
  "$build/tests/reference_search" "$work/DazIruv2/$name" {} "$work/reference_$name" >/dev/null &&
    cmp -s "$work/reference_$name" "$work/DazIruv2/$name.bmp" || echo "result differs: $name"
' >"$work/differ.txt"
bad=$(wc -l <"$work/differ.txt")
head "$work/differ.txt"
echo "results differing from the search alone: $bad of $count"
[ "$bad" -eq 0 ] || ok=0
[ "$ok" -eq 1 ] && echo "soak passed" || { echo "soak FAILED"; exit 1; }
