#!/bin/sh
# The AE log table equals an awk regeneration of its rule.
set -eu
dump=$1
"$dump" > "${TMPDIR:-/tmp}/aelog2.$$"
awk 'BEGIN { print 0, 0; for (i = 1; i <= 2560; i++) printf "%d %d\n", i, int(log(i) / log(2) * 16384 + 0.5) }' \
  > "${TMPDIR:-/tmp}/aelog2_awk.$$"
rc=0
cmp -s "${TMPDIR:-/tmp}/aelog2.$$" "${TMPDIR:-/tmp}/aelog2_awk.$$" || { echo "log table differs"; diff "${TMPDIR:-/tmp}/aelog2.$$" "${TMPDIR:-/tmp}/aelog2_awk.$$" | head; rc=1; }
rm -f "${TMPDIR:-/tmp}/aelog2.$$" "${TMPDIR:-/tmp}/aelog2_awk.$$"
exit $rc
