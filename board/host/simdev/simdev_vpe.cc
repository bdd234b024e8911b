// Host board: the image sensor ("/dev/mi_sensor"), video input
// ("/dev/mi_vif") and video processing ("/dev/mi_vpe"). They keep what is
// set and answer what is read back; the video-processing node also carries
// ISP API calls (their data blocks kept per API id and channel) and lends
// data buffers in physical memory.
#include "simdev_field.h"
#include "simdev_video.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace simdev {

namespace {

// One request of a record module: which setter a getter answers from and
// how many leading payload bytes name the object (device, channel, port).
struct RecordSpec {
    RequestSpec req;
    uint32_t setter;  // for getters: the setter's number; for setters: itself
    uint32_t key_bytes;
};

// Keeps the payload of every setter per object and answers getters from it.
class RecordModule : public Module {
public:
    RecordModule(const char *node, uint32_t mod, std::vector<RecordSpec> specs)
        : node_(node), mod_(mod), specs_(std::move(specs)) {}
    const char *node() const override { return node_; }
    std::vector<RequestSpec> catalogue() const override {
        std::vector<RequestSpec> out;
        for (const RecordSpec &s : specs_) out.push_back(s.req);
        return out;
    }
    int serve(Core &core, Request &req) override {
        const RecordSpec *s = find(req.nr);
        if (!s) return mi_err(mod_, kErrNotSupport);
        int r = special(core, req);
        if (r != kNotSpecial) return r;
        if (req.len == 0) return 0;
        auto *bytes = static_cast<uint8_t *>(req.payload);
        std::string key(reinterpret_cast<const char *>(bytes), std::min(s->key_bytes, req.len));
        if (s->setter == s->req.nr) {
            store_[{s->req.nr, key}].assign(bytes, bytes + req.len);
            return 0;
        }
        auto it = store_.find({s->setter, key});
        if (it == store_.end()) return 0;  // never set: the payload as sent
        size_t n = std::min<size_t>(it->second.size(), req.len);
        std::memcpy(bytes + s->key_bytes, it->second.data() + s->key_bytes, n > s->key_bytes ? n - s->key_bytes : 0);
        return 0;
    }

protected:
    static constexpr int kNotSpecial = 0x7fffffff;
    // Requests a module serves itself; kNotSpecial for the record store.
    virtual int special(Core &, Request &) { return kNotSpecial; }
    const RecordSpec *find(uint32_t nr) const {
        for (const RecordSpec &s : specs_)
            if (s.req.nr == nr) return &s;
        return nullptr;
    }
    const std::vector<uint8_t> *stored(uint32_t setter, const std::string &k) const {
        auto it = store_.find({setter, k});
        return it == store_.end() ? nullptr : &it->second;
    }
    static std::string key(uint32_t a) { return std::string(reinterpret_cast<const char *>(&a), 4); }
    static std::string key(uint32_t a, uint32_t b) { return key(a) + key(b); }
    const char *node_;
    uint32_t mod_;
    std::vector<RecordSpec> specs_;
    std::map<std::pair<uint32_t, std::string>, std::vector<uint8_t>> store_;
};

RecordSpec set(uint32_t nr, uint32_t size, uint32_t key) { return {{nr, kDirW, size}, nr, key}; }
RecordSpec get(uint32_t nr, uint32_t size, uint32_t setter, uint32_t key) { return {{nr, kDirRW, size}, setter, key}; }
RecordSpec rw_self(uint32_t nr, uint32_t size, uint32_t key) { return {{nr, kDirRW, size}, nr, key}; }

std::unique_ptr<Module> sensor() {
    return std::make_unique<RecordModule>(
        "/dev/mi_sensor", 27,
        std::vector<RecordSpec>{set(0x00, 4, 4), set(0x01, 4, 4), rw_self(0x02, 56, 4), rw_self(0x03, 80, 8),
                                rw_self(0x04, 8, 4), set(0x05, 8, 4), rw_self(0x06, 12, 8), rw_self(0x07, 8, 4),
                                rw_self(0x08, 60, 4), get(0x09, 60, 0x08, 4), set(0x0a, 8, 4), set(0x0b, 8, 4),
                                get(0x0c, 8, 0x0b, 4), set(0x0d, 8, 4), get(0x0e, 8, 0x0d, 4), rw_self(0x0f, 20, 0)});
}

std::unique_ptr<Module> vif() {
    return std::make_unique<RecordModule>(
        "/dev/mi_vif", 6,
        std::vector<RecordSpec>{set(0x00, 52, 4), get(0x01, 52, 0x00, 4), set(0x02, 4, 4), set(0x03, 4, 4),
                                set(0x04, 40, 8), get(0x05, 40, 0x04, 8), set(0x06, 8, 8), set(0x07, 8, 8),
                                set(0x08, 36, 8), set(0x09, 8, 0)});
}

// The video-processing module: records, ISP API carriage, data buffers.
class VpeModule : public RecordModule {
public:
    VpeModule()
        : RecordModule("/dev/mi_vpe", 7,
                       {set(0x00, 112, 4), set(0x01, 4, 4), get(0x02, 112, 0x00, 4), set(0x03, 112, 4),
                        set(0x04, 4, 4), set(0x05, 4, 4), set(0x06, 32, 4), get(0x07, 32, 0x06, 4),
                        set(0x08, 12, 4), get(0x09, 12, 0x08, 4), rw_self(0x0A, 84, 4), set(0x0B, 8, 4),
                        get(0x0C, 8, 0x0B, 4), set(0x0D, 8, 8), set(0x0E, 8, 8), set(0x0F, 24, 8),
                        get(0x10, 24, 0x0F, 8), set(0x11, 16, 8), get(0x12, 16, 0x11, 8), set(0x13, 16, 8),
                        get(0x14, 16, 0x13, 8),
                        // ISP API calls and data buffers carry 64-bit addresses on the host.
                        set(0x15, 32, 0), set(0x16, 32, 0), set(0x17, 8, 4), rw_self(0x18, 16, 0),
                        set(0x19, 8, 0), set(0x1A, 4, 4), set(0x1B, 4, 4), set(0x1C, 16, 4)}) {
        // A scene text the board cannot read leaves the default scene.
        if (!set_scene(nullptr)) std::fprintf(stderr, "simdev: KOVA_SIMDEV_SCENE not understood\n");
    }

