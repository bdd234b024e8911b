// Host board: the audio output ("/dev/mi_ao"). Two devices with two
// channels each. An enabled channel has a DMA ring that holds stereo frames:
// a mono push of n bytes takes 2n (each sample on both sides), a stereo push
// n. The device plays one frame per sample period of board time from every
// enabled channel that is not paused; what a channel plays, after the
// device's volume and mute, goes to a WAV file (KOVA_SIMDEV_SPEAKER, a host
// path where "{dev}" and "{chn}" stand for the numbers; by default
// run/speaker-dev<d>-chn<c>.wav under the board root). The WAV holds only
// samples taken from the ring: while a ring is empty nothing is written.
// The file keeps what was played across a restart: the first time a
// process opens it (the station started again after a reboot) it continues
// the whole WAV an earlier process left there, when that has the channel's
// format; within one process a channel enabled again starts it anew.
// Device 0 is the speaker the microphones hear: its channels' sum, with
// silence while nothing plays, is the far end of "/dev/mi_ai".
#include "simdev_audio.h"
#include "simdev_core.h"
#include "simdev_field.h"

#include "board/board.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

namespace simdev {

namespace {

constexpr uint32_t kModAo = 5;
constexpr uint32_t kDevs = 2;
constexpr uint32_t kChns = 2;
constexpr uint32_t kDefaultDma = 8192;
// The speaker's history the microphones may still have to hear (samples).
constexpr size_t kSpeakerKeep = 4 * 48000;
constexpr uint64_t kMaxCatchUpNs = 10ull * 1000000000ull;

int32_t ao_err(uint32_t code) { return mi_err(kModAo, code); }

// The DMA size for channels enabled from now (0: environment or default).
uint32_t g_dma_bytes = 0;

uint32_t dma_bytes() {
    if (g_dma_bytes) return g_dma_bytes;
    const char *v = std::getenv("KOVA_SIMDEV_AO_DMA");
    long n = v ? std::strtol(v, nullptr, 0) : 0;
    return n >= 256 && n <= (1 << 24) ? static_cast<uint32_t>(n) : kDefaultDma;
}

std::string replace_all(std::string s, const std::string &from, const std::string &to) {
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
    return s;
}

std::string speaker_path(uint32_t dev, uint32_t chn) {
    const char *tmpl = std::getenv("KOVA_SIMDEV_SPEAKER");
    if (tmpl && *tmpl)
        return replace_all(replace_all(tmpl, "{dev}", std::to_string(dev)), "{chn}", std::to_string(chn));
    char dev_path[64], host[4096];
    std::snprintf(dev_path, sizeof dev_path, "/run/speaker-dev%u-chn%u.wav", dev, chn);
    if (board_map_path(dev_path, host, sizeof host) != 0) return "";
    return host;
}

// The speaker files this process has opened: a later opening of one of
// them starts it anew.
std::mutex g_opened_mu;
std::set<std::string> g_opened;

// True the first time this process opens path.
bool first_opening(const std::string &path) {
    std::lock_guard<std::mutex> lk(g_opened_mu);
    return g_opened.insert(path).second;
}

constexpr size_t kWavHead = 44;

// A 16-bit PCM WAV file, whole on disk from its opening on: its header is
// brought up to date after every write, so it can be read while the channel
// plays.
class WavSink {
public:
    ~WavSink() { close(); }
    // keep: continue a whole WAV file of this format found at path (its
    // samples as far as whole frames reach, whatever its header counted).
    bool open(const std::string &path, uint32_t channels, uint32_t rate, bool keep) {
        close();
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
        channels_ = channels;
        rate_ = rate;
        bytes_ = 0;
        if (keep && (f_ = std::fopen(path.c_str(), "rb+e")) != nullptr) {
            long kept = kept_bytes();
            if (kept >= 0) {
                bytes_ = static_cast<uint32_t>(kept);
                sync();
                return true;
            }
            std::fclose(f_);
            f_ = nullptr;
            bytes_ = 0;
        }
        f_ = std::fopen(path.c_str(), "wb+e");
        if (!f_) return false;
        // A whole, empty WAV file on disk before anything plays.
        header();
        std::fflush(f_);
        return true;
    }
    void write(const int16_t *s, size_t n) {
        if (!f_ || n == 0) return;
        std::fseek(f_, static_cast<long>(kWavHead + bytes_), SEEK_SET);
        std::fwrite(s, 2, n, f_);
        bytes_ += static_cast<uint32_t>(2 * n);
    }
    // Brings the header up to date and flushes.
    void sync() {
        if (!f_) return;
        header();
        std::fflush(f_);
    }
    void close() {
        if (!f_) return;
        sync();
        std::fclose(f_);
        f_ = nullptr;
    }

private:
    // The sample bytes of the open file when it is a WAV file this sink
    // writes, of the same format; -1 otherwise.
    long kept_bytes() {
        uint8_t h[kWavHead], want[kWavHead];
        if (std::fseek(f_, 0, SEEK_SET) != 0 || std::fread(h, 1, sizeof h, f_) != sizeof h) return -1;
        if (std::fseek(f_, 0, SEEK_END) != 0) return -1;
        const long size = std::ftell(f_);
        if (size < static_cast<long>(kWavHead) || size > static_cast<long>(UINT32_MAX - kWavHead)) return -1;
        const long frame = 2 * static_cast<long>(channels_);
        const long kept = (size - static_cast<long>(kWavHead)) / frame * frame;
        // The header this sink would write for those samples, but for the
        // counts, which a process that ended between a write and its header
        // may have left behind.
        bytes_ = static_cast<uint32_t>(kept);
        header_bytes(want);
        for (size_t at : {size_t{4}, size_t{40}}) std::memcpy(h + at, want + at, 4);
        return std::memcmp(h, want, sizeof h) == 0 ? kept : -1;
    }
    void header() {
        uint8_t h[kWavHead];
        header_bytes(h);
        std::fseek(f_, 0, SEEK_SET);
        std::fwrite(h, 1, sizeof h, f_);
    }
    void header_bytes(uint8_t *h) const {
        std::memcpy(h, "RIFF", 4);
        wr32(h, 4, 36 + bytes_);
        std::memcpy(h + 8, "WAVEfmt ", 8);
        wr32(h, 16, 16);
        uint16_t fmt = 1, ch = static_cast<uint16_t>(channels_), align = static_cast<uint16_t>(2 * channels_),
                 bits = 16;
        std::memcpy(h + 20, &fmt, 2);
        std::memcpy(h + 22, &ch, 2);
        wr32(h, 24, rate_);
        wr32(h, 28, rate_ * 2 * channels_);
        std::memcpy(h + 32, &align, 2);
        std::memcpy(h + 34, &bits, 2);
        std::memcpy(h + 36, "data", 4);
        wr32(h, 40, bytes_);
    }
    FILE *f_ = nullptr;
    uint32_t channels_ = 1, rate_ = 8000, bytes_ = 0;
};

struct Frame {
    int16_t l, r;
};

struct ChnState {
    bool on = false, paused = false;
    uint32_t total = 0;
    std::deque<Frame> ring;
    std::unique_ptr<WavSink> wav;
    std::array<uint8_t, 8> param{};
    uint32_t used() const { return static_cast<uint32_t>(ring.size() * 4); }
};

struct DevState {
    bool attr_set = false, enabled = false;
    std::array<uint32_t, 11> attr{};
    int32_t volume = 0, src_gain = 0;
    bool mute = false;
    std::array<ChnState, kChns> chn;
    // The device's clock: board time played and the frames it covered.
    uint64_t last_ns = 0, play_ns = 0, frames = 0;
    bool clock_started = false;
    uint32_t rate() const { return attr_set ? attr[0] : 8000; }
    uint32_t channels() const { return attr[7]; }
};

}  // namespace

SpeakerBus &speaker() {
    // Never destroyed, as the core: the clock thread may still play while
    // the process exits.
    static SpeakerBus *bus = new SpeakerBus();
    return *bus;
}

namespace {

class AoModule : public Module {
public:
    AoModule() {
        g_dma_bytes = 0;
        speaker() = SpeakerBus{};
    }
    const char *node() const override { return "/dev/mi_ao"; }

