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
"$work/build/modern_f" 3
# The Python package as installed, with Debian's interpreter.
PYTHONPATH="$prefix/share/zorv/python" /usr/bin/python3 "$examples/ripple.py" 3

objects=$(curl -fsS "${http%/}/api/objects")
echo "$objects"
status=0
for entry in '"wave"' '"wave+envelope"' '"bump"' '"blob"' '"dipole"' '"dipole-cut"' \
             '"ripple"' '"ripple-cut"'; do
  # Each example sent three frames of its object.
  line=$(sed 's/}/}\n/g' <<<"$objects" | grep -F "\"name\":$entry" || true)
  if ! grep -q '"frames":3[,}]' <<<"$line"; then
    echo "missing or wrong: $entry"
    status=1
  fi
done

# The Fortran module through pkg-config alone (its include path and both
# libraries), and the shared library found at run time through the rpath
# that pkg-config gives: a program linked this way runs from any prefix.
pcdir=$(dirname "$(find "$prefix" -name zorv_api_fortran.pc -print -quit)")
PKG_CONFIG_PATH=$pcdir gfortran "$examples/modern.f90" \
  $(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs zorv_api_fortran) -o "$work/modern_pc"
"$work/modern_pc" 1
PKG_CONFIG_PATH=$pcdir cc "$examples/wave.c" $(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs zorv_api) \
  -lm -o "$work/wave_pc"
# (ldd's whole output first: with pipefail, grep -q leaving early would fail
# the pipe.)
libs=$(ldd "$work/wave_pc")
grep -q "libzorv_api.so.1 => $prefix" <<<"$libs" || { echo "$libs"; echo "shared library not found in the prefix"; status=1; }
"$work/wave_pc" 1
exit $status