    SceneTuning tuning;
    uint32_t started = 0;  // bit n: channel n started

    // The channel's picture size (its attribute's maximum width and height).
    bool chn_size(uint32_t chn, int &w, int &h) const {
        const std::vector<uint8_t> *rec = stored(0x00, key(chn));
        if (!rec || rec->size() < 8) return false;
        uint16_t mw, mh;
        std::memcpy(&mw, rec->data() + 4, 2);
        std::memcpy(&mh, rec->data() + 6, 2);
        if (mw < 16 || mh < 16) return false;
        w = mw;
        h = mh;
        return true;
    }
    // The port's crop rectangle, when one with a size was set.
    bool port_crop(uint32_t chn, uint32_t port, int &x, int &y, int &w, int &h) const {
        const std::vector<uint8_t> *rec = stored(0x11, key(chn, port));
        if (!rec || rec->size() < 16) return false;
        uint16_t v[4];
        std::memcpy(v, rec->data() + 8, sizeof v);
        if (v[2] == 0 || v[3] == 0) return false;
        x = v[0];
        y = v[1];
        w = v[2];
        h = v[3];
        return true;
    }

protected:
    int special(Core &core, Request &req) override {
        void *p = req.payload;
        switch (req.nr) {
        case 0x04:
        case 0x05:
        case 0x01: {
            // Started channels get frame events; the record store keeps the rest.
            uint32_t chn = rd32(p, 0);
            if (chn < 32) {
                if (req.nr == 0x04)
                    started |= 1u << chn;
                else
                    started &= ~(1u << chn);
            }
            return kNotSpecial;
        }
        case 0x0A:
            // At most six items fit the record.
            if (rd32(p, 52) > 6) return mi_err(7, kErrIllegalParam);
            std::memset(static_cast<uint8_t *>(p) + 56, 0, 24);
            return 0;
        case 0x15:
        case 0x16:
            now_ns_ = core.now_ns();
            return isp_api(req.nr == 0x15, p);
        case 0x18: {
            uint32_t size = rd32(p, 0);
            uint64_t phys = 0;
            if (size == 0 || !core.phys.alloc(size, "vpe-data", &phys)) {
                wr64(p, 8, 0);
                return mi_err(7, kErrNoMem);
            }
            wr64(p, 8, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(core.phys.ptr(phys, size))));
            lent_[rd64(p, 8)] = phys;
            return 0;
        }
        case 0x19: {
            auto it = lent_.find(rd64(p, 0));
            if (it == lent_.end()) return mi_err(7, kErrBadAddr);
            core.phys.free(it->second);
            lent_.erase(it);
            return 0;
        }
        default: return kNotSpecial;
        }
    }

private:
    // {header: size, data size, api id, channel, result}, pad, u64 data.
    int isp_api(bool set_call, void *p) {
        uint32_t data_size = rd32(p, 4), api = rd32(p, 8), chn = rd32(p, 12);
        auto *data = reinterpret_cast<uint8_t *>(static_cast<uintptr_t>(rd64(p, 24)));
        if (!data || data_size == 0 || data_size > 256 * 1024) return mi_err(7, kErrIllegalParam);
        calls_[{api, set_call}]++;
        int faulted = 0;
        if (take_fault(api, faulted)) return faulted;
        if (set_call) {
            isp_[{api, chn}].assign(data, data + data_size);
            follow_results(api, data, data_size);
        } else {
            // A get keeps no block of its own: only sets make the store.
            std::memset(data, 0, data_size);
            std::vector<uint8_t> made;
            if (!measure(api, made)) {
                auto it = isp_.find({api, chn});
                if (it != isp_.end()) made = it->second;
            }
            const std::vector<uint8_t> &src = made;
            if (!src.empty()) std::memcpy(data, src.data(), std::min<size_t>(src.size(), data_size));
            // The ISP's version (words 1 and 2) is the device's own, whatever was set.
            if (api == kIspVersion && data_size >= 12) std::memcpy(data + 4, isp_version_, 8);
        }
        return 0;
    }

