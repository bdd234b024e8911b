// Host board: the video encoder ("/dev/mi_venc"). A started channel takes a
// picture of the simulated sensor at its frame rate, blends the regions of
// the video-processing port bound to it, encodes it with libavcodec and
// keeps the result as packs in the channel's stream buffer (physical
// memory), served through request 0x46 and the channel's poll object.
#include "simdev_field.h"
#include "simdev_video.h"

#include "board/board.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace simdev {

namespace {

constexpr uint32_t kMod = 2;
constexpr size_t kMaxChn = 16;
constexpr size_t kMaxFrames = 8;
// The longest a readiness request waits for the picture under way.
constexpr int kReadyWaitMs = 1000;

int32_t venc_err(uint32_t code) { return mi_err(kMod, code); }

struct Pack {
    uint64_t phys = 0;
    uint32_t off = 0;  // in the stream buffer
    uint32_t len = 0;
    uint64_t pts = 0;
    uint64_t flags = 0;
    uint32_t seq = 0;
};

struct Frame {
    std::vector<Pack> packs;
    size_t next = 0;  // first pack not taken
};

struct Chn {
    bool created = false, started = false;
    uint32_t attr[19] = {};
    int codec = 2, w = 320, h = 240, fps = 25, gop = 25, kbps = 1024, quality = 80;
    uint32_t devid = 0;
    uint32_t handle = 0;
    uint64_t buf_phys = 0;
    uint32_t buf_size = 0, write_off = 0;
    std::deque<Frame> frames;
    std::deque<Pack> held;
    uint64_t next_due_ns = 0;
    uint64_t frame_no = 0;
    uint32_t seq = 0;
    bool idr = true;
    std::unique_ptr<Encoder> enc;
    uint8_t jpeg[136] = {};
    uint32_t bind_flag = 0;
    std::map<uint32_t, std::vector<uint8_t>> params;  // by setter number
    uint64_t map_phys[2] = {0, 0};
    uint32_t map_size = 0;
    uint32_t dropped = 0;
    // The pictures drawn for each frame and the encoded output, kept so
    // that a frame does not allocate (and fault in) megabytes anew.
    Picture pic, sensor;
    std::vector<uint8_t> au;
    // Changes with every create, destroy, start, stop and change of the
    // attributes: a picture made while the lock was released is kept only
    // when the channel is still the one it was made for.
    uint64_t gen = 0;
    bool busy = false;  // a picture of this generation is being made
};

// Request catalogue: number, direction, payload size.
const std::vector<RequestSpec> kCatalogue = {
    {0x00, kDirW, 4},    {0x01, kDirRW, 4},   {0x02, kDirW, 80},   {0x03, kDirW, 4},    {0x04, kDirW, 4},
    {0x05, kDirW, 4},    {0x06, kDirW, 8},    {0x07, kDirW, 4},    {0x08, kDirRW, 44},  {0x09, kDirW, 80},
    {0x0A, kDirRW, 80},  {0x0B, kDirRW, 80},  {0x0C, kDirW, 76},   {0x0D, kDirW, 16},   {0x0E, kDirW, 8},
    {0x0F, kDirRW, 8},   {0x10, kDirW, 8},    {0x11, kDirW, 8},    {0x12, kDirW, 12},   {0x13, kDirRW, 12},
    {0x14, kDirRW, 8},   {0x16, kDirW, 32},   {0x17, kDirRW, 36},  {0x18, kDirW, 12},   {0x19, kDirRW, 12},
    {0x1A, kDirW, 12},   {0x1B, kDirRW, 12},  {0x1C, kDirW, 20},   {0x1D, kDirRW, 20},  {0x1E, kDirW, 20},
    {0x1F, kDirRW, 20},  {0x20, kDirW, 16},   {0x21, kDirRW, 16},  {0x22, kDirW, 12},   {0x23, kDirRW, 12},
    {0x24, kDirW, 16},   {0x25, kDirRW, 16},  {0x26, kDirW, 32},   {0x27, kDirRW, 32},  {0x28, kDirW, 12},
    {0x29, kDirRW, 12},  {0x2A, kDirW, 36},   {0x2B, kDirRW, 36},  {0x2C, kDirW, 20},   {0x2D, kDirRW, 20},
    {0x2E, kDirW, 16},   {0x2F, kDirRW, 16},  {0x30, kDirW, 16},   {0x31, kDirRW, 16},  {0x32, kDirW, 32},
    {0x33, kDirRW, 32},  {0x34, kDirW, 140},  {0x35, kDirRW, 140}, {0x36, kDirW, 60},   {0x37, kDirRW, 60},
    {0x38, kDirW, 16},   {0x39, kDirRW, 16},  {0x3A, kDirRW, 24},  {0x3B, kDirW, 24},   {0x3C, kDirW, 20},
    {0x3D, kDirRW, 20},  {0x3E, kDirW, 20},   {0x3F, kDirRW, 20},  {0x40, kDirW, 8},    {0x41, kDirRW, 8},
    {0x42, kDirRW, 8},   {0x43, kDirRW, 8},   {0x44, kDirRW, 24},  {0x46, kDirRW, 56},  {0x49, kDirW, 4},
    {0x4A, kDirW, 8},    {0x4B, kDirRW, 24},  {0x4C, kDirW, 16},   {0x4D, kDirW, 8},    {0x4E, kDirRW, 52},
    {0x50, kDirW, 44},   {0x51, kDirW, 16},   {0x52, kDirRW, 16},  {0x54, kDirNone, 0},
};

// Getter number -> the setter whose record it answers.
uint32_t setter_of(uint32_t get) {
    if (get == 0x3A) return 0x3B;
    return get - 1;
}

class VencModule : public Module {
public:
    const char *node() const override { return "/dev/mi_venc"; }
    std::vector<RequestSpec> catalogue() const override { return kCatalogue; }

