#!/usr/bin/env bash
# run.sh BUILD_DIR EXAMPLES_DIR
set -euo pipefail
build=$1 examples=$2
work=$(mktemp -d)
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
cmake -S "$examples" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/build" -j 2 >/dev/null

"$prefix/bin/zorv_server" --listen 127.0.0.1:0 --http 127.0.0.1:0 >"$work/server.log" 2>&1 &
server_pid=$!
proto="" http=""
for _ in $(seq 1 100); do
  proto=$(sed -n 's/^zorv_server: protocol on \([0-9.]*:[0-9]*\).*/\1/p' "$work/server.log" | head -n 1)
  http=$(sed -n 's|^zorv_server: http on \(http://[^ ]*\).*|\1|p' "$work/server.log" | head -n 1)
  [ -n "$proto" ] && [ -n "$http" ] && break
  sleep 0.1
done
[ -n "$proto" ] && [ -n "$http" ] || { cat "$work/server.log"; echo "server did not start"; exit 1; }
export DAXOHOST=${proto%:*} DAXOPORT=${proto##*:}

"$work/build/wave_c" 3
"$work/build/field_cpp" 3
"$work/build/volume_f" 3

objects=$(curl -fsS "${http%/}/api/objects")
echo "$objects"
status=0
for entry in '"wave"' '"wave+envelope"' '"bump"' '"blob"'; do
  # Each example sent three frames of its object.
  line=$(sed 's/}/}\n/g' <<<"$objects" | grep -F "\"name\":$entry" || true)
  if ! grep -q '"frames":3[,}]' <<<"$line"; then
    echo "missing or wrong: $entry"
    status=1
  fi
done
exit $status