    // ---- What the image signal processor measures -----------------------------
    // The 3A side reads the sensor's limits, the exposure in force and the
    // statistics of the current picture; they are made here from the scene
    // and the exposure, so that exposure and white balance close their loops
    // on the host.
    //
    // Light: a pixel of the scene at reference level r (47 for an 18 % grey)
    // reads Y = r * 2^(BV - TV - AV + SV), the APEX relation, with TV =
    // log2(1e6 / shutter us), AV = 2 log2(F), SV = log2(total gain / 1x) + 5:
    // linear in shutter and total gain, over F squared, clipped at 255. The
    // drawn scene's own pixel levels are its references; its default BV
    // makes the default exposure (10 ms, 1x, F2.0) show it as drawn.
    static constexpr uint32_t kSensorInfo = 0x2E04, kFrameInfo = 0x2E05, kAeStats = 0x2E01, kHist0 = 0x2E02,
                              kHist1 = 0x2E03, kAwbStats = 0x2E07, kAwbInfo = 0x2E09;
    static constexpr int kGridW = 128, kGridH = 90;  // AWB blocks
    static constexpr int kAeGrid = 32;               // AE cells per side
    static constexpr uint32_t kHistTotal = 33909;    // pixels a histogram counts
    static constexpr uint32_t kFNx10 = 20;
    static constexpr uint8_t kWindowLevel = 250;  // reference level of a backlight's window


    // ---- Sensor timing and mains flicker ---------------------------------------
    // The sensor reads kLines lines per frame (kActive of them make the
    // picture) on an exact frame clock: frame n starts at n / fps seconds and
    // line r at r line times later. Lamps on mains of f Hz give light
    // 1 + m cos(2 pi 2f t); each line integrates it over its own exposure
    // window [start - shutter, start], so a shutter of whole flicker periods
    // leaves no bands.
    static constexpr uint32_t kLines = 1125, kActive = 1080;
    uint32_t fps_ = 25;
    uint32_t mains_ = 0;
    double depth_ = 0;
    uint64_t row_frame_ = ~0ull;
    uint32_t row_shutter_ = 0;
    std::vector<double> line_light_;  // per active line, mean 1 without flicker