    int serve(Core &core, Request &req) override {
        void *p = req.payload;
        if (req.nr == 0x54 || req.nr == 0x00 || req.nr == 0x01) return 0;  // module-level
        if (req.nr == 0x44 || req.nr == 0x46 || req.nr == 0x49) return by_handle(core, req);
        uint32_t c = rd32(p, 0);
        if (c >= kMaxChn) return venc_err(0x02);
        Chn &ch = chn_[c];
        if (req.nr == 0x02) return create(core, c, p);
        if (!ch.created) return venc_err(0x02);
        switch (req.nr) {
        case 0x03: return destroy(core, c);
        case 0x05:
            start(core, c);
            return 0;
        case 0x07:
            // A frame the user side still holds keeps the channel busy.
            if (!ch.held.empty()) return venc_err(kErrBusy);
            ch.started = false;
            renew(ch);
            return 0;
        case 0x08: return state(ch, p);
        case 0x09:
            std::memcpy(ch.attr, static_cast<uint8_t *>(p) + 4, sizeof ch.attr);
            parse_attr(ch);
            ch.enc.reset();
            renew(ch);
            return 0;
        case 0x0A: std::memcpy(static_cast<uint8_t *>(p) + 4, ch.attr, sizeof ch.attr); return 0;
        case 0x0B:
        case 0x0C: return 0;
        case 0x10: ch.idr = true; return 0;
        case 0x14: {
            // Asked for while the started channel has no frame queued and
            // its picture is due or under way, the answer waits (bounded)
            // for that picture: a consumer that then polls for a frame finds
            // the channel slow, not silent, when the machine is busy.
            const uint64_t gen = ch.gen;
            core.wait(
                [&] {
                    const Chn &k = chn_[c];
                    return core.manual() || k.gen != gen || !k.started || !k.buf_phys || !k.frames.empty() ||
                           (!k.busy && k.next_due_ns > core.now_ns());
                },
                kReadyWaitMs);
            wr32(p, 4, core.poll_id_of(port_of(c)));
            return 0;
        }
        case 0x42: wr32(p, 4, ch.devid); return 0;
        case 0x43:
            if (ch.handle == 0) return venc_err(kErrNotReady);
            wr32(p, 4, ch.handle);
            return 0;
        case 0x34:
            std::memcpy(ch.jpeg, static_cast<uint8_t *>(p) + 4, sizeof ch.jpeg);
            if (rd32(ch.jpeg, 0) != 0) ch.quality = static_cast<int>(rd32(ch.jpeg, 0));
            ch.enc.reset();
            renew(ch);
            return 0;
        case 0x35: std::memcpy(static_cast<uint8_t *>(p) + 4, ch.jpeg, sizeof ch.jpeg); return 0;
        case 0x4A: ch.bind_flag = rd32(p, 4); return 0;
        case 0x4B: return custom_maps(core, ch, p);
        case 0x4C:
        case 0x4D: return 0;
        case 0x4E: std::memset(static_cast<uint8_t *>(p) + 4, 0, 48); wr32(p, 4, static_cast<uint32_t>(ch.frame_no)); return 0;
        default: return params(ch, req);
        }
    }

