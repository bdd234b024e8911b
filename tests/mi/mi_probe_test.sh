#!/bin/sh
# mi_probe writes H.264, H.265 and JPEG that ffprobe and ffmpeg read at the
# asked size and frame rate.
set -eu
probe=$1
dir=$(mktemp -d /tmp/mi-probe-XXXXXX)
trap 'rm -rf "$dir"' EXIT
export KOVA_BOARD_ROOT="$dir/root"
check() {
    got=$(ffprobe -v error -count_frames -show_entries stream=codec_name,width,height,r_frame_rate,nb_read_frames \
          -of csv=p=0 "$1")
    [ "$got" = "$2" ] || { echo "$1: got '$got', want '$2'"; exit 1; }
    ffmpeg -v error -i "$1" -f null - || { echo "$1 does not decode"; exit 1; }
}
"$probe" encode --codec h264 --width 320 --height 240 --fps 25 --seconds 2 --out "$dir/a.h264" --region
check "$dir/a.h264" "h264,320,240,25/1,50"
# Key frames at the interval (the frame rate): frames 0 and 25 of 50.
keys=$(ffprobe -v error -show_entries frame=key_frame -of csv=p=0 "$dir/a.h264" | grep -n '^1' | cut -d: -f1 | tr '\n' ' ')
[ "$keys" = "1 26 " ] || { echo "key frames at '$keys'"; exit 1; }
"$probe" encode --codec h265 --width 320 --height 180 --fps 15 --seconds 1 --out "$dir/b.h265"
got=$(ffprobe -v error -show_entries stream=codec_name,width,height,r_frame_rate -of csv=p=0 "$dir/b.h265")
[ "$got" = "hevc,320,180,15/1" ] || { echo "h265: got '$got'"; exit 1; }
ffmpeg -v error -i "$dir/b.h265" -f null -
"$probe" encode --codec jpeg --width 640 --height 360 --fps 5 --seconds 1 --out "$dir/c.jpg" --region
got=$(ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 "$dir/c.jpg")
[ "$got" = "mjpeg,640,360" ] || { echo "jpeg: got '$got'"; exit 1; }
# Bad arguments: a usage line and status 2.
if "$probe" encode --codec vp9 --out "$dir/x" 2>/dev/null; then echo "bad codec accepted"; exit 1; fi
echo ok