    uint32_t line_ns() const { return static_cast<uint32_t>((1000000000ull + fps_ * kLines / 2) / (fps_ * kLines)); }
    const std::vector<double> &line_light() {
        if (row_frame_ == frame_ && row_shutter_ == exposure_[0] && !line_light_.empty()) return line_light_;
        line_light_.assign(kActive, 1.0);
        row_frame_ = frame_;
        row_shutter_ = exposure_[0];
        if (mains_ == 0 || depth_ <= 0) return line_light_;
        const double w = 2 * M_PI * 2 * mains_;
        const double s = std::max<uint32_t>(exposure_[0], 1) * 1e-6;
        const uint64_t denom = uint64_t{fps_} * kLines;
        for (uint32_t r = 0; r < kActive; ++r) {
            // Phase of the line's end in flicker cycles, exact in integers:
            // 2f (n kLines + r) / (fps kLines).
            const uint64_t num = (2ull * mains_ * ((frame_ % (denom * 4)) * kLines + r)) % denom;
            const double end = static_cast<double>(num) / denom / (2 * mains_);  // seconds into a cycle
            const double mean = (std::sin(w * end) - std::sin(w * (end - s))) / (w * s);
            line_light_[r] = 1 + depth_ * mean;
        }
        return line_light_;
    }
    // Light of a picture row of height h (mean of its sensor lines).
    double row_light(int y, int h) {
        const std::vector<double> &l = line_light();
        const uint32_t a = static_cast<uint32_t>(uint64_t{kActive} * y / h), b = static_cast<uint32_t>(uint64_t{kActive} * (y + 1) / h);
        double sum = 0;
        for (uint32_t r = a; r < b; ++r) sum += l[r];
        return b > a ? sum / (b - a) : 1.0;
    }

public:
    // Spread of the AE rows' light over its mean: the banding the sensor
    // shows, measured apart from the engine.
    double banding() {
        double lo = 1e9, hi = -1e9, sum = 0;
        for (int g = 0; g < kAeGrid; ++g) {
            const double v = row_light(g, kAeGrid);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
            sum += v;
        }
        return (hi - lo) / (sum / kAeGrid);
    }
    uint32_t sensor_fps() const { return fps_; }
    bool set_sensor(uint32_t fps, uint32_t mains, double depth) {
        if ((fps != 25 && fps != 30) || (mains != 0 && mains != 50 && mains != 60) || !(depth >= 0 && depth <= 1))
            return false;
        fps_ = fps;
        mains_ = mains;
        depth_ = depth;
        row_frame_ = ~0ull;
        return true;
    }
    // The picture the statistics are made from: its luma, and the colour
    // the white balance in force gives it.
    // The picture as the encoders show it (exposure, white balance and
    // display curve), with the rows' flicker.
    void picture_y(Picture &out) {
        const Picture &ref = reference();
        out.resize(ref.w, ref.h);
        draw_scene(out, frame_, 0, tuning);
        for (int y = 0; y < ref.h; ++y) {
            const double g = row_light(y, ref.h);
            if (g == 1.0) continue;
            for (int x = 0; x < ref.w; ++x) {
                uint8_t &v = out.y[static_cast<size_t>(y) * ref.w + x];
                v = clip8(code_of_linear(linear_of_code(v) * g));
            }
        }
    }

private:
    // Y = reference x gain (clipped) for the exposure in force.
    double light_gain() const {
        const double t = std::max<uint32_t>(exposure_[0], 1), g = double(exposure_[1]) * exposure_[2] / 1024.0;
        const double tv = std::log2(1e6 / t), av = 2 * std::log2(kFNx10 / 10.0), sv = std::log2(std::max(g, 1.0) / 1024.0) + 5;
        return std::exp2(scene_.bv - tv - av + sv);
    }
    static uint8_t clip8(double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

    // The scene at unit light (white balance applied), once per frame: the
    // drawn picture, and the sensor's linear light of each pixel (R, G, B
    // and luma, 0..255 at unit light), which the exposure statistics and
    // the histogram measure.
    const Picture &reference() {
        if (drawn_ != frame_ || ref_.w == 0) {
            SceneTuning t = tuning;
            t.luma_gain = 1024;
            t.grey = scene_.grey ? 47 : -1;
            ref_.resize(kGridW * 2, kGridH * 2);
            draw_scene(ref_, frame_, 0, t);
            // Backlight: a bright window over the top 30 % behind a grey subject.
            if (scene_.backlit)
                std::memset(ref_.y.data(), kWindowLevel, static_cast<size_t>(ref_.w) * (ref_.h * 3 / 10));
            linear_picture(ref_, lin_);
            // The same scene before white balance, for the AWB statistics.
            SceneTuning raw = t;
            raw.r_gain = raw.b_gain = 1024;
            pic_.resize(kGridW * 2, kGridH * 2);
            draw_scene(pic_, frame_, 0, raw);
            drawn_ = frame_;
            ++ref_gen_;
        }
        return ref_;
    }

    // Linear light of a drawn picture: its colours through the display
    // curve's inverse, and their luminance (the sRGB primaries' weights).
    struct Linear {
        std::vector<float> r, g, b, y;
    };
    // linear_of_code of a whole code value, from a table (the statistics
    // take it for every block of every frame).
    static double linear_of_int(int code) {
        static const std::array<double, 256> lut = [] {
            std::array<double, 256> t{};
            for (int i = 0; i < 256; ++i) t[static_cast<size_t>(i)] = linear_of_code(i);
            return t;
        }();
        return lut[static_cast<size_t>(std::clamp(code, 0, 255))];
    }
    static void linear_picture(const Picture &p, Linear &out) {
        static const std::array<float, 256> lut = [] {
            std::array<float, 256> t{};
            for (int i = 0; i < 256; ++i) t[i] = static_cast<float>(linear_of_code(i));
            return t;
        }();
        const size_t n = static_cast<size_t>(p.w) * p.h;
        out.r.resize(n), out.g.resize(n), out.b.resize(n), out.y.resize(n);
        for (int y = 0; y < p.h; ++y)
            for (int x = 0; x < p.w; ++x) {
                int r, g, b;
                pixel_rgb(p, x, y, r, g, b);
                const size_t i = static_cast<size_t>(y) * p.w + x;
                out.r[i] = lut[r], out.g[i] = lut[g], out.b[i] = lut[b];
                out.y[i] = 0.2126f * lut[r] + 0.7152f * lut[g] + 0.0722f * lut[b];
            }
    }

    void ae_stats(std::vector<uint8_t> &out) {
        const Picture &ref = reference();
        const double k0 = light_gain();
        out.assign(8 + 46080, 0);
        for (int gy = 0; gy < kAeGrid; ++gy)
            for (int gx = 0; gx < kAeGrid; ++gx) {
                const int x0 = gx * ref.w / kAeGrid, x1 = (gx + 1) * ref.w / kAeGrid;
                const int y0 = gy * ref.h / kAeGrid, y1 = (gy + 1) * ref.h / kAeGrid;
                double sy = 0, sr = 0, sg = 0, sb = 0;
                int n = 0;
                for (int y = y0; y < y1; ++y) {
                    const double k = k0 * row_light(y, ref.h);
                    for (int x = x0; x < x1; ++x) {
                        const size_t i = static_cast<size_t>(y) * ref.w + x;
                        sy += std::min(255.0, lin_.y[i] * k);
                        sr += std::min(255.0, lin_.r[i] * k);
                        sg += std::min(255.0, lin_.g[i] * k);
                        sb += std::min(255.0, lin_.b[i] * k);
                        ++n;
                    }
                }
                uint8_t *c = out.data() + 8 + (static_cast<size_t>(gy) * kAeGrid + gx) * 4;
                c[0] = clip8(sr / n);
                c[1] = clip8(sg / n);
                c[2] = clip8(sb / n);
                c[3] = clip8(sy / n);
            }
    }

    // 128 bins of 16 bits over the picture's Y, scaled to the counted total
    // (largest remainders first, so the bins add up to it exactly).
    // The two histogram reads of a 3A pass measure the same picture under
    // the same light: the second is served from the first's result, made
    // again whenever the picture or any row's light differs.
    void histogram(std::vector<uint8_t> &out) {
        const Picture &ref = reference();
        const double k = light_gain();
        std::vector<double> gains(static_cast<size_t>(ref.h));
        for (int y = 0; y < ref.h; ++y) gains[static_cast<size_t>(y)] = k * row_light(y, ref.h);
        if (hist_gen_ == ref_gen_ && gains == hist_gains_ && !hist_out_.empty()) {
            out = hist_out_;
            return;
        }
        std::vector<uint64_t> bins(128, 0);
        for (int y = 0; y < ref.h; ++y) {
            const double g = gains[static_cast<size_t>(y)];
            for (int x = 0; x < ref.w; ++x) bins[clip8(lin_.y[static_cast<size_t>(y) * ref.w + x] * g) >> 1]++;
        }
        const uint64_t n = ref.y.size();
        std::vector<uint32_t> v(128);
        std::vector<std::pair<uint64_t, int>> rest;
        uint32_t given = 0;
        for (int i = 0; i < 128; ++i) {
            v[i] = static_cast<uint32_t>(bins[i] * kHistTotal / n);
            given += v[i];
            rest.push_back({bins[i] * kHistTotal % n, i});
        }
        std::stable_sort(rest.begin(), rest.end(), [](auto &a, auto &b) { return a.first > b.first; });
        for (size_t i = 0; given < kHistTotal && i < rest.size(); ++i, ++given) v[rest[i].second]++;
        out.assign(256, 0);
        for (int i = 0; i < 128; ++i) {
            uint16_t b = static_cast<uint16_t>(v[i]);
            std::memcpy(out.data() + 2 * i, &b, 2);
        }
        hist_out_ = out;
        hist_gen_ = ref_gen_;
        hist_gains_ = std::move(gains);
    }
    // The last histogram made, of reference picture hist_gen_ under the
    // row gains hist_gains_.
    std::vector<uint8_t> hist_out_;
    uint64_t hist_gen_ = 0;
    std::vector<double> hist_gains_;

    // ---- White balance -----------------------------------------------------------
    // The light's colour is its raw ratios x = 100 R/G and y = 100 B/G, as a
    // grey card shows them before white balance (5000 K by default). The
    // AWB statistics are taken before white balance, from the scene under
    // that light; the picture shows it with the gains in force, which start
    // at the 5000 K balance, so the default light draws neutral.
    double illum_x_ = 102400.0 / 1277, illum_y_ = 102400.0 / 2242;
    uint32_t wb_r_ = 1277, wb_b_ = 2242;  // 1024 = 1x, G 1x
    int32_t last_bv_ = 5 * 16384;         // a lit room, until an AE result says otherwise

    void update_wb_tuning() {
        tuning.r_gain = static_cast<uint32_t>(std::clamp(std::lround(illum_x_ * wb_r_ / 100), 1L, 65535L));
        tuning.b_gain = static_cast<uint32_t>(std::clamp(std::lround(illum_y_ * wb_b_ / 100), 1L, 65535L));
        drawn_ = ~0ull;
    }

    // 8-bit block means of the raw picture. They are taken on the sensor's
    // linear data, before the display curve: a mid grey (18 %, linear 47
    // at unit light) sits near 144 there (kAwbStatScale).
    // A real block averages some thousand noisy pixels, so its 8-bit mean
    // is dithered: an even spread of offsets over the blocks keeps the
    // grid's mean exact.
    static constexpr double kAwbStatScale = 3.0;
    void awb_stats(std::vector<uint8_t> &out) {
        reference();
        const Picture &pic = pic_;
        const double k0 = light_gain() * kAwbStatScale;
        out.assign(8 + static_cast<size_t>(kGridW) * kGridH * 3, 0);
        for (int gy = 0; gy < kGridH; ++gy) {
            const double k = k0 * row_light(gy, kGridH);
            for (int gx = 0; gx < kGridW; ++gx) {
                int r, g, b, y;
                cell_rgb(pic, gx, gy, r, g, b, y);
                const size_t i = static_cast<size_t>(gy) * kGridW + gx;
                const double v[3] = {linear_of_int(r) * k * illum_x_ / 100, linear_of_int(g) * k,
                                     linear_of_int(b) * k * illum_y_ / 100};
                uint8_t *c = out.data() + 8 + i * 3;
                for (int ch = 0; ch < 3; ++ch) {
                    double d = (i + 1) * 0.6180339887498949 + ch / 3.0;
                    d -= std::floor(d);
                    c[ch] = static_cast<uint8_t>(std::clamp(std::floor(v[ch] + d), 0.0, 255.0));
                }
            }
        }
    }

public:
    bool set_illuminant(double x, double y) {
        if (!(x > 0 && x <= 1000 && y > 0 && y <= 1000)) return false;
        illum_x_ = x;
        illum_y_ = y;
        update_wb_tuning();
        return true;
    }

private:
    bool measure(uint32_t api, std::vector<uint8_t> &out) {
        switch (api) {
        case kIqRoot:
            // The IQ root: every board root holds a generated iqfile0.bin there.
            out.assign(64, 0);
            std::memcpy(out.data(), "/config/iqfile", sizeof "/config/iqfile");
            return true;
        case kSensorInfo:
            out.assign(108, 0);
            wr32(out.data(), 0, 108);
            wr32(out.data(), 40, line_ns());    // shutter step: one line time (ns)
            wr32(out.data(), 44, 100);          // shortest shutter
            wr32(out.data(), 48, 1000000 / fps_); // longest shutter: one frame
            wr32(out.data(), 56, 1024);         // sensor gain 1x ..
            wr32(out.data(), 60, 1024 * 16);    // .. 16x
            wr32(out.data(), 68, 1024 * 4);     // ISP gain up to 4x
            wr32(out.data(), 72, kFNx10);       // F2.0
            wr32(out.data(), 76, fps_);         // frames per second
            wr32(out.data(), 80, line_ns());
            wr32(out.data(), 84, 100);
            wr32(out.data(), 88, 1000000 / fps_);
            wr32(out.data(), 92, 1024);
            wr32(out.data(), 96, 1024 * 16);
            return true;
        case kFrameInfo: {
            out.assign(65, 0);
            wr32(out.data(), 0, 65);
            wr32(out.data(), 12, kAeGrid);
            wr32(out.data(), 16, kAeGrid);
            // The exposure that made this frame's statistics.
            for (int i = 0; i < 2; ++i) {
                wr32(out.data(), 24 + 12 * i, exposure_[0]);
                wr32(out.data(), 28 + 12 * i, exposure_[1]);
                wr32(out.data(), 32 + 12 * i, exposure_[2]);
            }
            uint16_t fno = kFNx10;
            std::memcpy(out.data() + 53, &fno, 2);
            uint32_t fps = fps_;
            std::memcpy(out.data() + 57, &fps, 4);
            return true;
        }
        case kAeStats: ae_stats(out); return true;
        case kHist0:
        case kHist1: histogram(out); return true;
        case kAwbStats: awb_stats(out); return true;
        case kAwbInfo: {
            out.assign(41, 0);
            wr32(out.data(), 0, 41);
            // The white-balance gains in force (G 1x).
            wr32(out.data(), 12, wb_r_);
            wr32(out.data(), 16, 1024);
            wr32(out.data(), 20, wb_b_);
            // The scene's brightness as the last AE result estimated it.
            std::memcpy(out.data() + 33, &last_bv_, 4);
            uint32_t speed = 10;
            std::memcpy(out.data() + 37, &speed, 4);
            out[28] = awb_second_ ? 1 : 0;
            return true;
        }
        default: return false;
        }
    }

    static void yuv_rgb(int y, int u, int v, int &r, int &g, int &b) {
        const int c = y - 16;
        u -= 128;
        v -= 128;
        r = std::clamp((298 * c + 409 * v + 128) >> 8, 0, 255);
        g = std::clamp((298 * c - 100 * u - 208 * v + 128) >> 8, 0, 255);
        b = std::clamp((298 * c + 516 * u + 128) >> 8, 0, 255);
    }
    static void pixel_rgb(const Picture &p, int x, int y, int &r, int &g, int &b) {
        const size_t ci = static_cast<size_t>(y / 2) * (p.w / 2) + x / 2;
        yuv_rgb(p.y[static_cast<size_t>(y) * p.w + x], p.u[ci], p.v[ci], r, g, b);
    }
    // Mean colour and luma of one AWB block (2 x 2 pixels).
    static void cell_rgb(const Picture &p, int gx, int gy, int &r, int &g, int &b, int &y) {
        int sy = 0;
        for (int dy = 0; dy < 2; ++dy)
            for (int dx = 0; dx < 2; ++dx) sy += p.y[static_cast<size_t>(gy * 2 + dy) * p.w + gx * 2 + dx];
        y = sy / 4;
        yuv_rgb(y, p.u[static_cast<size_t>(gy) * (p.w / 2) + gx], p.v[static_cast<size_t>(gy) * (p.w / 2) + gx], r, g,
                b);
    }

    uint64_t drawn_ = ~0ull;
    uint64_t ref_gen_ = 0;  // counts the reference pictures drawn
    Picture ref_, pic_;
    Linear lin_;
    uint32_t exposure_[3] = {10000, 1024, 1024};  // shutter (us), sensor and ISP gain in force

    // Exposures sent and not yet in force: {first frame they make, values}.
    struct Pending {
        uint64_t frame;
        uint64_t due_ns;  // the same moment on the board clock, for pictures drawn without frame events
        uint32_t e[3];
    };
    uint64_t now_ns_ = 0;
    std::vector<Pending> pending_;

    // The sensor's picture follows the exposure and white balance the 3A
    // side sets. An AE result sent during frame n makes frame n + 1 +
    // latency onwards; the AWB result's red and blue gains apply at once.
    void follow_results(uint32_t api, const uint8_t *d, uint32_t n) {
        // A result applies only when its change word says so.
        if (api == kAeResult && n >= 36) last_bv_ = static_cast<int32_t>(rd32(d, 32));
        if (n < 8 || rd32(d, 4) != 1) return;
        if (api == kAeResult && n >= 20) {
            pending_.push_back({frame_ + 1 + latency_, now_ns_ + (1 + latency_) * (1000000000ull / fps_),
                                {rd32(d, 8), rd32(d, 12), rd32(d, 16)}});
        } else if (api == kAwbResult && n >= 20) {
            uint32_t r = rd32(d, 8), g = rd32(d, 12), b = rd32(d, 16);
            if (g == 0) return;
            wb_r_ = std::clamp<uint32_t>(static_cast<uint32_t>(uint64_t{r} * 1024 / g), 256, 8191);
            wb_b_ = std::clamp<uint32_t>(static_cast<uint32_t>(uint64_t{b} * 1024 / g), 256, 8191);
            update_wb_tuning();
        }
    }
    // The picture the encoders draw shows the same light.
    void update_picture_gain() {
        const double k = light_gain();
        tuning.luma_gain = static_cast<uint32_t>(std::clamp(k * 1024.0, 0.0, 64.0 * 1024));
        tuning.grey = scene_.grey ? clip8(47 * k) : -1;
    }

public:
    // A new sensor frame: exposures whose time has come are in force.
    void new_frame() {
        ++frame_;
        apply_due(0);
    }
    // Exposures whose frame has come, or (for the encoders' pictures,
    // drawn also when no 3A side asks for frame events) whose time has.
    void apply_due(uint64_t now) {
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->frame <= frame_ || it->due_ns <= now) {
                std::memcpy(exposure_, it->e, sizeof exposure_);
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
        update_picture_gain();
    }
    // "grey[:BV]" (a uniform 18 % grey) or "bars[:BV]" (the drawn scene).
    struct Scene {
        bool grey = false;
        bool backlit = false;
        double bv = kBarsBV;
    };
    static constexpr double kBarsBV = 3.6438561897747247;  // log2(100) + 2 - 5
    static bool parse_scene(const char *text, Scene &out) {
        if (!text) return false;
        std::string s(text), kind = s.substr(0, s.find(':'));
        Scene sc;
        if (kind == "grey" || kind == "backlit") {
            sc.grey = true;
            sc.backlit = kind == "backlit";
        }
        else if (kind != "bars")
            return false;
        if (s.find(':') != std::string::npos) {
            const std::string num = s.substr(s.find(':') + 1);
            char *end = nullptr;
            sc.bv = std::strtod(num.c_str(), &end);
            if (num.empty() || *end != '\0' || !(sc.bv > -20 && sc.bv < 30)) return false;
        } else {
            sc.bv = sc.grey ? 5.0 : kBarsBV;
        }
        out = sc;
        return true;
    }
    bool set_scene(const char *text) {
        Scene sc;
        if (!text) {
            const char *env = std::getenv("KOVA_SIMDEV_SCENE");
            if (env && !parse_scene(env, sc)) return false;
        } else if (!parse_scene(text, sc)) {
            return false;
        }
        scene_ = sc;
        drawn_ = ~0ull;
        update_picture_gain();
        return true;
    }
    bool set_latency(uint32_t frames) {
        if (frames > 3) return false;
        latency_ = frames;
        return true;
    }

private:
    Scene scene_;
    uint32_t latency_ = 0;

    static constexpr uint32_t kAeResult = 0x2E06, kAwbResult = 0x2E0A, kIqRoot = 0x66, kIspVersion = 0x1001;

    // Scripted answers by API id: the nth call (0 every) returns result unserved.
    struct IspFault {
        uint32_t nth, seen;
        int result;
    };
    bool take_fault(uint32_t api, int &result) {
        auto it = isp_faults_.find(api);
        if (it == isp_faults_.end()) return false;
        for (size_t i = 0; i < it->second.size(); ++i) {
            IspFault &f = it->second[i];
            ++f.seen;
            if (f.nth == 0 || f.seen == f.nth) {
                result = f.result;
                if (f.nth != 0) it->second.erase(it->second.begin() + static_cast<long>(i));
                return true;
            }
        }
        return false;
    }

public:
    uint64_t frame_ = 0;
    bool awb_second_ = false;
    uint32_t isp_version_[2] = {1, 0};  // major, minor
    std::map<uint32_t, std::vector<IspFault>> isp_faults_;
    std::map<std::pair<uint32_t, bool>, uint64_t> calls_;
    void add_fault(uint32_t api, uint32_t nth, int result) { isp_faults_[api].push_back({nth, 0, result}); }
    bool last_set(uint32_t api, uint32_t chn, std::vector<uint8_t> &out) const {
        auto it = isp_.find({api, chn});
        if (it == isp_.end()) return false;
        out = it->second;
        return true;
    }
    const uint32_t *exposure() const { return exposure_; }

private:

    std::map<std::pair<uint32_t, uint32_t>, std::vector<uint8_t>> isp_;
    std::map<uint64_t, uint64_t> lent_;  // process address -> physical
};

}  // namespace

