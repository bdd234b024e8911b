#!/bin/sh
# iqgen's default profile passes the independent checker; broken variants
# fail it where the checker can see the fault.
set -eu
iqgen=$1
check=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
for p in default backlight flicker; do
  "$iqgen" --profile $p -o "$dir/$p.bin"
  [ "$(stat -c %s "$dir/$p.bin")" = 51316 ] || { echo "$p: wrong size"; exit 1; }
done
[ "$(python3 "$check" "$dir/default.bin")" = "sum ok, offsets ok" ]
"$iqgen" --profile default --variant long -o "$dir/long.bin"
python3 "$check" "$dir/long.bin" >/dev/null
for v in short badsum curve200; do
  "$iqgen" --profile default --variant $v -o "$dir/$v.bin"
  if python3 "$check" "$dir/$v.bin" >/dev/null; then echo "$v passed the checker"; exit 1; fi
done
echo ok
