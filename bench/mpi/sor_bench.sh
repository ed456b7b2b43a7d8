#!/usr/bin/env bash
# The parallel example on R ranks (default 8) with and without sending its
# pieces every 100 sweeps, against the real server, in one run: the best
# time of each over a few alternating rounds, and their ratio (goal: within
# 1.05). The ranks' sends go to a zorv_server on a free loopback port.
#
#   bench/mpi/sor_bench.sh BUILD_DIR [ranks=8] [grid=1025] [sweeps=1000] [rounds=3]
set -euo pipefail
build=${1:?build directory}
ranks=${2:-8}
grid=${3:-1025}
sweeps=${4:-1000}
rounds=${5:-3}

server=$build/server/zorv_server
sor=$build/examples/mpi/sor_mpi
[ -x "$server" ] && [ -x "$sor" ] || { echo "build zorv_server and sor_mpi first" >&2; exit 1; }

log=$(mktemp)
"$server" --listen 127.0.0.1:0 --http 127.0.0.1:0 >"$log" 2>&1 &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null; wait "$server_pid" 2>/dev/null; rm -f "$log"' EXIT
addr=""
for _ in $(seq 1 100); do
  addr=$(sed -n 's/^zorv_server: protocol on \([0-9.]*:[0-9]*\).*/\1/p' "$log")
  [ -n "$addr" ] && break
  sleep 0.1
done
[ -n "$addr" ] || { cat "$log" >&2; exit 1; }
export DAXOHOST=${addr%:*} DAXOPORT=${addr##*:}

# More ranks than cores: waiting ranks yield the processor instead of
# polling, so that the server (and the ranks that work) get it.
mpi=(mpirun --oversubscribe --mca mpi_yield_when_idle 1 -n "$ranks")
[ "$(id -u)" -eq 0 ] && mpi+=(--allow-run-as-root)

# Seconds of the sweep loop as the program reports it (the slowest rank).
run() {
  "${mpi[@]}" "$sor" -n "$grid" -s "$sweeps" -k "$1" | sed -n 's/.* sweeps in \([0-9.]*\) s.*/\1/p'
}

best_quiet=1e30 best_send=1e30
for r in $(seq 1 "$rounds"); do
  q=$(run 0)
  s=$(run 100)
  echo "round $r: without sending ${q} s, sending every 100 sweeps ${s} s"
  best_quiet=$(awk -v a="$best_quiet" -v b="$q" 'BEGIN { print (b < a) ? b : a }')
  best_send=$(awk -v a="$best_send" -v b="$s" 'BEGIN { print (b < a) ? b : a }')
done
awk -v q="$best_quiet" -v s="$best_send" -v r="$ranks" -v g="$grid" -v n="$sweeps" 'BEGIN {
  printf "%d ranks, %d x %d, %d sweeps: best %.3f s without sending, %.3f s sending every 100 sweeps, ratio %.3f (goal: within 1.05)\n", r, g, g, n, q, s, s / q }'