bool vpe_geometry(Core &core, uint32_t chn, uint32_t port, int &sensor_w, int &sensor_h, int &cx, int &cy, int &cw,
                  int &ch) {
    auto *m = dynamic_cast<VpeModule *>(core.module_for("/dev/mi_vpe"));
    if (!m || !m->chn_size(chn, sensor_w, sensor_h)) return false;
    sensor_w &= ~1;
    sensor_h &= ~1;
    if (!m->port_crop(chn, port, cx, cy, cw, ch)) {
        cx = cy = 0;
        cw = sensor_w;
        ch = sensor_h;
    }
    // A crop reaching outside the picture is cut to it.
    cx = std::clamp(cx, 0, sensor_w - 2) & ~1;
    cy = std::clamp(cy, 0, sensor_h - 2) & ~1;
    cw = std::clamp(cw, 2, sensor_w - cx) & ~1;
    ch = std::clamp(ch, 2, sensor_h - cy) & ~1;
    return true;
}

void vpe_isp_new_frame(Core &core) {
    if (auto *m = dynamic_cast<VpeModule *>(core.module_for("/dev/mi_vpe"))) m->new_frame();
}

extern "C" int board_simdev_isp_fault(uint32_t api, uint32_t nth, int result) {
    Core &c = Core::get();
    std::lock_guard<std::mutex> lk(c.mu);
    auto *m = dynamic_cast<VpeModule *>(c.module_for("/dev/mi_vpe"));
    if (!m) return -1;
    m->add_fault(api, nth, result);
    return 0;
}

