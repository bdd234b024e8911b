#!/bin/sh
# isp_iq over the bins make_bins.py writes: check's status per variant, and
# load/get/set on the tool's own host board.
set -u
tool=$1
maker=$2
dir=$(mktemp -d /tmp/kova-isp-iq-XXXXXX) || exit 1
trap 'rm -rf "$dir"' EXIT
/usr/bin/python3 "$maker" "$dir" || exit 1
fail=0
expect() {  # status, then the command
    want=$1
    shift
    "$@" >"$dir/out" 2>&1
    got=$?
    if [ "$got" != "$want" ]; then
        echo "FAIL: $* gave $got, want $want"
        cat "$dir/out"
        fail=1
    fi
}
has() {  # a text the last command printed
    grep -qF -- "$1" "$dir/out" || { echo "FAIL: no '$1' in:"; cat "$dir/out"; fail=1; }
}

for f in valid nosum minor major foreign trailing; do
    expect 0 "$tool" check "$dir/$f.bin"
    has "bin ok"
done
for f in flipped parts7 offset recsize datasize short part0short tailhead; do
    expect 1 "$tool" check "$dir/$f.bin"
done
expect 1 "$tool" check "$dir/flipped.bin"
has "sum: BAD"
expect 0 "$tool" check "$dir/foreign.bin"
has "another key, skipped"
expect 1 "$tool" check "$dir/part0short.bin"
has "API 0x1005, 1 part(s), part 0 40 bytes, API size 76: part 0 too short"

for f in cali_v4_sum cali_v4_nosum cali_v4_part cali_v2 cali_v2_sum; do
    expect 0 "$tool" check "$dir/$f.bin" --cali
done
for f in cali_v4_badsum cali_big cali_small cali_short; do
    expect 1 "$tool" check "$dir/$f.bin" --cali
done

expect 0 "$tool" load "$dir/valid.bin" --key 0x5A17C0DE
has "board: API 0x1008 set 2 time(s), 26120 bytes"
expect 1 "$tool" load "$dir/valid.bin" --key 0x5A17C0DE --isp-version 2.0
has "ooooops,SDK & iqbinfile major version is not match."
expect 0 "$tool" load "$dir/cali_v4_sum.bin" --cali 3
has "board: API 0x2415 set 1 time(s), 320 bytes"
expect 1 "$tool" load "$dir/cali_v4_sum.bin" --cali 5

expect 0 "$tool" get 0x1001 --isp-version 7.3
has "00 00 00 00 07 00 00 00 03 00 00 00"
expect 0 "$tool" set 0x1004 01020304
has "board: API 0x1004 set 1 time(s), 4 bytes"
expect 1 "$tool" set 0x1004 010203
has "APIID:4100 error param"
expect 2 "$tool" frobnicate x
exit $fail