    void tick(Core &core, uint64_t now) override {
        for (uint32_t c = 0; c < kMaxChn; ++c) {
            Chn &ch = chn_[c];
            if (!ch.created || !ch.started) continue;
            uint64_t period = 1000000000ull / static_cast<uint64_t>(std::max(1, ch.fps));
            // After a long stall, pick up from now rather than encode a burst.
            if (now > ch.next_due_ns + 1000000000ull) ch.next_due_ns = now;
            if (core.manual()) {
                // The manual clock makes what is due before it moves on, in
                // place.
                for (int i = 0; i < 4 && ch.next_due_ns <= now; ++i) {
                    produce(core, c, ch.next_due_ns);
                    ch.next_due_ns += period;
                }
                continue;
            }
            // The real-time clock hands each channel's picture to a job of
            // its own, one at a time per channel: the channels are drawn and
            // encoded side by side, and requests are served meanwhile. A
            // channel behind its time catches up one picture after another.
            if (ch.busy || ch.next_due_ns > now || core.jobs_held()) continue;
            launch(core, c, ch.next_due_ns);
            ch.next_due_ns += period;
        }
    }

    Chn chn_[kMaxChn];

private:
    static PortKey port_of(uint32_t c) { return PortKey{kMod, 0, c, 0}; }

    static void parse_attr(Chn &ch) {
        const uint32_t *a = ch.attr;
        ch.codec = static_cast<int>(a[0]);
        if (ch.codec == 4) {
            ch.w = static_cast<int>(a[5] ? a[5] : a[1]);
            ch.h = static_cast<int>(a[6] ? a[6] : a[2]);
        } else {
            ch.w = static_cast<int>(a[6] ? a[6] : a[1]);
            ch.h = static_cast<int>(a[7] ? a[7] : a[2]);
        }
        ch.w = std::clamp(ch.w & ~1, 16, 4096);
        ch.h = std::clamp(ch.h & ~1, 16, 4096);
        uint32_t mode = a[10];
        ch.fps = 25;
        ch.gop = 25;
        switch (mode) {
        case 4: ch.gop = static_cast<int>(a[11]); ch.fps = static_cast<int>(a[12]); break;       // fixed QP
        case 5: ch.gop = static_cast<int>(a[11]); ch.fps = static_cast<int>(a[13]); ch.kbps = static_cast<int>(a[15]); break;
        case 8: ch.gop = static_cast<int>(a[11]); ch.fps = static_cast<int>(a[13]); ch.kbps = static_cast<int>(a[15] / 1000); break;
        case 7: ch.fps = static_cast<int>(a[11]); ch.quality = static_cast<int>(a[13] ? a[13] : 80); break;
        default: break;
        }
        if (ch.fps <= 0 || ch.fps > 120) ch.fps = 25;
        if (ch.gop <= 0) ch.gop = ch.fps;
        if (ch.kbps <= 0) ch.kbps = 1024;
        ch.devid = ch.codec == 4 ? 1u : 0u;
    }