extern "C" uint64_t board_simdev_isp_calls(uint32_t api, int set) {
    Core &c = Core::get();
    std::lock_guard<std::mutex> lk(c.mu);
    auto *m = dynamic_cast<VpeModule *>(c.module_for("/dev/mi_vpe"));
    if (!m) return 0;
    auto it = m->calls_.find({api, set != 0});
    return it == m->calls_.end() ? 0 : it->second;
}

extern "C" int board_simdev_isp_last_set(uint32_t api, uint32_t chn, void *out, uint32_t len) {
    Core &c = Core::get();
    std::lock_guard<std::mutex> lk(c.mu);
    auto *m = dynamic_cast<VpeModule *>(c.module_for("/dev/mi_vpe"));
    std::vector<uint8_t> v;
    if (!m || !out || !m->last_set(api, chn, v)) return -1;
    if (!v.empty()) std::memcpy(out, v.data(), std::min<size_t>(v.size(), len));
    return static_cast<int>(v.size());
}

extern "C" int board_simdev_isp_version(uint32_t major, uint32_t minor) {
    Core &c = Core::get();
    std::lock_guard<std::mutex> lk(c.mu);
    auto *m = dynamic_cast<VpeModule *>(c.module_for("/dev/mi_vpe"));
    if (!m) return -1;
    m->isp_version_[0] = major;
    m->isp_version_[1] = minor;
    return 0;
}

