// Host board: the audio input ("/dev/mi_ai"). Six devices with at most
// 2/4/8/2/4/4 channels; an enabled channel produces one captured buffer per
// frame of board time on its output port {4, dev, chn, 0}: the microphone
// blocks, then the reference blocks (the speaker's signal as played; device
// 2, the I2S receiver, has none). The speaker's signal is what the audio
// output's device 0 plays (with KOVA_SIMDEV_FAR, a test signal, added); the
// microphone hears KOVA_SIMDEV_MIC plus, with KOVA_SIMDEV_ECHO, the
// speaker's signal delayed and scaled.
#include "simdev_audio.h"
#include "simdev_core.h"
#include "simdev_field.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>

namespace simdev {

namespace {

constexpr uint32_t kModAi = 4;
constexpr uint32_t kDevs = 6;
constexpr uint32_t kMaxChn[kDevs] = {2, 4, 8, 2, 4, 4};
constexpr uint32_t kQueueMode = 2;

int32_t ai_err(uint32_t code) { return mi_err(kModAi, code); }

// Sources set by the controls; empty strings fall back to the environment.
struct Sources {
    std::string mic, far, echo, stereo;
    bool mic_set = false, far_set = false, echo_set = false, stereo_set = false;
};
Sources g_sources;

std::string env_or(const char *name) {
    const char *v = std::getenv(name);
    return v ? v : "";
}

struct Capture {
    bool on = false;
    uint64_t start_ns = 0;
    uint64_t frames = 0;  // buffers produced since the enable
    std::unique_ptr<Signal> mic, far;
    Echo echo;
    std::deque<int16_t> far_history;  // the speaker's last samples, for the echo delay
    std::deque<int16_t> ref_history;  // the same for a late reference
    Stereo stereo;
    std::deque<int16_t> mic_history;  // the microphone's last samples, for the stereo delay
    std::unique_ptr<Signal> noise_l, noise_r;
    double speaker_pos = 0;  // the next speaker sample heard (index on the bus)
};

struct DevState {
    bool attr_set = false, enabled = false;
    std::array<uint32_t, 11> attr{};
    std::array<bool, 8> chn{};
    std::array<Capture, 8> cap;
    uint32_t rate() const { return attr[0]; }
    uint32_t mode() const { return attr[3]; }
    uint32_t points() const { return attr[5]; }
    uint32_t channels() const { return attr[7]; }
};

class AiModule : public Module {
public:
    // A fresh module (a board reset) goes back to the environment's sources.
    AiModule() { g_sources = Sources{}; }
    const char *node() const override { return "/dev/mi_ai"; }

    std::vector<RequestSpec> catalogue() const override {
        return {{0x00, kDirW, 48},  {0x01, kDirRW, 48}, {0x02, kDirW, 4},   {0x03, kDirW, 4},   {0x04, kDirW, 8},
                {0x05, kDirW, 8},   {0x06, kDirW, 20},  {0x07, kDirRW, 20}, {0x08, kDirW, 4},   {0x09, kDirW, 12},
                {0x0a, kDirNone, 0}, {0x0b, kDirNone, 0}, {0x0c, kDirW, 12}, {0x0d, kDirRW, 1}, {0x0e, kDirW, 12},
                {0x0f, kDirW, 12},  {0x10, kDirW, 8},   {0x11, kDirW, 444}, {0x12, kDirW, 8},   {0x13, kDirW, 8},
                {0x14, kDirW, 24},  {0x15, kDirW, 8},   {0x16, kDirW, 8},   {0x17, kDirW, 28},  {0x18, kDirW, 8},
                {0x19, kDirW, 8},   {0x1a, kDirW, 16},  {0x1b, kDirW, 20},  {0x1c, kDirW, 8},   {0x1d, kDirW, 8},
                {0x1e, kDirW, 16},  {0x1f, kDirW, 32},  {0x20, kDirW, 8},   {0x21, kDirW, 8},   {0x22, kDirRW, 12}};
    }