    int create(Core &, uint32_t c, void *p) {
        Chn &ch = chn_[c];
        if (ch.created) return venc_err(kErrExist);
        ch = Chn{};
        renew(ch);
        std::memcpy(ch.attr, static_cast<uint8_t *>(p) + 4, sizeof ch.attr);
        parse_attr(ch);
        uint32_t codec = ch.attr[0];
        if (codec != 2 && codec != 3 && codec != 4) {
            ch = Chn{};
            return venc_err(kErrIllegalParam);
        }
        ch.created = true;
        return 0;
    }

    int destroy(Core &core, uint32_t c) {
        Chn &ch = chn_[c];
        if (!ch.held.empty()) return venc_err(kErrBusy);
        drop_frames(core, c);
        if (ch.buf_phys) core.phys.free(ch.buf_phys);
        for (uint64_t m : ch.map_phys)
            if (m) core.phys.free(m);
        ch = Chn{};
        renew(ch);
        return 0;
    }

    void start(Core &core, uint32_t c) {
        Chn &ch = chn_[c];
        if (!ch.buf_phys) {
            uint32_t want = ch.codec == 4 ? std::max<uint32_t>(ch.attr[3], 256u * 1024u)
                                          : std::max<uint32_t>(static_cast<uint32_t>(ch.w * ch.h), 512u * 1024u);
            if (core.phys.alloc(want, "venc-stream", &ch.buf_phys)) {
                ch.buf_size = want;
                ch.handle = next_handle_++;
                ch.write_off = 0;
            }
        }
        ch.started = true;
        ch.idr = true;
        renew(ch);
        if (!ch.enc && ch.buf_phys) {
            // The encoder is readied with the start, as a device's is: the
            // first picture comes at the channel's pace.
            auto enc = std::make_unique<Encoder>();
            if (enc->open(ch.codec, ch.w, ch.h, ch.fps, ch.gop, ch.kbps, ch.quality)) ch.enc = std::move(enc);
        }
        ch.next_due_ns = core.now_ns();
        core.start_clock_if_real();
    }

    void drop_frames(Core &core, uint32_t c) {
        Chn &ch = chn_[c];
        while (!ch.frames.empty()) {
            ch.frames.pop_front();
            core.ports[port_of(c)].external_ready--;
            core.poll_add(port_of(c), -1);
        }
    }

    int state(Chn &ch, void *p) {
        std::memset(static_cast<uint8_t *>(p) + 4, 0, 40);
        uint32_t ready = 0, left = 0;
        if (!ch.frames.empty()) ready = static_cast<uint32_t>(ch.frames.front().packs.size() - ch.frames.front().next);
        for (const Frame &f : ch.frames) left += static_cast<uint32_t>(f.packs.size() - f.next);
        wr32(p, 4 + 0, left);
        wr32(p, 4 + 16, ready);
        wr32(p, 4 + 20, static_cast<uint32_t>(ch.frames.size()));
        return 0;
    }

    int custom_maps(Core &core, Chn &ch, void *p) {
        if (!ch.map_phys[0]) {
            ch.map_size = static_cast<uint32_t>(((ch.w + 15) / 16) * ((ch.h + 15) / 16));
            if (!core.phys.alloc(ch.map_size, "venc-map0", &ch.map_phys[0])) return venc_err(kErrNoMem);
            if (!core.phys.alloc(ch.map_size, "venc-map1", &ch.map_phys[1])) return venc_err(kErrNoMem);
        }
        wr32(p, 4, ch.map_size);
        wr64(p, 8, ch.map_phys[0]);
        wr64(p, 16, ch.map_phys[1]);
        return 0;
    }

