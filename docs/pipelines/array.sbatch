#!/bin/sh
# One array task per shard of a folder that every node of the cluster sees at the same path.
#   sbatch --array=1-N --wait array.sbatch TEXTURES OUT STATUS
# Task K of N runs --shard=K/N and writes its exit status to STATUS/K, since sbatch --wait
# does not tell reliably whether every task of an array succeeded.
# PALETTISE names the program (by default palettise on the PATH).
#SBATCH --job-name=palettise
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
k=$SLURM_ARRAY_TASK_ID
n=$SLURM_ARRAY_TASK_COUNT
"${PALETTISE:-palettise}" --seed=content --no-window --no-wait -j "${SLURM_CPUS_PER_TASK:-1}" \
  --shard="$k/$n" -o "$2" "$1"
status=$?
echo "$status" >"$3/$k"
exit "$status"
