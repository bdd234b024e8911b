// Host board: signal generators for the simulated audio devices.
#include "simdev_audio.h"

#include "simdev_field.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace simdev {

namespace {

// 0 dBFS is the largest positive sample: 0 gives 32767 and -20 gives 3276.7.
double db_to_amp(double dbfs) { return 32767.0 * std::pow(10.0, dbfs / 20.0); }

// Limits before rounding, so a value beyond the 16-bit range saturates instead of wrapping in the
// cast; 32766.6 rounds to 32767.
int16_t clip(double v) {
    if (v > 32767.0) return 32767;
    if (v < -32768.0) return -32768;
    return static_cast<int16_t>(std::lround(v));
}

// Reads a number with an optional "dBFS"/"dB"/"Hz" unit; false otherwise.
bool number(const std::string &s, double *out) {
    if (s.empty()) return false;
    char *end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    // strtod leaves end at the start when it converted nothing, so "abc" is refused rather than
    // read as 0.
    if (end == s.c_str()) return false;
    std::string unit(end);
    // The rest must match a unit exactly: "440Hz" passes, while "440 Hz" fails on its space.
    if (!unit.empty() && unit != "dBFS" && unit != "dB" && unit != "Hz" && unit != "ms") return false;
    // strtod also reads "inf" and "nan"; without this test "-inf" would pass a caller's check for
    // a level of at most 0.
    if (!std::isfinite(v)) return false;
    *out = v;
    return true;
}

// Keeps empty fields, so "a::b" gives "a", "" and "b". There is always at least one field, which
// lets callers read f[0] unchecked.
std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t k = s.find(sep, start);
        out.push_back(s.substr(start, k == std::string::npos ? std::string::npos : k - start));
        if (k == std::string::npos) break;
        start = k + 1;
    }
    return out;
}

class Tone : public Signal {
public:
    // The step is the phase in radians per sample: 1000 Hz at a rate of 8000 gives pi/4, eight
    // samples a cycle. next() multiplies it by the sample count instead of summing it, so rounding
    // errors do not pile up.
    Tone(double hz, double amp, uint32_t rate) : step_(2.0 * M_PI * hz / rate), amp_(amp) {}
    int16_t next() override {
        double v = amp_ * std::sin(step_ * static_cast<double>(n_++));
        return clip(v);
    }

private:
    double step_, amp_;
    uint64_t n_ = 0;
};

class Noise : public Signal {
public:
    Noise(double amp, uint32_t seed) : amp_(amp), state_(0x9E3779B97F4A7C15ull ^ (seed * 0x100000001B3ull)) {
        // An xorshift generator never leaves the state 0 and would give the same sample for ever.
        if (state_ == 0) state_ = 1;
    }
    int16_t next() override {
        // xorshift64*: deterministic, so a test run repeats exactly.
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        uint64_t r = state_ * 2685821657736338717ull;
        // The top 53 bits fill a double's mantissa exactly, and dividing by 2^53 keeps u below 1.
        // The next line spreads it over -amp to +amp.
        double u = static_cast<double>(r >> 11) / 9007199254740992.0;  // [0, 1)
        return clip(amp_ * (2.0 * u - 1.0));
    }

private:
    double amp_;
    uint64_t state_;
};

// White noise for on_ms of every period_ms, silence between (a knock, a
// shout, a slammed door).
class Bursts : public Signal {
public:
    // Both times become counts of samples: 100 ms of every 1000 ms at a rate of 8000 is 800 of
    // every 8000.
    Bursts(double amp, uint32_t seed, double on_ms, double period_ms, uint32_t rate)
        : noise_(amp, seed), on_(static_cast<uint64_t>(on_ms * rate / 1000)),
          period_(static_cast<uint64_t>(period_ms * rate / 1000)) {}
    int16_t next() override {
        // Noise is drawn in the silent part too, so the sample at a given position does not depend
        // on the on time or the period.
        int16_t v = noise_.next();
        return n_++ % period_ < on_ ? v : 0;
    }

private:
    Noise noise_;
    uint64_t on_, period_;
    uint64_t n_ = 0;
};

class Silence : public Signal {
public:
    int16_t next() override { return 0; }
};

class Wav : public Signal {
public:
    Wav(std::vector<int16_t> s, uint32_t file_rate, uint32_t rate)
        : s_(std::move(s)), step_(static_cast<double>(file_rate) / rate) {}
    int16_t next() override {
        // The position in the file, in file samples: a 16000 Hz file on an 8000 Hz device steps by
        // 2, an 8000 Hz file on a 16000 Hz device by 0.5 and so lands between samples.
        double pos = step_ * static_cast<double>(n_++);
        auto i = static_cast<size_t>(pos);
        if (i >= s_.size()) return 0;
        double frac = pos - static_cast<double>(i);
        // The last sample has no neighbour and is blended towards 0, the silence that follows it.
        double a = s_[i], b = i + 1 < s_.size() ? s_[i + 1] : 0.0;
        return clip(a + (b - a) * frac);
    }

private:
    std::vector<int16_t> s_;
    double step_;
    uint64_t n_ = 0;
};

}  // namespace

