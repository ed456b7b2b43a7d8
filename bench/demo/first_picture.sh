#!/usr/bin/env bash
# Time from a fresh clone to the demo's first picture, for each revision
# given, in one run: git clone, then `./scripts/demo --once` (packages
# already installed: apt and the npm cache), until out/phi2d.png exists.
# Prints the wall time and the CPU time (user + system of every process the
# demo started; on a shared machine the CPU time is the steadier figure:
# on an idle 2-core machine the wall time is about half of it, plus the
# waits).
#
#   bench/demo/first_picture.sh [REV ...]     (default: HEAD)
#   e.g. bench/demo/first_picture.sh ad647c7~1 HEAD
set -euo pipefail
repo=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)
[ $# -gt 0 ] || set -- HEAD
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for rev in "$@"; do
  sha=$(git -C "$repo" rev-parse --short "$rev^{commit}")
  dir=$work/$sha
  start=$(date +%s.%N)
  git clone -q --no-checkout "$repo" "$dir"
  git -C "$dir" checkout -q "$sha"
  # The demo's own log goes to a file; only the figures are printed.
  /usr/bin/time -f "%U %S" -o "$work/cpu" \
    bash -c 'cd "$1" && ./scripts/demo --once' _ "$dir" >"$work/$sha.log" 2>&1 \
    || { tail -n 20 "$work/$sha.log" >&2; echo "demo at $sha failed" >&2; exit 1; }
  end=$(date +%s.%N)
  [ -s "$dir/out/phi2d.png" ] || { echo "no picture at $sha" >&2; exit 1; }
  read -r user sys <"$work/cpu"
  awk -v r="$rev" -v s="$sha" -v a="$start" -v b="$end" -v u="$user" -v y="$sys" \
    -v l="$(cut -d' ' -f1 /proc/loadavg)" 'BEGIN {
      printf "%-12s %s: first picture after %.0f s wall, %.0f s CPU (load average %s at the end)\n",
             r, s, b - a, u + y, l }'
  rm -rf "$dir"
done