    int params(Chn &ch, Request &req) {
        auto *bytes = static_cast<uint8_t *>(req.payload);
        if (req.dir == kDirW) {
            ch.params[req.nr].assign(bytes + 4, bytes + req.len);
            return 0;
        }
        auto it = ch.params.find(setter_of(req.nr));
        std::memset(bytes + 4, 0, req.len - 4);
        if (it != ch.params.end()) std::memcpy(bytes + 4, it->second.data(), std::min<size_t>(it->second.size(), req.len - 4));
        return 0;
    }

    int by_handle(Core &core, Request &req) {
        void *p = req.payload;
        uint32_t handle = rd32(p, 0);
        uint32_t c = 0;
        while (c < kMaxChn && !(chn_[c].created && chn_[c].handle == handle && handle != 0)) ++c;
        if (c == kMaxChn) return venc_err(kErrIllegalParam);
        Chn &ch = chn_[c];
        if (req.nr == 0x44) {
            wr64(p, 8, ch.buf_phys);
            wr32(p, 16, ch.buf_size);
            return 0;
        }
        if (req.nr == 0x49) {
            if (ch.held.empty()) return venc_err(kErrIllegalParam);
            ch.held.pop_front();
            return 0;
        }
        // 0x46: the next pack, waiting up to the time-out for one.
        int32_t timeout = static_cast<int32_t>(rd32(p, 52));
        auto have = [&] { return !chn_[c].frames.empty() || !chn_[c].created; };
        if (!core.wait(have, timeout < 0 ? -1 : timeout) || !ch.created) return venc_err(kErrBufEmpty);
        Frame &f = ch.frames.front();
        Pack pk = f.packs[f.next++];
        wr64(p, 8, pk.flags);
        wr64(p, 16, pk.pts);
        wr64(p, 24, pk.seq);
        wr64(p, 32, 0);
        wr64(p, 40, pk.phys);
        wr32(p, 48, pk.len);
        ch.held.push_back(pk);
        if (f.next == f.packs.size()) {
            ch.frames.pop_front();
            core.ports[port_of(c)].external_ready--;
            core.poll_add(port_of(c), -1);
        }
        return 0;
    }

    // Room for n bytes in the stream buffer, not over data still queued or
    // held; the offset, or -1.
    int64_t room(Chn &ch, uint32_t n) {
        if (n > ch.buf_size) return -1;
        const Pack *oldest = nullptr;
        if (!ch.held.empty())
            oldest = &ch.held.front();
        else if (!ch.frames.empty())
            oldest = &ch.frames.front().packs[ch.frames.front().next];
        if (!oldest) return 0;
        uint32_t tail = oldest->off;
        if (ch.write_off >= tail) {
            if (ch.buf_size - ch.write_off >= n) return ch.write_off;
            if (tail > n) return 0;  // wrap
            return -1;
        }
        return tail - ch.write_off > n ? ch.write_off : -1;
    }

    // A channel set anew: a picture under way for it is dropped.
    void renew(Chn &ch) {
        ch.gen = ++next_gen_;
        ch.busy = false;
    }

    // What one picture needs, taken from its channel under the lock; the
    // drawing and encoding work on it alone.
    struct Job {
        uint32_t c = 0;
        uint64_t gen = 0, due_ns = 0, frame_no = 0;
        int codec = 0, w = 0, h = 0, fps = 0, gop = 0, kbps = 0, quality = 0;
        bool force = false;
        std::unique_ptr<Encoder> enc;
        Picture pic, sensor;
        std::vector<uint8_t> au;
        uint32_t sod = 0;
        SceneTuning tuning;
        bool from_vpe = false, scaled = false;
        PortKey src;  // the bound source (from_vpe)
        int sw = 0, sh = 0, cx = 0, cy = 0, cw = 0, chh = 0;
        bool opened = true, encoded = false, key = false;
    };