    std::vector<RequestSpec> catalogue() const override {
        return {{0x00, kDirW, 48},  {0x01, kDirRW, 48}, {0x02, kDirW, 4},    {0x03, kDirW, 4},
                {0x04, kDirW, 8},   {0x05, kDirW, 8},   {0x06, kDirW, kPushBytes},
                {0x07, kDirW, 8},   {0x08, kDirW, 8},   {0x09, kDirW, 8},    {0x0a, kDirRW, 20},
                {0x0b, kDirW, 8},   {0x0c, kDirRW, 8},  {0x0d, kDirW, 8},    {0x0e, kDirRW, 8},
                {0x0f, kDirW, 4},   {0x10, kDirW, 32},  {0x14, kDirNone, 0}, {0x15, kDirNone, 0},
                {0x16, kDirW, 16},  {0x17, kDirRW, 16}, {0x18, kDirW, 8},    {0x19, kDirRW, 1},
                {0x1a, kDirW, 12},  {0x1b, kDirW, 8},   {0x1c, kDirW, 368},  {0x1d, kDirW, 8},
                {0x1e, kDirW, 8},   {0x1f, kDirW, 24},  {0x20, kDirW, 8},    {0x21, kDirW, 8}};
    }

    int serve(Core &core, Request &req) override {
        void *p = req.payload;
        if (req.nr == 0x19) {
            static_cast<uint8_t *>(p)[0] = kDevs;
            return 0;
        }
        if (req.nr == 0x14 || req.nr == 0x15) return 0;
        uint32_t dev = rd32(p, 0);
        if (dev >= kDevs) return ao_err(kErrIllegalParam);
        DevState &d = dev_[dev];
        switch (req.nr) {
        case 0x00: return set_attr(d, p);
        case 0x01:
            // The driver's record, all zero until an attribute is set.
            std::memcpy(static_cast<uint8_t *>(p) + 4, d.attr.data(), 44);
            return 0;
        case 0x02:
            if (!d.attr_set) return ao_err(0x07);
            d.enabled = true;
            return 0;
        case 0x03:
            for (const ChnState &c : d.chn)
                if (c.on) return ao_err(kErrBusy);
            d.enabled = false;
            return 0;
        case 0x0b: d.volume = static_cast<int32_t>(rd32(p, 4)); return 0;
        case 0x0c: wr32(p, 4, static_cast<uint32_t>(d.volume)); return 0;
        case 0x0d: d.mute = (rd32(p, 4) & 0xFF) != 0; return 0;
        case 0x0e: wr32(p, 4, d.mute ? 1 : 0); return 0;
        case 0x0f:
            if (d.enabled) return ao_err(0x09);
            d.attr_set = false;
            d.attr = {};
            return 0;
        case 0x18: d.src_gain = static_cast<int32_t>(rd32(p, 4)); return 0;
        default: break;
        }
        uint32_t chn = rd32(p, 4);
        if (chn >= kChns) return ao_err(0x02);
        ChnState &c = d.chn[chn];
        switch (req.nr) {
        case 0x04: return enable_chn(core, d, dev, chn);
        case 0x05:
            c = ChnState{};
            return 0;
        case 0x06: return push(d, c, p);
        case 0x07:
        case 0x08:
            if (!c.on) return ao_err(0x17);
            c.paused = req.nr == 0x07;
            return 0;
        case 0x09:
            if (!c.on) return ao_err(0x17);
            c.ring.clear();
            return 0;
        case 0x0a:
            if (!c.on) return ao_err(0x17);
            wr32(p, 8, c.total);
            wr32(p, 12, c.total - c.used());
            wr32(p, 16, c.used());
            return 0;
        case 0x16: std::memcpy(c.param.data(), static_cast<uint8_t *>(p) + 8, 8); return 0;
        case 0x17: std::memcpy(static_cast<uint8_t *>(p) + 8, c.param.data(), 8); return 0;
        default:
            // Playback statistics and stage settings: recorded in the trace,
            // answered 0.
            return c.on || req.nr >= 0x1a ? 0 : ao_err(0x17);
        }
    }

