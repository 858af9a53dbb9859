#!/usr/bin/env bash
# Runs the job array of docs/pipelines.md (docs/pipelines/array.sbatch) on a one-node Slurm
# cluster started on this machine, and checks that the array's results are the same bytes as one
# run over the same folder.
#
# Usage: scripts/slurm-array.sh [BUILD_DIR] [TASKS]
#   BUILD_DIR  the build holding the palettise executable (default: build)
#   TASKS      the array's size, one task per shard of the folder (default: 3)
#
# Everything the cluster keeps (munge's key, socket and seed, the daemons' state, spool, logs,
# sockets and pid files) lives in one scratch folder, so the machine's own Slurm or munge set-up
# is neither read nor changed. Needs root (the daemons run as root) and Debian's slurm-wlm and
# munge, which are installed when missing. The daemons and any job left over are stopped at the
# end, by their process ids, whatever happened. A cluster that cannot start is a failure, said
# with the reason and the daemons' logs: this script never passes without running the array.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
tasks=${2:-3}
exe=$build/palettise
samples=$PWD/examples/DazIruv2

fail() {
  echo "slurm-array: $*" >&2
  exit 1
}

[ -x "$exe" ] || fail "no executable at $exe (build first)"
[[ $tasks =~ ^[1-9][0-9]*$ ]] || fail "TASKS must be a whole number from 1"
[ "$(id -u)" -eq 0 ] || fail "the one-node cluster runs its daemons as root; run as root"
scripts/setup.sh slurm-wlm munge >/dev/null

# Short, since a socket path has a limit of about a hundred bytes.
scratch=$(mktemp -d -t palettise-slurm.XXXXXX)
chmod 755 "$scratch"
mkdir -m 755 "$scratch"/{munge,state,spool,log,run}
mkdir -m 755 "$scratch"/{textures,single,status}