    static const Bind *bind_of(Core &core, const Chn &ch, uint32_t c) {
        auto b = core.binds.find(PortKey{kMod, ch.devid, c, 0});
        return b == core.binds.end() ? nullptr : &b->second;
    }

    // Lock held: the next picture of channel c, due at due_ns; false when
    // none is made (no stream buffer, or the user side is not fetching).
    bool take(Core &core, uint32_t c, uint64_t due_ns, Job &j) {
        Chn &ch = chn_[c];
        if (!ch.buf_phys) return false;
        if (ch.frames.size() >= kMaxFrames) {
            // The user side is not fetching. A still picture stands alone:
            // the oldest untouched one goes. A video picture is not encoded,
            // as a hardware encoder without room for its output drops the
            // input picture: the frames waiting stay, and the next picture
            // is predicted from the last one encoded, so no frame that later
            // ones are predicted from is lost, and a key frame asked for
            // comes with the next picture encoded.
            if (ch.codec != 4 || ch.frames.front().next != 0) {
                ch.dropped++;
                return false;
            }
            ch.frames.pop_front();
            core.ports[port_of(c)].external_ready--;
            core.poll_add(port_of(c), -1);
            ch.dropped++;
        }
        j.c = c;
        j.gen = ch.gen;
        j.due_ns = due_ns;
        j.frame_no = ch.frame_no;
        j.codec = ch.codec, j.w = ch.w, j.h = ch.h, j.fps = ch.fps, j.gop = ch.gop, j.kbps = ch.kbps;
        j.quality = ch.quality;
        j.force = ch.idr;
        ch.idr = false;  // a key frame asked for meanwhile is asked for anew
        j.enc = std::move(ch.enc);
        std::swap(j.pic, ch.pic);
        std::swap(j.sensor, ch.sensor);
        std::swap(j.au, ch.au);
        j.sod = static_cast<uint32_t>(board_wall_ns() / 1000000000ull % 86400);
        j.tuning = scene_tuning(core);
        const Bind *b = bind_of(core, ch, c);
        j.from_vpe = b && b->src.mod == 7;
        if (j.from_vpe) {
            j.src = b->src;
            j.scaled = vpe_geometry(core, j.src.chn, j.src.port, j.sw, j.sh, j.cx, j.cy, j.cw, j.chh) &&
                       (j.sw != j.w || j.sh != j.h || j.cw != j.sw || j.chh != j.sh);
        }
        return true;
    }

    // No lock needed: opens the job's encoder when it has none and draws
    // (or reads from the video file) its picture.
    void draw(Job &j) {
        if (!j.enc) {
            j.enc = std::make_unique<Encoder>();
            j.opened = j.enc->open(j.codec, j.w, j.h, j.fps, j.gop, j.kbps, j.quality);
            j.force = true;
            if (!j.opened) return;
        }
        j.pic.resize(j.w, j.h);
        std::unique_lock<std::mutex> file(y4m_mu_, std::defer_lock);
        if (y4m_) file.lock();
        if (j.scaled) {
            // The sensor's picture at the processing channel's size, cropped
            // by the port and scaled to the encoder's.
            j.sensor.resize(j.sw, j.sh);
            if (!y4m_ || !y4m_->read(j.sensor)) draw_scene(j.sensor, j.frame_no, j.sod, j.tuning);
            scale_crop(j.sensor, j.cx, j.cy, j.cw, j.chh, j.pic);
        } else if (!y4m_ || !y4m_->read(j.pic)) {
            draw_scene(j.pic, j.frame_no, j.sod, j.tuning);
        }
    }

    // Lock held: the channel is still the one the job was taken for.
    bool current(const Job &j) const {
        const Chn &ch = chn_[j.c];
        return ch.created && ch.started && ch.gen == j.gen;
    }