extern "C" void board_simdev_isp_exposure(uint32_t out[3]) {
    Core &c = Core::get();
    std::lock_guard<std::mutex> lk(c.mu);
    auto *m = dynamic_cast<VpeModule *>(c.module_for("/dev/mi_vpe"));
    for (int i = 0; i < 3; ++i) out[i] = m ? m->exposure()[i] : 0;
}

extern "C" int board_simdev_isp_illuminant(double x, double y) {
    Core &c = Core::get();
    std::lock_guard<std::mutex> lk(c.mu);
    auto *m = dynamic_cast<VpeModule *>(c.module_for("/dev/mi_vpe"));
    if (!m || !m->set_illuminant(x, y)) return -1;
    return 0;
}

extern "C" int board_simdev_isp_awb_second(int on) {
    Core &c = Core::get();
    std::lock_guard<std::mutex> lk(c.mu);
    auto *m = dynamic_cast<VpeModule *>(c.module_for("/dev/mi_vpe"));
    if (!m) return -1;
    m->awb_second_ = on != 0;
    return 0;
}

extern "C" uint64_t board_simdev_isp_frame_count(void) {
    Core &c = Core::get();
    std::lock_guard<std::mutex> lk(c.mu);
    auto *m = dynamic_cast<VpeModule *>(c.module_for("/dev/mi_vpe"));
    return m ? m->frame_ : 0;
}

