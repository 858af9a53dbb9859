#!/bin/sh
# One shard per core, all at once, over one folder: together they write the files of one run.
#   shards.sh TEXTURES OUT [N]      (N: how many shards; by default one per core)
# PALETTISE names the program (by default palettise on the PATH).
set -eu
textures=$1
out=$2
n=${3:-$(nproc)}
mkdir -p "$out"
pids=
k=1
while [ "$k" -le "$n" ]; do
  "${PALETTISE:-palettise}" --seed=content --no-window --no-wait -j 1 --shard="$k/$n" \
    -o "$out" "$textures" &
  pids="$pids $!"
  k=$((k + 1))
done
# Every shard is waited for; any one that failed fails the loop.
status=0
for pid in $pids; do
  wait "$pid" || status=1
done
exit $status