    void tick(Core &, uint64_t now) override {
        for (uint32_t dev = 0; dev < kDevs; ++dev) play(dev, now);
    }

private:
    // dev, chn, then the frame: its channel-0 data address at 8 and its
    // length at 116 (process pointers: the 64-bit layout), 8 zero bytes.
    static constexpr uint32_t kFrameBytes = 232;
    static constexpr uint32_t kPushBytes = 8 + kFrameBytes + 8;
    static constexpr size_t kPushData = 8 + 8, kPushLen = 8 + 116;

    int set_attr(DevState &d, const void *p) {
        std::array<uint32_t, 11> a{};
        std::memcpy(a.data(), static_cast<const uint8_t *>(p) + 4, 44);
        if (d.enabled) return ao_err(0x09);
        static const uint32_t kRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
        bool rate_ok = false;
        for (uint32_t r : kRates) rate_ok = rate_ok || a[0] == r;
        if (!rate_ok || a[1] != 0 || a[5] == 0 || a[5] > a[0] || a[7] == 0 || a[7] > 2)
            return ao_err(kErrIllegalParam);
        d.attr = a;
        d.attr_set = true;
        return 0;
    }

    int enable_chn(Core &core, DevState &d, uint32_t dev, uint32_t chn) {
        if (!d.enabled) return ao_err(0x17);
        ChnState &c = d.chn[chn];
        if (c.on) return 0;
        c = ChnState{};
        c.on = true;
        c.total = dma_bytes();
        c.wav = std::make_unique<WavSink>();
        std::string path = speaker_path(dev, chn);
        if (path.empty() || !c.wav->open(path, d.channels(), d.rate(), first_opening(path)))
            std::fprintf(stderr, "simdev ao: cannot write the speaker file '%s'\n", path.c_str());
        if (!d.clock_started) start_clock(d, core.now_ns());
        return 0;
    }