    int serve(Core &core, Request &req) override {
        void *p = req.payload;
        if (req.nr == 0x0d) {
            static_cast<uint8_t *>(p)[0] = kDevs;
            return 0;
        }
        // The two module requests carry nothing.
        if (req.nr == 0x0a || req.nr == 0x0b) return 0;
        uint32_t dev = rd32(p, 0);
        if (dev >= kDevs) return ai_err(kErrIllegalParam);
        DevState &d = dev_[dev];
        switch (req.nr) {
        case 0x00: return set_attr(d, dev, p);
        case 0x01:
            if (!d.attr_set) return ai_err(0x07);
            std::memcpy(static_cast<uint8_t *>(p) + 4, d.attr.data(), 44);
            return 0;
        case 0x02:
            if (!d.attr_set) return ai_err(0x07);
            d.enabled = true;
            return 0;
        case 0x03:
            for (bool c : d.chn)
                if (c) return ai_err(kErrBusy);
            d.enabled = false;
            return 0;
        case 0x04: return enable_chn(core, d, dev, rd32(p, 4));
        case 0x05: return disable_chn(core, d, dev, rd32(p, 4));
        case 0x07: {
            // The channel's parameter as last set (zeros before).
            auto it = stored_.find(key(0x06, dev, rd32(p, 4)));
            if (it == stored_.end()) std::memset(static_cast<uint8_t *>(p) + 8, 0, 12);
            else std::memcpy(static_cast<uint8_t *>(p) + 8, it->second.data() + 8, 12);
            return 0;
        }
        case 0x08:
            if (d.enabled) return ai_err(0x09);
            d.attr_set = false;
            return 0;
        case 0x22:
            wr32(p, 8, 0);  // the beam's angle
            return 0;
        default:
            // Stage settings: kept per device and channel, answered 0.
            if (req.len >= 8) {
                const auto *b = static_cast<const uint8_t *>(p);
                stored_[key(req.nr, dev, rd32(p, 4))].assign(b, b + req.len);
            }
            return 0;
        }
    }


    void tick(Core &core, uint64_t now) override {
        for (uint32_t dev = 0; dev < kDevs; ++dev)
            for (uint32_t c = 0; c < 8; ++c)
                if (dev_[dev].cap[c].on) produce(core, dev, c, now);
    }

private:
    int set_attr(DevState &d, uint32_t dev, const void *p) {
        std::array<uint32_t, 11> a{};
        std::memcpy(a.data(), static_cast<const uint8_t *>(p) + 4, 44);
        if (d.enabled) return ai_err(0x09);
        bool rate_ok = a[0] == 8000 || a[0] == 16000 || a[0] == 32000 || a[0] == 48000;
        if (!rate_ok || a[1] != 0 || a[3] > kQueueMode || a[5] == 0 || a[5] > a[0] || a[7] == 0 ||
            a[7] > kMaxChn[dev])
            return ai_err(kErrIllegalParam);
        d.attr = a;
        d.attr_set = true;
        return 0;
    }

    int enable_chn(Core &core, DevState &d, uint32_t dev, uint32_t chn) {
        if (!d.enabled) return ai_err(0x17);
        if (chn >= d.channels()) return ai_err(0x02);
        if (d.mode() == kQueueMode && chn != 0) return ai_err(kErrIllegalParam);
        if (d.chn[chn]) return 0;
        Capture cap;
        std::string why;
        uint32_t seed = dev * 8 + chn + 1;
        std::string mic = g_sources.mic_set ? g_sources.mic : env_or("KOVA_SIMDEV_MIC");
        std::string far = g_sources.far_set ? g_sources.far : env_or("KOVA_SIMDEV_FAR");
        std::string echo = g_sources.echo_set ? g_sources.echo : env_or("KOVA_SIMDEV_ECHO");
        cap.mic = make_signal(mic, d.rate(), seed, &why);
        if (!cap.mic) std::fprintf(stderr, "simdev ai: microphone '%s': %s; silence\n", mic.c_str(), why.c_str());
        cap.far = make_signal(far, d.rate(), seed + 100, &why);
        if (!cap.far) std::fprintf(stderr, "simdev ai: speaker '%s': %s; silence\n", far.c_str(), why.c_str());
        if (!parse_echo(echo, &cap.echo)) std::fprintf(stderr, "simdev ai: echo '%s' not understood\n", echo.c_str());
        std::string stereo = g_sources.stereo_set ? g_sources.stereo : env_or("KOVA_SIMDEV_STEREO");
        if (!parse_stereo(stereo, &cap.stereo))
            std::fprintf(stderr, "simdev ai: stereo '%s' not understood\n", stereo.c_str());
        if (cap.stereo.noise) {
            std::string n = "noise:" + std::to_string(cap.stereo.noise_dbfs);
            cap.noise_l = make_signal(n, d.rate(), seed + 200, nullptr);
            cap.noise_r = make_signal(n, d.rate(), seed + 300, nullptr);
        }
        if (!cap.mic) cap.mic = make_signal("silence", d.rate(), seed, nullptr);
        if (!cap.far) cap.far = make_signal("silence", d.rate(), seed, nullptr);
        cap.on = true;
        cap.start_ns = core.now_ns();
        cap.speaker_pos = static_cast<double>(speaker().end());
        d.cap[chn] = std::move(cap);
        d.chn[chn] = true;
        // The port's sequence numbers start again at every enable.
        PortKey key{kModAi, dev, chn, 0};
        drop_ready(core, key);
        core.ports[key].next_seq = 0;
        return 0;
    }