    // Lock held: the channel is fed from the source the job drew.
    bool same_source(Core &core, const Job &j) const {
        const Bind *b = bind_of(core, chn_[j.c], j.c);
        return j.from_vpe == (b && b->src.mod == 7) && (!j.from_vpe || b->src == j.src);
    }

    // Lock held: regions of the video-processing port bound to the channel.
    void blend(Core &core, Job &j) {
        if (j.opened && j.from_vpe) regions_blend(core, j.src.chn, j.src.port, j.pic);
    }

    // No lock needed.
    void encode(Job &j) {
        if (j.opened) j.encoded = j.enc->encode(j.pic, j.force, static_cast<int64_t>(j.frame_no), j.au, j.key);
    }

    // Lock held: the encoder and buffers go back to the channel and the
    // frame is queued. A job of a channel set anew since keeps them (they
    // go with it); a picture of a source no longer bound is dropped, and
    // the next one is a key frame (the encoder predicts from this one).
    void finish(Core &core, Job &j) {
        if (!current(j)) return;
        Chn &ch = chn_[j.c];
        ch.busy = false;
        if (!j.opened) {
            ch.started = false;  // no encoder for this codec
            return;
        }
        ch.enc = std::move(j.enc);
        std::swap(ch.pic, j.pic);
        std::swap(ch.sensor, j.sensor);
        std::swap(ch.au, j.au);
        if (!j.encoded) {
            ch.idr = ch.idr || j.force;
            return;
        }
        if (!same_source(core, j)) {
            ch.dropped++;
            ch.idr = true;
            return;
        }
        ch.frame_no++;
        queue(core, j.c, ch.au, j.key, j.due_ns);
    }

    // Lock held: one access unit into the stream buffer and the queue.
    void queue(Core &core, uint32_t c, const std::vector<uint8_t> &au, bool key, uint64_t due_ns) {
        Chn &ch = chn_[c];
        int64_t off = room(ch, static_cast<uint32_t>(au.size()));
        if (off < 0) {
            ch.dropped++;
            ch.idr = true;  // the stream stays decodable from the next frame
            return;
        }
        std::memcpy(core.phys.ptr(ch.buf_phys + static_cast<uint64_t>(off), au.size()), au.data(), au.size());
        ch.write_off = static_cast<uint32_t>(off) + static_cast<uint32_t>(au.size());
        Frame f;
        uint32_t parts = std::max<uint32_t>(1, std::min<uint32_t>(packs_per_frame_, 16));
        uint32_t len = static_cast<uint32_t>(au.size());
        uint32_t step = (len + parts - 1) / parts;
        uint32_t seq = ch.seq++;
        for (uint32_t at = 0; at < len; at += step) {
            Pack pk;
            pk.off = static_cast<uint32_t>(off) + at;
            pk.phys = ch.buf_phys + pk.off;
            pk.len = std::min(step, len - at);
            pk.pts = due_ns / 1000u;
            pk.seq = seq;
            pk.flags = static_cast<uint64_t>(ch.codec & 7) << 1;
            pk.flags |= static_cast<uint64_t>(key ? 0 : 1) << 4;  // reference type: 0 key, 1 predicted
            if (at + step >= len) pk.flags |= 1;                  // end of frame
            f.packs.push_back(pk);
        }
        ch.frames.push_back(std::move(f));
        core.ports[port_of(c)].external_ready++;
        core.poll_add(port_of(c), +1);
        core.cv.notify_all();
    }

    // Lock held throughout: one picture made in place (the manual clock).
    void produce(Core &core, uint32_t c, uint64_t due_ns) {
        Job j;
        if (!take(core, c, due_ns, j)) return;
        draw(j);
        blend(core, j);
        encode(j);
        finish(core, j);
    }

