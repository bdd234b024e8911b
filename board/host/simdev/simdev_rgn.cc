// Host board: overlay regions ("/dev/mi_rgn"). Regions keep their bitmap
// (ARGB4444), an optional canvas in physical memory, and the ports they are
// attached to; the encoder blends them into pictures of those ports.
#include "simdev_field.h"
#include "simdev_video.h"

#include <cstring>

namespace simdev {

namespace {

// Keeps overlay regions by handle and draws them into pictures. Requests reach serve(), which
// creates a region, fills its pixels from a bitmap or from a canvas in physical memory, and
// attaches it to ports with display settings. regions_blend() finds the module through the core
// and draws each shown region attached to the given video-processing port. Blending reads the
// region's own pixels, so what a program draws in the canvas shows only after request 0x0b has
// copied it over. A region must be created before another request can name its handle.
constexpr uint32_t kMod = 3;
constexpr uint32_t kMaxHandle = 1024;

int32_t rgn_err(uint32_t code) { return mi_err(kMod, code); }

// display holds the 40 bytes of settings as they came in the request. blend() reads word 0 as the
// shown flag and words 1 and 2 as the left and top position; the other words are only stored and
// handed back.
struct Attachment {
    PortKey port;
    uint32_t display[10];
};

// pixels keeps the size w * h * 2 from creation on, and the copies rely on it. A canvas_phys of 0
// means the region has no canvas yet.
struct Region {
    uint32_t kind = 0, fmt = 0, w = 0, h = 0;
    std::vector<uint8_t> pixels;  // ARGB4444, w * h * 2
    uint64_t canvas_phys = 0;
    std::vector<Attachment> attached;
};

// Region ports name the video-processing module 0 as well as by its id.
bool is_vpe(uint32_t mod) { return mod == 0 || mod == 7; }

class RgnModule : public Module {
public:
    const char *node() const override { return "/dev/mi_rgn"; }
    // The sizes must cover what serve() reads and writes. Requests 0x06 and 0x08, for example,
    // take 60 bytes: a 4-byte handle, a 16-byte port and 40 bytes of display settings.
    std::vector<RequestSpec> catalogue() const override {
        // The bitmap carries a 64-bit pixel address on the host (24 bytes).
        return {{0x00, kDirW, 8},   {0x01, kDirNone, 0}, {0x02, kDirW, 20},  {0x03, kDirW, 4},
                {0x04, kDirRW, 20}, {0x05, kDirW, 24},   {0x06, kDirW, 60},  {0x07, kDirW, 20},
                {0x08, kDirW, 60},  {0x09, kDirRW, 60},  {0x0a, kDirRW, 40}, {0x0b, kDirW, 4},
                {0x0c, kDirW, 32}};
    }

    int serve(Core &core, Request &req) override {
        void *p = req.payload;
        // These two are handled before the handle is read, since request 0x01 has no payload to
        // read one from.
        switch (req.nr) {
        case 0x00: inited_ = true; return 0;
        case 0x01:
            // The canvases are freed first because the regions hold their addresses; after the
            // clear nothing here could give the blocks back.
            for (auto &kv : regions_)
                if (kv.second.canvas_phys) core.phys.free(kv.second.canvas_phys);
            regions_.clear();
            inited_ = false;
            return 0;
        default: break;
        }
        uint32_t handle = rd32(p, 0);
        if (handle >= kMaxHandle) return rgn_err(kErrIllegalParam);
        if (req.nr == 0x02) {
            if (regions_.count(handle)) return rgn_err(kErrExist);
            Region r;
            r.kind = rd32(p, 4);
            r.fmt = rd32(p, 8);
            r.w = rd32(p, 12);
            r.h = rd32(p, 16);
            // The limit also bounds the memory of one region: 4096 * 4096 * 2 is 32 MiB.
            if (r.w == 0 || r.h == 0 || r.w > 4096 || r.h > 4096) return rgn_err(kErrIllegalParam);
            // Zero pixels have alpha 0, which the blend skips, so a new region is invisible until
            // it gets a picture.
            r.pixels.assign(static_cast<size_t>(r.w) * r.h * 2, 0);
            regions_[handle] = std::move(r);
            return 0;
        }
        auto it = regions_.find(handle);
        if (it == regions_.end()) return rgn_err(kErrIllegalParam);
        Region &r = it->second;
        switch (req.nr) {
        case 0x03:
            if (r.canvas_phys) core.phys.free(r.canvas_phys);
            regions_.erase(it);
            return 0;
        case 0x04:
            wr32(p, 4, r.kind);
            wr32(p, 8, r.fmt);
            wr32(p, 12, r.w);
            wr32(p, 16, r.h);
            return 0;
        case 0x05: return set_bitmap(r, p);
        case 0x06:
        // Both requests share a layout: 0x06 adds a port that must be new, 0x08 changes one that
        // must be there already.
        case 0x08: return display(r, p, req.nr == 0x06);
        case 0x07: {
            PortKey k = port_from(static_cast<uint8_t *>(p) + 4);
            for (auto a = r.attached.begin(); a != r.attached.end(); ++a)
                if (a->port == k) {
                    // erase() invalidates the loop's iterator, so the function returns at once. A
                    // port occurs at most once in the list, so there is no second match to look
                    // for.
                    r.attached.erase(a);
                    return 0;
                }
            return rgn_err(kErrIllegalParam);
        }
        case 0x09: {
            PortKey k = port_from(static_cast<uint8_t *>(p) + 4);
            for (const Attachment &a : r.attached)
                if (a.port == k) {
                    std::memcpy(static_cast<uint8_t *>(p) + 20, a.display, 40);
                    return 0;
                }
            return rgn_err(kErrIllegalParam);
        }
        case 0x0a: return canvas(core, r, p);
        // Without a canvas this succeeds and changes nothing.
        case 0x0b:
            // The canvas becomes the region's picture.
            if (r.canvas_phys) {
                const uint8_t *c = core.phys.ptr(r.canvas_phys, r.pixels.size());
                if (c) std::memcpy(r.pixels.data(), c, r.pixels.size());
            }
            return 0;
        default: return 0;
        }
    }

