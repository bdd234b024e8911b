"""WAV files and G.711 for the phone app (pure: bytes in, bytes out).

read_wav() takes a RIFF/WAVE file of linear PCM (8-bit unsigned or 16-bit
signed, any channel count and rate) or G.711 (mu-law 7, A-law 6; 8 bits)
and gives 16-bit samples of its first channel mix; to_talk_pcm() turns them
into what the station's talk-back takes (mono, 8000 Hz). make_wav() writes
16-bit PCM."""
import struct

TALK_RATE = 8000
PCM, ALAW, MULAW = 1, 6, 7


class WavError(ValueError):
    pass


def ulaw_to_linear(b):
    """ITU-T G.711 mu-law byte to a 16-bit sample."""
    b = ~b & 0xFF
    t = ((b & 0x0F) << 3) + 0x84
    t <<= (b & 0x70) >> 4
    return (0x84 - t) if (b & 0x80) else (t - 0x84)


def alaw_to_linear(b):
    """ITU-T G.711 A-law byte to a 16-bit sample."""
    b ^= 0x55
    t = (b & 0x0F) << 4
    seg = (b & 0x70) >> 4
    if seg == 0:
        t += 8
    elif seg == 1:
        t += 0x108
    else:
        t = (t + 0x108) << (seg - 1)
    return t if (b & 0x80) else -t


ULAW = [ulaw_to_linear(i) for i in range(256)]
ALAW_T = [alaw_to_linear(i) for i in range(256)]


def g711_decode(data, law="u"):
    table = ULAW if law == "u" else ALAW_T
    return [table[b] for b in data]


def samples_to_bytes(samples):
    return struct.pack("<%dh" % len(samples), *samples)


def bytes_to_samples(data):
    n = len(data) // 2
    return list(struct.unpack("<%dh" % n, data[:2 * n]))


def make_wav(pcm16, rate=TALK_RATE, channels=1):
    """A WAV file of 16-bit PCM bytes."""
    if len(pcm16) % 2:
        pcm16 = pcm16[:-1]
    fmt = struct.pack("<HHIIHH", PCM, channels, rate, rate * channels * 2, channels * 2, 16)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(pcm16)) + pcm16
    return b"RIFF" + struct.pack("<I", len(body)) + body


def read_wav(data):
    """(rate, mono 16-bit samples) of a WAV file's bytes; WavError with the
    reason for anything else."""
    if len(data) < 12 or data[:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise WavError("not a WAV file (no RIFF/WAVE header)")
    fmt = None
    at = 12
    while at + 8 <= len(data):
        kind = data[at:at + 4]
        size = struct.unpack_from("<I", data, at + 4)[0]
        body = data[at + 8:at + 8 + size]
        if kind == b"fmt ":
            if size < 16 or len(body) < 16:
                raise WavError("the WAV format chunk is too short")
            tag, channels, rate, _, align, bits = struct.unpack_from("<HHIIHH", body)
            if tag == 0xFFFE and size >= 40:  # WAVE_FORMAT_EXTENSIBLE: the sub-format's first word
                tag = struct.unpack_from("<H", body, 24)[0]
            fmt = (tag, channels, rate, align, bits)
        elif kind == b"data":
            if fmt is None:
                raise WavError("the WAV data comes before its format")
            if len(body) < size:
                body = body[:len(body) - len(body) % max(1, fmt[3])]  # a cut file: whole frames only
            return _decode(fmt, body)
        at += 8 + size + (size & 1)
    raise WavError("no data chunk in the WAV file" if fmt else "no format chunk in the WAV file")


def _decode(fmt, body):
    tag, channels, rate, _align, bits = fmt
    if channels < 1 or channels > 8:
        raise WavError("a WAV of %d channels" % channels)
    if not 1000 <= rate <= 192000:
        raise WavError("a WAV at %d Hz" % rate)
    if tag == PCM and bits == 16:
        mono = bytes_to_samples(body)
    elif tag == PCM and bits == 8:
        mono = [(b - 128) << 8 for b in body]
    elif tag in (MULAW, ALAW) and bits == 8:
        mono = g711_decode(body, "u" if tag == MULAW else "a")
    else:
        raise WavError("WAV format %d with %d-bit samples: give 16-bit PCM, 8-bit PCM or G.711" % (tag, bits))
    if channels > 1:
        n = len(mono) // channels
        mono = [sum(mono[i * channels:(i + 1) * channels]) // channels for i in range(n)]
    return rate, mono


def resample(samples, rate, to=TALK_RATE):
    """Linear interpolation to another rate (talk-back speech: enough)."""
    if rate == to or not samples:
        return list(samples)
    n = int(len(samples) * to // rate)
    out = []
    last = len(samples) - 1
    for i in range(n):
        pos = i * rate / to
        k = int(pos)
        frac = pos - k
        a = samples[min(k, last)]
        b = samples[min(k + 1, last)]
        out.append(int(round(a + (b - a) * frac)))
    return out


def to_talk_wav(data):
    """A talk-back WAV (16-bit PCM, mono, 8000 Hz) of any WAV read_wav takes;
    (wav bytes, seconds)."""
    rate, mono = read_wav(data)
    pcm = resample(mono, rate)
    if not pcm:
        raise WavError("the WAV file holds no samples")
    return make_wav(samples_to_bytes(pcm)), len(pcm) / TALK_RATE
