#!/bin/sh
# mi_probe's playback: a WAV file played on the speaker comes back sample
# for sample; ffmpeg's A-law and G.726 codes play as ffmpeg decodes them;
# 8 kHz input on a 16 kHz device keeps its pitch and its length.
set -eu
probe=$1
libdir=$2
dir=$(mktemp -d /tmp/mi-ao-probe-XXXXXX)
trap 'rm -rf "$dir"' EXIT
export KOVA_BOARD_ROOT="$dir/root"
export KOVA_BOARD_LIBDIR="$libdir"

ffmpeg -v error -f lavfi -i "sine=frequency=440:sample_rate=8000:duration=1.5" -af volume=0.5 \
    -ac 1 -c:a pcm_s16le "$dir/tone.wav"
ffmpeg -v error -i "$dir/tone.wav" -f s16le "$dir/tone.raw"

"$probe" ao-play --in "$dir/tone.wav" --speaker "$dir/out.wav" 2>/dev/null
got=$(ffprobe -v error -show_entries stream=codec_name,sample_rate,channels -of csv=p=0 "$dir/out.wav")
[ "$got" = "pcm_s16le,8000,1" ] || { echo "out.wav: got '$got'"; exit 1; }
ffmpeg -v error -i "$dir/out.wav" -f s16le "$dir/out.raw"
cmp "$dir/tone.raw" "$dir/out.raw" || { echo "the speaker did not play the file as it is"; exit 1; }

# Another process on the same root, as the station started again after a
# reboot, continues the speaker's file: what the first one played is kept,
# the second's sound follows it (a device of another rate starts it anew:
# below, at 16 kHz).
"$probe" ao-play --in "$dir/tone.wav" --speaker "$dir/out.wav" 2>/dev/null
ffmpeg -v error -i "$dir/out.wav" -f s16le "$dir/twice.raw"
cat "$dir/tone.raw" "$dir/tone.raw" > "$dir/want.raw"
cmp "$dir/want.raw" "$dir/twice.raw" || { echo "the speaker's file after a restart does not hold both plays"; exit 1; }
got=$(ffprobe -v error -show_entries stream=duration -of csv=p=0 "$dir/out.wav")
[ "$got" = "3.000000" ] || { echo "out.wav after a restart: its header says '$got' s, not 3"; exit 1; }

# A-law codes as ffmpeg makes and decodes them.
ffmpeg -v error -f s16le -ar 8000 -ac 1 -i "$dir/tone.raw" -f alaw "$dir/tone.al"
ffmpeg -v error -f alaw -ar 8000 -ac 1 -i "$dir/tone.al" -f s16le "$dir/tone_al.raw"
"$probe" ao-play --in "$dir/tone.al" --adec g711a --speaker "$dir/al.wav" 2>/dev/null
ffmpeg -v error -i "$dir/al.wav" -f s16le "$dir/al.raw"
cmp "$dir/tone_al.raw" "$dir/al.raw" || { echo "A-law decodes differently from ffmpeg"; exit 1; }

# G.726 at 32 kbit/s: 12000 samples make 6000 bytes, 100 groups of 60.
ffmpeg -v error -f s16le -ar 8000 -ac 1 -i "$dir/tone.raw" -c:a g726le -code_size 4 -f g726le "$dir/tone.g726"
"$probe" ao-play --in "$dir/tone.g726" --adec g726:32 --speaker "$dir/g726.wav" 2>/dev/null
got=$(ffprobe -v error -show_entries stream=duration -of csv=p=0 "$dir/g726.wav")
[ "$got" = "1.500000" ] || { echo "g726.wav lasts '$got' s"; exit 1; }

# Resampled to a 16 kHz device: the same length, the same pitch. Played
# into the 8 kHz file of above, which it starts anew.
mv "$dir/out.wav" "$dir/up.wav"
"$probe" ao-play --in "$dir/tone.wav" --rate 16000 --speaker "$dir/up.wav" 2>/dev/null
got=$(ffprobe -v error -show_entries stream=sample_rate,duration -of csv=p=0 "$dir/up.wav")
rate=${got%,*}
dur=${got#*,}
[ "$rate" = 16000 ] || { echo "up.wav at $rate Hz"; exit 1; }
awk -v d="$dur" 'BEGIN { exit !(d >= 1.46 && d <= 1.5) }' || { echo "up.wav lasts $dur s"; exit 1; }
c=$(ffmpeg -v error -i "$dir/up.wav" \
    -af "aspectralstats=win_size=2048,ametadata=print:key=lavfi.aspectralstats.1.centroid:file=-" -f null - |
    sed -n 's/^lavfi.aspectralstats.1.centroid=//p' | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}')
awk -v c="$c" 'BEGIN { d = c - 440; if (d < 0) d = -d; exit !(d <= 10) }' || { echo "up.wav centroid $c Hz"; exit 1; }

# Bad input: a clear error, nothing played.
printf 'not a wav' > "$dir/bad.wav"
if "$probe" ao-play --in "$dir/bad.wav" --speaker "$dir/bad_out.wav" 2>/dev/null; then
    echo "a file that is not WAV was played"; exit 1
fi
echo ok