extern "C" int board_simdev_isp_scene(const char *desc) {
    Core &c = Core::get();
    std::lock_guard<std::mutex> lk(c.mu);
    auto *m = dynamic_cast<VpeModule *>(c.module_for("/dev/mi_vpe"));
    if (!m || !m->set_scene(desc)) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

extern "C" int board_simdev_isp_latency(uint32_t frames) {
    Core &c = Core::get();
    std::lock_guard<std::mutex> lk(c.mu);
    auto *m = dynamic_cast<VpeModule *>(c.module_for("/dev/mi_vpe"));
    if (!m || !m->set_latency(frames)) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

extern "C" int board_simdev_isp_sensor(uint32_t fps, uint32_t mains_hz, double depth) {
    Core &c = Core::get();
    std::lock_guard<std::mutex> lk(c.mu);
    auto *m = dynamic_cast<VpeModule *>(c.module_for("/dev/mi_vpe"));
    if (!m || !m->set_sensor(fps, mains_hz, depth)) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

extern "C" double board_simdev_isp_banding(void) {
    Core &c = Core::get();
    std::lock_guard<std::mutex> lk(c.mu);
    auto *m = dynamic_cast<VpeModule *>(c.module_for("/dev/mi_vpe"));
    return m ? m->banding() : 0.0;
}

extern "C" int board_simdev_isp_picture_jpeg(const char *path) {
    Picture pic;
    {
        Core &c = Core::get();
        std::lock_guard<std::mutex> lk(c.mu);
        auto *m = dynamic_cast<VpeModule *>(c.module_for("/dev/mi_vpe"));
        if (!m || !path) return -1;
        m->picture_y(pic);
    }
    Encoder enc;
    std::vector<uint8_t> jpeg;
    bool key = false;
    if (!enc.open(4, pic.w, pic.h, 25, 1, 0, 90) || !enc.encode(pic, true, 0, jpeg, key) || jpeg.empty()) return -1;
    FILE *f = std::fopen(path, "wb");
    if (!f) return -1;
    const bool ok = std::fwrite(jpeg.data(), 1, jpeg.size(), f) == jpeg.size();
    return std::fclose(f) == 0 && ok ? 0 : -1;
}

uint32_t vpe_sensor_fps(Core &core) {
    if (auto *m = dynamic_cast<VpeModule *>(core.module_for("/dev/mi_vpe"))) return m->sensor_fps();
    return 25;
}

uint32_t vpe_started_mask(Core &core) {
    if (auto *m = dynamic_cast<VpeModule *>(core.module_for("/dev/mi_vpe"))) return m->started;
    return 0;
}

SceneTuning scene_tuning(Core &core) {
    if (auto *m = dynamic_cast<VpeModule *>(core.module_for("/dev/mi_vpe"))) {
        m->apply_due(core.now_ns());
        return m->tuning;
    }
    return SceneTuning{};
}

std::unique_ptr<Module> make_sensor_module() { return sensor(); }
std::unique_ptr<Module> make_vif_module() { return vif(); }
std::unique_ptr<Module> make_vpe_module() { return std::make_unique<VpeModule>(); }

}  // namespace simdev