    int push(DevState &d, ChnState &c, const void *p) {
        if (!c.on) return ao_err(0x17);
        uint32_t len = rd32(p, kPushLen) & ~1u;
        const auto *data = reinterpret_cast<const int16_t *>(static_cast<uintptr_t>(rd64(p, kPushData)));
        if (!data && len) return ao_err(kErrNullPtr);
        const bool stereo = d.channels() == 2;
        uint32_t takes = stereo ? len : 2 * len;
        if (takes > c.total - c.used()) return ao_err(0x0D);
        const size_t samples = len / 2;
        if (stereo) {
            for (size_t i = 0; i + 1 < samples; i += 2) c.ring.push_back(Frame{data[i], data[i + 1]});
        } else {
            for (size_t i = 0; i < samples; ++i) c.ring.push_back(Frame{data[i], data[i]});
        }
        return 0;
    }

    static void start_clock(DevState &d, uint64_t now) {
        d.last_ns = now;
        d.play_ns = 0;
        d.frames = 0;
        d.clock_started = true;
    }

    static int16_t clip(double v) {
        return static_cast<int16_t>(v > 32767.0 ? 32767 : (v < -32768.0 ? -32768 : std::lround(v)));
    }

    // Plays every frame due by now on every running channel of the device;
    // device 0 also feeds the speaker bus, silence included.
    void play(uint32_t dev, uint64_t now) {
        DevState &d = dev_[dev];
        if (!d.clock_started) start_clock(d, now);
        if (now <= d.last_ns) return;
        // A long stall plays at most the last seconds, as a real device
        // would have lost the rest.
        if (now - d.last_ns > kMaxCatchUpNs) d.last_ns = now - kMaxCatchUpNs;
        d.play_ns += now - d.last_ns;
        d.last_ns = now;
        const uint64_t rate = d.rate();
        const uint64_t due = d.play_ns * rate / 1000000000ull;
        if (due <= d.frames) return;
        uint64_t n = due - d.frames;
        d.frames = due;
        const double gain = d.mute ? 0.0 : std::pow(10.0, d.volume / 20.0);
        SpeakerBus &bus = speaker();
        if (dev == 0) bus.rate = static_cast<uint32_t>(rate);
        std::vector<int16_t> out[kChns];
        for (uint64_t i = 0; i < n; ++i) {
            double mix = 0;
            for (uint32_t c = 0; c < kChns; ++c) {
                ChnState &ch = d.chn[c];
                if (!d.enabled || !ch.on || ch.paused || ch.ring.empty()) continue;
                Frame f = ch.ring.front();
                ch.ring.pop_front();
                int16_t l = gain == 1.0 ? f.l : clip(f.l * gain), r = gain == 1.0 ? f.r : clip(f.r * gain);
                out[c].push_back(l);
                if (d.channels() == 2) out[c].push_back(r);
                mix += l;
            }
            if (dev == 0) bus.push(clip(mix));
        }
        for (uint32_t c = 0; c < kChns; ++c) {
            ChnState &ch = d.chn[c];
            if (!ch.wav || out[c].empty()) continue;
            ch.wav->write(out[c].data(), out[c].size());
            ch.wav->sync();
        }
    }

    std::array<DevState, kDevs> dev_;
};

}  // namespace

void SpeakerBus::push(int16_t v) {
    samples.push_back(v);
    if (samples.size() > kSpeakerKeep) {
        samples.pop_front();
        ++first;
    }
}

int16_t SpeakerBus::at(uint64_t index) const {
    if (index < first || index >= first + samples.size()) return 0;
    return samples[static_cast<size_t>(index - first)];
}

std::unique_ptr<Module> make_ao_module() { return std::make_unique<AoModule>(); }

}  // namespace simdev

extern "C" int board_simdev_ao_set_dma_bytes(uint32_t bytes) {
    if (bytes != 0 && (bytes < 256 || bytes > (1u << 24))) {
        errno = EINVAL;
        return -1;
    }
    simdev::Core &c = simdev::Core::get();
    std::lock_guard<std::mutex> lk(c.mu);
    simdev::g_dma_bytes = bytes;
    return 0;
}

extern "C" int board_simdev_ao_speaker_path(uint32_t dev, uint32_t chn, char *out, size_t len) {
    if (dev >= simdev::kDevs || chn >= simdev::kChns || !out || len == 0) {
        errno = EINVAL;
        return -1;
    }
    std::string p = simdev::speaker_path(dev, chn);
    if (p.empty() || p.size() >= len) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(out, p.c_str(), p.size() + 1);
    return 0;
}