bool read_wav(const std::string &path, std::vector<int16_t> *samples, uint32_t *rate) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0)
        return false;
    uint16_t channels = 0, bits = 0, format = 0;
    uint32_t file_rate = 0;
    size_t off = 12;
    while (off + 8 <= b.size()) {
        uint32_t size = rd32(b.data(), off + 4);
        size_t body = off + 8;
        // A chunk that claims more than the file holds is cut to what is there, so a truncated
        // recording still plays. The loop condition keeps body within the file, so the subtraction
        // cannot wrap.
        if (size > b.size() - body) size = static_cast<uint32_t>(b.size() - body);
        if (std::memcmp(b.data() + off, "fmt ", 4) == 0 && size >= 16) {
            std::memcpy(&format, b.data() + body, 2);
            std::memcpy(&channels, b.data() + body + 2, 2);
            file_rate = rd32(b.data(), body + 4);
            std::memcpy(&bits, b.data() + body + 14, 2);
        } else if (std::memcmp(b.data() + off, "data", 4) == 0) {
            // Format 1 is integer PCM. A data chunk that comes before any format chunk finds these
            // fields still 0 and is refused as well.
            if (format != 1 || bits != 16 || channels == 0 || file_rate == 0) return false;
            size_t frame = 2u * channels;
            samples->clear();
            // A frame holds one sample per channel and only its first is taken: stereo moves on 4
            // bytes and reads 2. An incomplete last frame is dropped.
            for (size_t p = body; p + frame <= body + size; p += frame) {
                int16_t v;
                std::memcpy(&v, b.data() + p, 2);
                samples->push_back(v);
            }
            *rate = file_rate;
            return true;
        }
        // RIFF pads chunks to an even length, so a body of 5 bytes is followed by the next header
        // after 6.
        off = body + size + (size & 1u);
    }
    return false;
}

std::unique_ptr<Signal> make_signal(const std::string &desc, uint32_t rate, uint32_t seed, std::string *why) {
    std::vector<std::string> f = split(desc, ':');
    double a = 0, b = 0;
    if (desc.empty() || desc == "silence") return std::make_unique<Silence>();
    if (f[0] == "tone") {
        // Half the rate itself is refused: at a rate of 8000 the tone must stay below 4000 Hz.
        if (f.size() == 3 && number(f[1], &a) && number(f[2], &b) && a > 0 && a < rate / 2.0 && b <= 0)
            return std::make_unique<Tone>(a, db_to_amp(b), rate);
        if (why) *why = "tone wants tone:<Hz below half the rate>:<dBFS <= 0>";
        return nullptr;
    }
    if (f[0] == "noise") {
        if (f.size() == 2 && number(f[1], &a) && a <= 0) return std::make_unique<Noise>(db_to_amp(a), seed);
        if (why) *why = "noise wants noise:<dBFS <= 0>";
        return nullptr;
    }
    if (f[0] == "burst") {
        double on = 0, period = 0;
        if (f.size() == 4 && number(f[1], &a) && a <= 0 && number(f[2], &on) && number(f[3], &period) && on > 0 &&
            period >= on && period <= 600000)
            return std::make_unique<Bursts>(db_to_amp(a), seed, on, period, rate);
        if (why) *why = "burst wants burst:<dBFS <= 0>:<on ms>:<period ms >= on>";
        return nullptr;
    }
    // Whatever matched no keyword is taken as a path, whole and not split, so a path may contain
    // colons.
    std::vector<int16_t> s;
    uint32_t file_rate = 0;
    if (read_wav(desc, &s, &file_rate)) return std::make_unique<Wav>(std::move(s), file_rate, rate);
    if (why) *why = "not a tone, noise, silence or 16-bit PCM WAV file";
    return nullptr;
}

bool parse_stereo(const std::string &desc, Stereo *out) {
    *out = Stereo{};
    if (desc.empty()) return true;
    std::vector<std::string> f = split(desc, ',');
    double d = 0, n = 0;
    // The comparison with floor refuses a fraction such as 1.5, since the delay counts whole
    // samples. An error leaves *out at its defaults, set above.
    if (f.size() > 2 || !number(f[0], &d) || d != std::floor(d) || d < -256 || d > 256) return false;
    if (f.size() == 2 && (!number(f[1], &n) || n > 0)) return false;
    out->delay = static_cast<int>(d);
    out->noise = f.size() == 2;
    out->noise_dbfs = n;
    return true;
}

bool parse_echo(const std::string &desc, Echo *out) {
    *out = Echo{};
    if (desc.empty()) return true;
    std::vector<std::string> f = split(desc, ',');
    double g = 0, d = 0;
    if (f.size() < 2 || f.size() > 3 || !number(f[0], &g) || !number(f[1], &d) || d < 0 || d > 10000 || g > 40)
        return false;
    // Filled in apart from *out, so a bad third field leaves the caller with no echo rather than
    // half of one.
    Echo e;
    if (f.size() == 3) {
        double late = 0;
        if (f[2] == "ref=none") {
            e.reference = Echo::Reference::kNone;
        } else if (f[2].compare(0, 4, "ref=") == 0 && number(f[2].substr(4), &late) && late >= 0 &&
                   late <= 10000) {
            e.reference = Echo::Reference::kLate;
            e.reference_late_ms = static_cast<uint32_t>(late);
        } else {
            return false;
        }
    }
    e.on = true;
    // The gain scales amplitudes: -20 dB becomes 0.1, and the upper limit of 40 dB becomes 100.
    e.gain = std::pow(10.0, g / 20.0);
    e.delay_ms = static_cast<uint32_t>(d);
    *out = e;
    return true;
}

}  // namespace simdev