    // The map runs in rising handle order, so where two regions overlap the one with the higher
    // handle is drawn on top.
    void blend(uint32_t chn, uint32_t port, Picture &pic) {
        for (auto &kv : regions_) {
            const Region &r = kv.second;
            for (const Attachment &a : r.attached) {
                if (!is_vpe(a.port.mod) || a.port.chn != chn || a.port.port != port || a.display[0] == 0) continue;
                blend_argb4444(pic, r.pixels.data(), static_cast<int>(r.w), static_cast<int>(r.h),
                               static_cast<int>(a.display[1]), static_cast<int>(a.display[2]));
            }
        }
    }

private:
    int set_bitmap(Region &r, void *p) {
        uint32_t w = rd32(p, 8), h = rd32(p, 12);
        uint64_t addr = rd64(p, 16);
        if (!addr) return rgn_err(kErrNullPtr);
        if (w == 0 || h == 0 || w > 4096 || h > 4096) return rgn_err(kErrIllegalParam);
        // The bitmap's rows are copied into the region's top-left corner.
        const auto *src = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(addr));
        // The two images have their own row lengths, so each row is copied by itself and clipped
        // to the smaller size. A 100x50 bitmap in a 64x64 region copies 50 rows of 128 bytes,
        // stepping 200 bytes in the source and 128 in the region; the lower 14 rows keep their old
        // pixels.
        for (uint32_t y = 0; y < std::min(h, r.h); ++y)
            std::memcpy(&r.pixels[static_cast<size_t>(y) * r.w * 2], src + static_cast<size_t>(y) * w * 2,
                        static_cast<size_t>(std::min(w, r.w)) * 2);
        return 0;
    }

    int display(Region &r, void *p, bool attach) {
        Attachment a;
        a.port = port_from(static_cast<uint8_t *>(p) + 4);
        std::memcpy(a.display, static_cast<uint8_t *>(p) + 20, 40);
        // Searching for the port first keeps it unique in the list, which detaching and reading
        // back depend on.
        for (Attachment &x : r.attached)
            if (x.port == a.port) {
                if (attach) return rgn_err(kErrExist);
                std::memcpy(x.display, a.display, 40);
                return 0;
            }
        if (!attach) return rgn_err(kErrIllegalParam);
        r.attached.push_back(a);
        return 0;
    }

    int canvas(Core &core, Region &r, void *p) {
        // The canvas is allocated on the first request and starts as a copy of the current pixels.
        // Later requests return the same address and leave what has been drawn there alone.
        if (!r.canvas_phys) {
            if (!core.phys.alloc(r.pixels.size(), "rgn-canvas", &r.canvas_phys)) return rgn_err(kErrNoMem);
            std::memcpy(core.phys.ptr(r.canvas_phys, r.pixels.size()), r.pixels.data(), r.pixels.size());
        }
        // The reply follows at offset 8 and fills the rest of the 40-byte payload. The word at
        // offset 20 of it is the row length in bytes, two per pixel: 128 for a region 64 wide.
        uint8_t *info = static_cast<uint8_t *>(p) + 8;
        std::memset(info, 0, 32);
        wr64(info, 0, r.canvas_phys);
        wr32(info, 12, r.w);
        wr32(info, 16, r.h);
        wr32(info, 20, r.w * 2);
        wr32(info, 24, r.fmt);
        return 0;
    }

    bool inited_ = false;
    std::map<uint32_t, Region> regions_;
};

}  // namespace

void regions_blend(Core &core, uint32_t vpe_chn, uint32_t vpe_port, Picture &pic) {
    // The cast gives null if the node has no module of this type, and the picture is then left as
    // it is.
    if (auto *m = dynamic_cast<RgnModule *>(core.module_for("/dev/mi_rgn"))) m->blend(vpe_chn, vpe_port, pic);
}

std::unique_ptr<Module> make_rgn_module() { return std::make_unique<RgnModule>(); }

}  // namespace simdev