daemon_pids=()
daemon_names=()
cleanup() {
  local status=$?
  # Jobs first, while the controller runs: a daemon stopped under a running job leaves its
  # processes behind.
  if [ ${#daemon_pids[@]} -ge 2 ] && kill -0 "${daemon_pids[1]}" 2>/dev/null; then
    SLURM_CONF=$scratch/slurm.conf timeout 10 scancel --quiet --user=root 2>/dev/null || true
  fi
  # Reverse order of starting: slurmd, slurmctld, munged.
  for ((i = ${#daemon_pids[@]} - 1; i >= 0; i--)); do
    kill "${daemon_pids[i]}" 2>/dev/null || true
  done
  for pid in "${daemon_pids[@]}"; do
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ $status -ne 0 ] && [ -d "$scratch/log" ]; then
    for log in "$scratch"/log/*; do
      # A daemon's console repeats its log, unless it ended before it opened the log.
      [ -s "$log" ] || continue
      [[ $log == *.console ]] && [ -s "${log%.console}.log" ] && continue
      echo "--- last lines of $(basename "$log")" >&2
      tail -n 15 "$log" >&2
    done
  fi
  rm -rf "$scratch"
  exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A free port of the loopback, so that two runs at once (or a cluster of the machine's own) never
# meet.
free_port() {
  python3 - <<'EOF'
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
EOF
}

# munge: a fresh key of its own (600, as munged demands), every path in the scratch folder.
dd if=/dev/urandom of="$scratch/munge/munge.key" bs=1024 count=1 status=none
chmod 600 "$scratch/munge/munge.key"
munged --foreground --force \
  --socket="$scratch/munge/munge.socket" \
  --key-file="$scratch/munge/munge.key" \
  --pid-file="$scratch/run/munged.pid" \
  --log-file="$scratch/log/munged.log" \
  --seed-file="$scratch/munge/munge.seed" >"$scratch/log/munged.console" 2>&1 &
daemon_pids+=($!)
daemon_names+=(munged)
for _ in $(seq 50); do
  [ -S "$scratch/munge/munge.socket" ] && break
  kill -0 "${daemon_pids[0]}" 2>/dev/null || fail "munged ended at start (see its log below)"
  sleep 0.1
done
[ -S "$scratch/munge/munge.socket" ] || fail "munged made no socket within 5 s"

cores=$(nproc)
# slurmctld knows itself by the machine's short name; the address keeps it on the loopback.
host=$(hostname -s)
cat >"$scratch/slurm.conf" <<EOF
ClusterName=palettise
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$(free_port)
SlurmdPort=$(free_port)
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$scratch/munge/munge.socket
StateSaveLocation=$scratch/state
SlurmdSpoolDir=$scratch/spool
SlurmctldPidFile=$scratch/run/slurmctld.pid
SlurmdPidFile=$scratch/run/slurmd.pid
SlurmctldLogFile=$scratch/log/slurmctld.log
SlurmdLogFile=$scratch/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
SchedulerType=sched/builtin
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
JobCompType=jobcomp/none
MpiDefault=none
SwitchType=switch/none
ReturnToService=2
MinJobAge=2
InactiveLimit=0
KillWait=5
NodeName=localnode NodeAddr=127.0.0.1 CPUs=$cores State=UNKNOWN
PartitionName=check Nodes=localnode Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF=$scratch/slurm.conf

slurmctld -D -i -f "$SLURM_CONF" >"$scratch/log/slurmctld.console" 2>&1 &
daemon_pids+=($!)
daemon_names+=(slurmctld)
slurmd -D -N localnode -f "$SLURM_CONF" >"$scratch/log/slurmd.console" 2>&1 &
daemon_pids+=($!)
daemon_names+=(slurmd)

# The node must come up idle before anything is submitted.
up=
for _ in $(seq 100); do
  for i in "${!daemon_pids[@]}"; do
    kill -0 "${daemon_pids[i]}" 2>/dev/null || fail "${daemon_names[i]} ended at start (see the logs below)"
  done
  if state=$(sinfo --noheader --nodes=localnode --format=%T 2>/dev/null) && [ "$state" = idle ]; then
    up=1
    break
  fi
  sleep 0.1
done
[ -n "$up" ] || fail "the node did not come up idle within 10 s (last state: ${state:-none})"

# The shared folder: the samples, as one run and as the array's tasks see them.
cp "$samples"/*.bmp "$scratch/textures/"
"$exe" --seed=content --no-window --no-wait -o "$scratch/single" "$scratch/textures" \
  >"$scratch/single.out" 2>&1 || fail "the single run failed: $(cat "$scratch/single.out")"

# The array of docs/pipelines.md as it stands, one task per shard, each writing its own status.
start=$(date +%s%N)
PALETTISE=$exe sbatch --wait --quiet --array=1-"$tasks" --output="$scratch/log/task-%a.out" \
  docs/pipelines/array.sbatch "$scratch/textures" "$scratch/array" "$scratch/status" ||
  echo "slurm-array: sbatch --wait said $? (the tasks' own statuses decide)" >&2
end=$(date +%s%N)

for k in $(seq "$tasks"); do
  if [ ! -f "$scratch/status/$k" ]; then
    cat "$scratch/log/task-$k.out" >&2 || true
    fail "task $k recorded no status"
  fi
  s=$(cat "$scratch/status/$k")
  if [ "$s" != 0 ]; then
    cat "$scratch/log/task-$k.out" >&2 || true
    fail "task $k ended with status $s"
  fi
done
if ! diff -r "$scratch/single" "$scratch/array" >&2; then
  fail "the array's results differ from the single run's"
fi
count=$(find "$scratch/array" -type f | wc -l)
[ "$count" -gt 0 ] || fail "no result was written"
echo "slurm-array: $tasks tasks wrote the $count files of the single run, byte for byte" \
  "($(((end - start) / 1000000)) ms from submission to the array's end)"
