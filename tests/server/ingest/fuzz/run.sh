#!/bin/sh
# Builds the protocol decoder's libFuzzer target with clang and runs it for a
# bounded time on a seed corpus made by the sender library's encoder.
#   run.sh OUT_DIR SOURCE_DIR SEED_PROGRAM [SECONDS]
# Exits 77 (reported as skipped) only when clang++ is not installed.
set -eu
out=$1
src=$2
seeds_program=$3
seconds=${4:-20}
cxx=${FUZZ_CXX:-clang++}

if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "SKIPPED: $cxx not found; the decoder fuzz test needs clang with libFuzzer"
  exit 77
fi

mkdir -p "$out/seeds" "$out/corpus"
"$seeds_program" "$out/seeds"

"$cxx" -std=c++20 -g -O1 -Wall -Wextra \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$src/server" -I"$src/client" \
  "$src/tests/server/ingest/fuzz/decoder_fuzz.cpp" "$src/server/ingest/decoder.cpp" \
  -o "$out/decoder_fuzz"

# New inputs go into corpus/ (kept between runs); crashes into OUT_DIR.
exec "$out/decoder_fuzz" -max_total_time="$seconds" -max_len=8192 \
  -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$out/" "$out/corpus" "$out/seeds"
