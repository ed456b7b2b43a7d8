#!/bin/sh
# plain_link.sh MODE ARCHIVE INCLUDE_DIR SOURCE_DIR WORK_DIR
#
# Proves that the archive links into C and Fortran programs with their own
# compiler drivers and no C++ runtime. MODE is one of:
#   symbols  - nm -u of the archive names no C++ runtime symbol;
#   c        - cc links link_c.c against the archive and the program runs;
#   fortran  - gfortran links link_fortran.f90 likewise;
#   queue_c, queue_fortran - queue_c.c and queue_fortran.f90 likewise, run
#              with the send queue on: its thread needs no -pthread.
# The programs run with DAXOHOST unset, so each send reports it and fails.
set -eu
mode=$1 archive=$2 include=$3 src=$4 work=$5
mkdir -p "$work"

check_output() { # program expected-lines (sorted: C and Fortran buffer apart)
  out=$(env -u DAXOHOST "$1" | LC_ALL=C sort)
  expected=$(printf '%s\n' "$2" | LC_ALL=C sort)
  if [ "$out" != "$expected" ]; then
    printf 'unexpected output of %s:\n%s\nexpected:\n%s\n' "$1" "$out" "$expected"
    exit 1
  fi
}

case $mode in
symbols)
  forbidden=$(nm -u "$archive" |
    grep -E '__cxa_|__gxx_personality|_Unwind_|_Znw|_Zna|_Zdl|_Zda|_ZSt|_ZNSt|_ZNKSt' || true)
  if [ -n "$forbidden" ]; then
    printf 'the archive needs the C++ runtime:\n%s\n' "$forbidden"
    exit 1
  fi
  ;;
c)
  cc -std=c11 -Wall -Wextra -pedantic -Werror -I"$include" "$src/link_c.c" "$archive" \
    -o "$work/link_c_plain"
  check_output "$work/link_c_plain" "Unknown server host name error ...
Unknown server host name error ...
zorv_bbser=1 zorv_bbser_=1"
  ;;
fortran)
  gfortran -Wall "$src/link_fortran.f90" "$archive" -o "$work/link_fortran_plain"
  check_output "$work/link_fortran_plain" "Unknown server host name error ...
zorv_bbser=1"
  ;;
queue_c)
  cc -std=c11 -Wall -Wextra -pedantic -Werror -I"$include" "$src/queue_c.c" "$archive" \
    -o "$work/queue_c_plain"
  ZORV_QUEUE_BYTES=64K check_output "$work/queue_c_plain" \
    "send=0 flush=0 flush0=0 stats=0/0 queued=1 sent=0 dropped=0 failed=1"
  ;;
queue_fortran)
  gfortran -Wall "$src/queue_fortran.f90" "$archive" -o "$work/queue_fortran_plain"
  ZORV_QUEUE_BYTES=64K check_output "$work/queue_fortran_plain" \
    "send=0 flush=0 stats=0 queued=1 sent=0 dropped=0 failed=1"
  ;;
*)
  echo "unknown mode $mode"
  exit 2
  ;;
esac