    int disable_chn(Core &core, DevState &d, uint32_t dev, uint32_t chn) {
        if (chn >= 8) return ai_err(0x02);
        d.chn[chn] = false;
        d.cap[chn] = Capture{};
        drop_ready(core, PortKey{kModAi, dev, chn, 0});
        return 0;
    }

    static void drop_ready(Core &core, const PortKey &key) {
        auto it = core.ports.find(key);
        if (it == core.ports.end()) return;
        for (const PortBuffer &b : it->second.ready) core.buffer_free(b);
        core.poll_add(key, -static_cast<int>(it->second.ready.size()));
        it->second.ready.clear();
    }

    // Produces every buffer due by now (at most a queue's worth after a
    // stall; the rest is skipped, as a real capture would lose it).
    void produce(Core &core, uint32_t dev, uint32_t chn, uint64_t now) {
        DevState &d = dev_[dev];
        Capture &cap = d.cap[chn];
        const uint64_t points = d.points(), rate = d.rate();
        for (int i = 0; i < 64; ++i) {
            uint64_t due = cap.start_ns + (cap.frames + 1) * points * 1000000000ull / rate;
            if (due > now) return;
            std::vector<uint8_t> buf = make_buffer(d, dev, cap);
            core.port_push(PortKey{kModAi, dev, chn, 0}, buf.data(), static_cast<uint32_t>(buf.size()), due / 1000u);
            ++cap.frames;
        }
        uint64_t period = points * 1000000000ull / rate;
        while (cap.start_ns + (cap.frames + 1) * points * 1000000000ull / rate <= now && period) ++cap.frames;
    }

    // One captured buffer: M microphone blocks, then R reference blocks of
    // S bytes (layout by sound mode, device and channel count).
    std::vector<uint8_t> make_buffer(DevState &d, uint32_t dev, Capture &cap) {
        const uint32_t points = d.points();
        const bool stereo = d.mode() == 1, queue = d.mode() == kQueueMode;
        const uint32_t per_block = stereo ? 2 : 1;  // interleaved channels in one block
        uint32_t m = queue ? d.channels() : 1;
        uint32_t r = dev == 2 ? 0 : (queue ? (d.channels() == 1 ? 1 : 2) : 1);
        const uint32_t s = points * per_block * 2;
        std::vector<uint8_t> buf(static_cast<size_t>(m + r) * s);
        const size_t delay = static_cast<size_t>(cap.echo.delay_ms) * d.rate() / 1000;
        for (uint32_t i = 0; i < points; ++i) {
            int16_t far = clip16(static_cast<double>(cap.far->next()) + speaker_sample(cap, d.rate()));
            cap.far_history.push_back(far);
            int16_t echoed = 0;
            if (cap.far_history.size() > delay) {
                echoed = cap.far_history.front();
                cap.far_history.pop_front();
            }
            const int16_t ref = reference_sample(cap, far, d.rate());
            double mic = cap.mic->next();
            if (cap.echo.on) mic += cap.echo.gain * echoed;
            int16_t v = clip16(mic);
            int16_t pair[2] = {v, v};
            if (stereo) stereo_pair(cap, v, pair);
            for (uint32_t b = 0; b < m; ++b)
                for (uint32_t k = 0; k < per_block; ++k)
                    std::memcpy(&buf[b * s + (i * per_block + k) * 2], &pair[k], 2);
            for (uint32_t b = 0; b < r; ++b)
                for (uint32_t k = 0; k < per_block; ++k)
                    std::memcpy(&buf[(m + b) * s + (i * per_block + k) * 2], &ref, 2);
        }
        return buf;
    }

