#!/bin/sh
# The host board's audio libraries export their whole entry-point lists;
# mi_probe's capture holds the board's tone (in the WAV file, in the "Src"
# dump, and the speaker's tone in the echo reference); the echo canceller
# removes the board's echo; resampling keeps the pitch.
set -eu
probe=$1
libdir=$2
dir=$(mktemp -d /tmp/mi-ai-probe-XXXXXX)
trap 'rm -rf "$dir"' EXIT

# Exported entry points per library (the test control symbol aside).
for desc in AEC_LINUX:7 APC_LINUX:8 SRC_LINUX:4 g711:3 g726:3 AED_LINUX:10 SSL_LINUX:8 BF_LINUX:7; do
    name=${desc%:*}
    want=${desc#*:}
    got=$(nm -D --defined-only "$libdir/lib$name.so" | awk '$2 == "T" && $3 != "KovaAudioLib_SetFault"' | wc -l)
    [ "$got" = "$want" ] || { echo "lib$name.so exports $got entry points, want $want"; exit 1; }
done

# The median spectral centroid of a raw 8 kHz mono file, in Hz.
centroid() {
    ffmpeg -v error -f s16le -ar 8000 -ac 1 -i "$1" \
        -af "aspectralstats=win_size=1024,ametadata=print:key=lavfi.aspectralstats.1.centroid:file=-" -f null - |
        sed -n 's/^lavfi.aspectralstats.1.centroid=//p' | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'
}
near() {  # value want tolerance
    awk -v v="$1" -v w="$2" -v t="$3" 'BEGIN { d = v - w; if (d < 0) d = -d; exit !(d <= t) }'
}

export KOVA_BOARD_ROOT="$dir/root"
export KOVA_BOARD_LIBDIR="$libdir"
mkdir -p "$dir/root/dump"
KOVA_SIMDEV_MIC=tone:440:-20 KOVA_SIMDEV_FAR=tone:1000:-12 MI_AI_DUMP_PCM_ENABLE=1 MI_AI_DUMP_PATH=/dump \
    "$probe" ai-capture --seconds 2 --out "$dir/mic.wav" --ref "$dir/ref.wav" 2>/dev/null

got=$(ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,duration -of csv=p=0 "$dir/mic.wav")
[ "$got" = "pcm_s16le,8000,1,2.000000" ] || { echo "mic.wav: got '$got'"; exit 1; }
src="$dir/root/dump/MI_AI_Dev0Chn0_8K_Src.pcm"
[ "$(wc -c < "$src")" = 32000 ] || { echo "Src dump holds $(wc -c < "$src") bytes, want 32000"; exit 1; }
c=$(centroid "$src")
near "$c" 440 5 || { echo "Src dump centroid $c Hz, want 440"; exit 1; }
ffmpeg -v error -i "$dir/ref.wav" -f s16le "$dir/ref.raw"
c=$(centroid "$dir/ref.raw")
near "$c" 1000 10 || { echo "reference centroid $c Hz, want 1000"; exit 1; }
# The WAV file holds what the dump holds.
ffmpeg -v error -i "$dir/mic.wav" -f s16le "$dir/mic.raw"
cmp "$dir/mic.raw" "$src" || { echo "mic.wav differs from the Src dump"; exit 1; }

# The echo canceller on the board's echo (the speaker's noise at -20 dBFS,
# heard at -6 dB 30 ms later): after 2 s its output is at least 10 dB below
# its microphone input.
rm -rf "$dir/root/dump" && mkdir -p "$dir/root/dump"
KOVA_SIMDEV_MIC=silence KOVA_SIMDEV_FAR=noise:-20 KOVA_SIMDEV_ECHO=-6,30 MI_AI_DUMP_AEC_ENABLE=1 MI_AI_DUMP_PATH=/dump \
    "$probe" ai-capture --seconds 4 --aec --out "$dir/aec.wav" 2>/dev/null
mean() {
    ffmpeg -v info -f s16le -ar 8000 -ac 1 -ss 2 -i "$1" -af volumedetect -f null - 2>&1 |
        sed -n 's/.*mean_volume: \(-*[0-9.]*\) dB.*/\1/p'
}
in_db=$(mean "$dir/root/dump/MI_AI_Dev0Chn0_8K_AecAiIn.pcm")
out_db=$(mean "$dir/root/dump/MI_AI_Dev0Chn0_8K_AecOut.pcm")
awk -v i="$in_db" -v o="$out_db" 'BEGIN { exit !(i - o >= 10) }' ||
    { echo "echo loss $in_db -> $out_db dB, want 10 dB or more"; exit 1; }

# Output resampling 8 -> 16 kHz: the tone keeps its pitch, the channel
# output is twice the capture within one 256-sample block.
rm -rf "$dir/root/dump" && mkdir -p "$dir/root/dump"
KOVA_SIMDEV_MIC=tone:1000:-20 MI_AI_DUMP_PCM_ENABLE=1 MI_AI_DUMP_CHN_ENABLE=1 MI_AI_DUMP_PATH=/dump \
    "$probe" ai-capture --seconds 2 --resample 16000 --out "$dir/r16.wav" 2>/dev/null
got=$(ffprobe -v error -show_entries stream=sample_rate,duration -of csv=p=0 "$dir/r16.wav")
[ "$got" = "16000,2.000000" ] || { echo "r16.wav: got '$got'"; exit 1; }
c=$(ffmpeg -v error -i "$dir/r16.wav" \
        -af "aspectralstats=win_size=2048,ametadata=print:key=lavfi.aspectralstats.1.centroid:file=-" -f null - |
    sed -n 's/^lavfi.aspectralstats.1.centroid=//p' | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}')
near "$c" 1000 10 || { echo "resampled centroid $c Hz, want 1000"; exit 1; }
src=$(wc -c < "$dir/root/dump/MI_AI_Dev0Chn0_8K_Src.pcm")
out=$(wc -c < "$dir/root/dump/MI_AI_Dev0Chn0_8K_ChnOut.pcm")
awk -v s="$src" -v o="$out" 'BEGIN { d = o - 2 * s; if (d < 0) d = -d; exit !(d <= 1024) }' ||
    { echo "ChnOut $out bytes against Src $src"; exit 1; }

# Coded output: the codes of 2 s, which ffmpeg decodes back to the captured
# signal (G.711 within its quantisation, G.726 within the coding noise of
# its rate). ffmpeg's G.726 leaks its zero predictor by 2^-8 at 40 kbit/s
# where the Recommendation leaks 2^-9, so the 40 kbit/s codes are played
# through the board's own decoder on the audio output instead.
snr() {  # reference.raw decoded.raw -> dB
    python3 - "$1" "$2" <<'EOF'
import math, struct, sys
a = open(sys.argv[1], 'rb').read(); b = open(sys.argv[2], 'rb').read()
n = min(len(a), len(b)) // 2
x = struct.unpack('<%dh' % n, a[:2 * n]); y = struct.unpack('<%dh' % n, b[:2 * n])
s = sum(v * v for v in x); e = sum((u - v) ** 2 for u, v in zip(x, y)) or 1e-9
print('%.1f' % (10 * math.log10(s / e)))
EOF
}
# option, ffmpeg input format, G.726 code size, code bytes of 2 s, least SNR
for desc in g711a,alaw,,16000,30 g711u,mulaw,,16000,30 g726:16,g726le,2,4000,8 g726:24,g726le,3,6000,12 \
            g726:32,g726le,4,8000,18 g726:40,g726le,5,10000,22; do
    IFS=, read -r aenc fmt bits bytes want <<EOF
$desc
EOF
    rm -rf "$dir/root/dump" && mkdir -p "$dir/root/dump"
    KOVA_SIMDEV_MIC=tone:440:-10 MI_AI_DUMP_PCM_ENABLE=1 MI_AI_DUMP_PATH=/dump \
        "$probe" ai-capture --seconds 2 --aenc "$aenc" --out "$dir/codes" 2>/dev/null
    [ "$(wc -c < "$dir/codes")" = "$bytes" ] || { echo "$aenc: $(wc -c < "$dir/codes") code bytes, want $bytes"; exit 1; }
    if [ "$bits" = 5 ]; then
        "$probe" ao-play --in "$dir/codes" --adec "$aenc" --speaker "$dir/dec.wav" 2>/dev/null
        ffmpeg -v error -y -i "$dir/dec.wav" -f s16le "$dir/dec.raw"
    elif [ -n "$bits" ]; then
        ffmpeg -v error -y -f "$fmt" -code_size "$bits" -ar 8000 -i "$dir/codes" -f s16le "$dir/dec.raw"
    else
        ffmpeg -v error -y -f "$fmt" -ar 8000 -ac 1 -i "$dir/codes" -f s16le "$dir/dec.raw"
    fi
    got=$(snr "$dir/root/dump/MI_AI_Dev0Chn0_8K_Src.pcm" "$dir/dec.raw")
    awk -v g="$got" -v w="$want" 'BEGIN { exit !(g >= w) }' || { echo "$aenc: SNR $got dB, want $want"; exit 1; }
    echo "$aenc: SNR $got dB"
done

# Bad arguments: a usage line and status 2.
set +e
"$probe" ai-capture --seconds 0 --out "$dir/x.wav" 2>/dev/null
[ $? = 2 ] || { echo "--seconds 0 accepted"; exit 1; }
"$probe" ai-capture --out "$dir/x.wav" 2>/dev/null
[ $? = 2 ] || { echo "missing --seconds accepted"; exit 1; }
"$probe" ai-capture --seconds 1 --resample 44100 --out "$dir/x.wav" 2>/dev/null
[ $? = 2 ] || { echo "--resample 44100 accepted"; exit 1; }
"$probe" ai-capture --seconds 1 --aenc g726:20 --out "$dir/x.raw" 2>/dev/null
[ $? = 2 ] || { echo "--aenc g726:20 accepted"; exit 1; }
echo ok