    // Lock held: one picture made by a job on a worker thread, which takes
    // the lock only to blend the regions and to queue the frame.
    void launch(Core &core, uint32_t c, uint64_t due_ns) {
        auto j = std::make_unique<Job>();
        if (!take(core, c, due_ns, *j)) return;
        chn_[c].busy = true;
        core.job_started();
        if (!workers_.post(core, std::move(j))) {
            // No thread now: the picture is not made, the next one is tried.
            chn_[c].busy = false;
            chn_[c].dropped++;
            core.job_done();
        }
    }

    // The threads the pictures are made on. They stay for the module's
    // life: a thread started and ended for each picture costs the machine
    // more than its drawing (each end hands its stack back to the kernel,
    // which flushes every processor's address cache), and a busy machine
    // then loses pictures. A job waits for no other: a new thread is
    // started when every worker is taken.
    class Workers {
    public:
        explicit Workers(VencModule &m) : m_(m) {}
        // Every job has ended when the module goes (the core waits for
        // them before it replaces its modules).
        ~Workers() {
            {
                std::lock_guard<std::mutex> lk(mu_);
                stop_ = true;
            }
            cv_.notify_all();
            for (std::thread &t : threads_) t.join();
        }
        // False when the job could not be handed to a thread.
        bool post(Core &core, std::unique_ptr<Job> j) {
            std::lock_guard<std::mutex> lk(mu_);
            queue_.emplace_back(&core, std::move(j));
            if (queue_.size() <= idle_) {
                cv_.notify_one();
                return true;
            }
            try {
                threads_.emplace_back([this] { loop(); });
            } catch (const std::system_error &) {
                queue_.pop_back();
                return false;
            }
            return true;
        }

    private:
        void loop() {
            pthread_setname_np(pthread_self(), "simdev_venc");
            std::unique_lock<std::mutex> lk(mu_);
            for (;;) {
                ++idle_;
                cv_.wait(lk, [this] { return stop_ || !queue_.empty(); });
                --idle_;
                if (queue_.empty()) return;
                std::pair<Core *, std::unique_ptr<Job>> job = std::move(queue_.front());
                queue_.pop_front();
                lk.unlock();
                m_.run(*job.first, std::move(job.second));
                lk.lock();
            }
        }

        VencModule &m_;
        std::mutex mu_;
        std::condition_variable cv_;
        std::deque<std::pair<Core *, std::unique_ptr<Job>>> queue_;
        std::vector<std::thread> threads_;
        size_t idle_ = 0;
        bool stop_ = false;
    };

    // A job's thread. The job (with an encoder of a channel set anew since)
    // is freed after the lock is released.
    void run(Core &core, std::unique_ptr<Job> j) {
        draw(*j);
        {
            std::lock_guard<std::mutex> lk(core.mu);
            if (!j->opened || !current(*j) || !same_source(core, *j)) {
                finish(core, *j);
                core.job_done();
                return;
            }
            blend(core, *j);
        }
        encode(*j);
        std::lock_guard<std::mutex> lk(core.mu);
        finish(core, *j);
        core.job_done();
    }

    uint32_t next_handle_ = 0x1000;
    uint64_t next_gen_ = 0;
    std::mutex y4m_mu_;  // the video file is read by one job at a time
    uint32_t packs_per_frame_ = [] {
        const char *e = std::getenv("KOVA_SIMDEV_VENC_PACKS");
        return e ? static_cast<uint32_t>(std::strtoul(e, nullptr, 10)) : 1u;
    }();
    std::unique_ptr<Y4mSource> y4m_ = [] {
        const char *e = std::getenv("KOVA_SIMDEV_VIDEO");
        std::unique_ptr<Y4mSource> s;
        if (e && *e) {
            s = std::make_unique<Y4mSource>();
            if (!s->open(e)) s.reset();
        }
        return s;
    }();
    // Last: its threads end before the rest of the module goes.
    Workers workers_{*this};
};

}  // namespace

std::unique_ptr<Module> make_venc_module() { return std::make_unique<VencModule>(); }

}  // namespace simdev