    // What the reference blocks carry for the speaker's sample far.
    static int16_t reference_sample(Capture &cap, int16_t far, uint32_t rate) {
        switch (cap.echo.reference) {
            case Echo::Reference::kAsPlayed:
                return far;
            case Echo::Reference::kNone:
                return 0;
            case Echo::Reference::kLate:
                break;
        }
        const size_t late = static_cast<size_t>(cap.echo.reference_late_ms) * rate / 1000;
        cap.ref_history.push_back(far);
        if (cap.ref_history.size() <= late) return 0;
        int16_t v = cap.ref_history.front();
        cap.ref_history.pop_front();
        return v;
    }

    // The audio output's next sample as heard at rate (linear between the
    // speaker's samples when the rates differ).
    static double speaker_sample(Capture &cap, uint32_t rate) {
        const SpeakerBus &bus = speaker();
        auto i = static_cast<uint64_t>(cap.speaker_pos);
        double frac = cap.speaker_pos - static_cast<double>(i);
        double v = bus.at(i);
        if (frac > 0) v += (bus.at(i + 1) - v) * frac;
        cap.speaker_pos += static_cast<double>(bus.rate) / rate;
        return v;
    }

    static int16_t clip16(double v) {
        return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
    }

    // The two microphones of a stereo pair for microphone sample v: one
    // hears it the set delay later, each adds its own noise.
    static void stereo_pair(Capture &cap, int16_t v, int16_t out[2]) {
        const size_t delay = static_cast<size_t>(cap.stereo.delay < 0 ? -cap.stereo.delay : cap.stereo.delay);
        cap.mic_history.push_back(v);
        int16_t late = 0;
        if (cap.mic_history.size() > delay) {
            late = cap.mic_history.front();
            cap.mic_history.pop_front();
        }
        int early_side = cap.stereo.delay >= 0 ? 0 : 1;
        out[early_side] = v;
        out[1 - early_side] = late;
        if (cap.noise_l) out[0] = clip16(static_cast<double>(out[0]) + cap.noise_l->next());
        if (cap.noise_r) out[1] = clip16(static_cast<double>(out[1]) + cap.noise_r->next());
    }

    static uint64_t key(uint32_t nr, uint32_t dev, uint32_t chn) {
        return (static_cast<uint64_t>(nr) << 32) | (static_cast<uint64_t>(dev) << 16) | chn;
    }

    std::array<DevState, kDevs> dev_;
    std::map<uint64_t, std::vector<uint8_t>> stored_;
};

}  // namespace

std::unique_ptr<Module> make_ai_module() { return std::make_unique<AiModule>(); }

}  // namespace simdev

extern "C" int board_simdev_ai_set_source(int which, const char *desc) {
    simdev::Core &c = simdev::Core::get();
    std::lock_guard<std::mutex> lk(c.mu);
    simdev::Sources &s = simdev::g_sources;
    switch (which) {
    case BOARD_SIMDEV_AI_MIC:
        s.mic = desc ? desc : "";
        s.mic_set = desc != nullptr;
        return 0;
    case BOARD_SIMDEV_AI_FAR:
        s.far = desc ? desc : "";
        s.far_set = desc != nullptr;
        return 0;
    case BOARD_SIMDEV_AI_STEREO: {
        simdev::Stereo st;
        if (desc && !simdev::parse_stereo(desc, &st)) {
            errno = EINVAL;
            return -1;
        }
        s.stereo = desc ? desc : "";
        s.stereo_set = desc != nullptr;
        return 0;
    }
    case BOARD_SIMDEV_AI_ECHO: {
        simdev::Echo e;
        if (desc && !simdev::parse_echo(desc, &e)) {
            errno = EINVAL;
            return -1;
        }
        s.echo = desc ? desc : "";
        s.echo_set = desc != nullptr;
        return 0;
    }
    default: errno = EINVAL; return -1;
    }
}
