// Overlay status icons, the region module's start, the canvas table and the
// fonts. Show and hide run on the command loop, the timer thread and SDK
// callback threads alike, so every change of the item table and its regions
// happens under the OSD mutex.
#include "app_osd.h"

#include "app_log.h"
#include "app_time_task.h"
#include "board/board.h"
#include "loadbmp.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

OsdBitmapItem g_osd_bitmap_items[OSD_ITEM_COUNT] = {
    {0, 40, 20, 20, 10, 100, 50, 100, 50, "/customer/res/LOCK_L.bmp", "/customer/res/LOCK_S.bmp"},
    {0, 448, 224, 296, 128, 100, 50, 100, 50, "/customer/res/LINEBUSY_L.bmp", "/customer/res/LINEBUSY_S.bmp"},
    {0, 40, 20, 20, 10, 100, 50, 100, 50, "/customer/res/GATE_L.bmp", "/customer/res/GATE_S.bmp"},
    {0, 1150, 576, 140, 70, 100, 50, 100, 50, "/customer/res/TALK_L.bmp", "/customer/res/TALK_S.bmp"},
    {0, 1140, 576, 204, 102, 100, 50, 100, 50, "/customer/res/LOCAL_L.bmp", "/customer/res/LOCAL_S.bmp"},
};
uint32_t g_osd_last_item = 0;
OsdCanvasSlot g_osd_canvas[OSD_MAX_HANDLE];
OsdFont g_osd_fonts[2][OSD_FONT_SIZES] = {
    {{"./ascii_8x16", -1, nullptr, {}, 8, 16},
     {"./ascii_16x32", -1, nullptr, {}, 16, 32},
     {"./ascii_24x48", -1, nullptr, {}, 24, 48},
     {"./ascii_32x64", -1, nullptr, {}, 32, 64}},
    {{"./hanzi_16x16", -1, nullptr, {}, 16, 16},
     {"./hanzi_32x32", -1, nullptr, {}, 32, 32},
     {"./hanzi_48x48", -1, nullptr, {}, 48, 48},
     {"./hanzi_64x64", -1, nullptr, {}, 64, 64}},
};

namespace {

std::mutex g_osd_mu;
bool g_osd_inited = false;

// Item 4 ("local") is shown and hidden by its callers; its countdowns are
// written but the timer never counts them.
OsdItemCountdown g_local_countdown;

OsdItemCountdown &countdown_of(int item) {
    return item < TT_ICON_COUNT ? g_osd_item_countdown[item] : g_local_countdown;
}

void stop_countdowns(int item) {
    countdown_of(item).refresh.store(TT_STOPPED, std::memory_order_relaxed);
    countdown_of(item).display.store(TT_STOPPED, std::memory_order_relaxed);
}

// Palette entries 0..15 {alpha, red, green, blue}; the rest stay zero.
struct PaletteEntry {
    uint8_t alpha, red, green, blue;
};
struct Palette {
    PaletteEntry e[256];
};
Palette make_palette() {
    static const uint8_t rgb[16][3] = {
        {0, 0, 0},       {0xFF, 0, 0},    {0, 0xFF, 0},       {0, 0, 0xFF},       {0xFF, 0xFF, 0},   {0x00, 0x70, 0xFF},
        {0, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF}, {0x80, 0, 0},    {0x80, 0x80, 0},    {0x80, 0, 0x80},   {0, 0x80, 0},
        {0, 0, 0},       {0, 0x80, 0x80}, {0x80, 0x80, 0x80}, {0x40, 0x40, 0x40},
    };
    Palette p{};
    for (int i = 0; i < 16; ++i) p.e[i] = {0xFF, rgb[i][0], rgb[i][1], rgb[i][2]};
    return p;
}
const Palette g_palette = make_palette();

MI_ChnPort vpe_port(uint32_t port) { return MI_ChnPort{0, 0, 0, port}; }

struct RegionSpec {
    MI_RGN_HANDLE handle;
    uint32_t port;
    uint16_t x, y, w, h;
    const char *path;
};

RegionSpec region_of(int item, bool large) {
    const OsdBitmapItem &it = g_osd_bitmap_items[item];
    if (large)
        return {static_cast<MI_RGN_HANDLE>(2 * item), 0, it.x_large, it.y_large, it.width_large, it.height_large,
                it.path_large};
    return {static_cast<MI_RGN_HANDLE>(2 * item + 1), 1, it.x_small, it.y_small, it.width_small, it.height_small,
            it.path_small};
}

// Opaque pure red (0xFF00 in ARGB4444) is the icons' transparent colour.
void red_to_transparent(std::vector<uint16_t> &px) {
    for (uint16_t &p : px)
        if (p == 0xFF00) p = 0x0F00;
}

// Loads the region's BMP and hands it to the region: the bitmap is the
// loaded size, never larger than the region.
int fill_region(const RegionSpec &r) {
    BITMAPFILEHEADER fh;
    BITMAPINFO info;
    if (ReadBmpHeaders(r.path, &fh, &info) != 0) return -1;
    const BITMAPINFOHEADER &h = info.bmiHeader;
    if (h.biWidth < 1 || h.biHeight < 1 || h.biWidth > r.w || h.biHeight > r.h) {
        APP_ERR("%s: %dx%d does not fit the %ux%u region", r.path, h.biWidth, h.biHeight, r.w, r.h);
        return -1;
    }
    std::vector<uint16_t> px(static_cast<size_t>(h.biWidth) * static_cast<size_t>(h.biHeight));
    BmpImage img{};
    img.data = px.data();
    img.capacity = px.size() * sizeof(uint16_t);
    if (LoadImageEx(r.path, &img, BMP_FMT_ARGB4444) != 0) return -1;
    red_to_transparent(px);
    MI_RGN_Bitmap bm{1, img.width, img.height, px.data()};
    MI_S32 ret = MI_RGN_SetBitmap(r.handle, &bm);
    if (ret != MI_SUCCESS) APP_ERR("MI_RGN_SetBitmap %u failed %#x", r.handle, static_cast<unsigned>(ret));
    return ret;
}

// Undoes what show_region did so far: a region left behind would make
// every later show fail at MI_RGN_Create.
void drop_region(const RegionSpec &r, bool attached) {
    if (attached) {
        MI_ChnPort port = vpe_port(r.port);
        MI_RGN_DetachFromChnPort(r.handle, &port);
    }
    MI_RGN_Destroy(r.handle);
    if (r.handle < OSD_MAX_HANDLE) g_osd_canvas[r.handle].handle = 0xFFFFFFFFu;
}

int show_region(const RegionSpec &r) {
    MI_RGN_Attr attr{0, 1, r.w, r.h};
    MI_S32 ret = MI_RGN_Create(r.handle, &attr);
    if (ret != MI_SUCCESS) {
        APP_ERR("MI_RGN_Create %u failed %#x", r.handle, static_cast<unsigned>(ret));
        return ret;
    }
    OsdRegisterCanvas(r.handle, &attr);
    MI_ChnPort port = vpe_port(r.port);
    MI_RGN_ChnPortParam param{};
    param.bShow = 1;
    param.u32X = r.x;
    param.u32Y = r.y;
    param.u32Layer = OSD_ICON_LAYER;
    ret = MI_RGN_AttachToChnPort(r.handle, &port, &param);
    if (ret != MI_SUCCESS) {
        APP_ERR("MI_RGN_AttachToChnPort %u failed %#x", r.handle, static_cast<unsigned>(ret));
        drop_region(r, false);
        return ret;
    }
    ret = fill_region(r);
    if (ret != 0) drop_region(r, true);
    return ret;
}

bool region_exists(MI_RGN_HANDLE handle) {
    MI_RGN_Attr attr{};
    return MI_RGN_GetAttr(handle, &attr) == MI_SUCCESS;
}

// Detaches and destroys one region of an icon; what an earlier hide did
// already (a region detached or gone) is skipped. The first failure, or
// MI_SUCCESS.
MI_S32 remove_region(const RegionSpec &r) {
    if (!region_exists(r.handle)) return MI_SUCCESS;
    MI_ChnPort port = vpe_port(r.port);
    MI_RGN_ChnPortParam shown{};
    const bool attached = MI_RGN_GetDisplayAttr(r.handle, &port, &shown) == MI_SUCCESS;
    const MI_S32 detached = attached ? MI_RGN_DetachFromChnPort(r.handle, &port) : MI_SUCCESS;
    // A destroyed region is gone whether it was still attached or not.
    const MI_S32 destroyed = OsdDestroyRegion(r.handle);
    return detached != MI_SUCCESS ? detached : destroyed;
}

// Detach and destroy the large region, then the small one. Every step is
// tried even after one failed, since a region left behind would make the
// next show fail at create. The item stays marked shown only while a
// region is left, so that the next hide finishes the job.
int hide_locked(int item) {
    OsdBitmapItem &it = g_osd_bitmap_items[item];
    if (!it.shown) return 0;
    const RegionSpec large = region_of(item, true), small = region_of(item, false);
    const MI_S32 ret_large = remove_region(large);
    const MI_S32 ret_small = remove_region(small);
    const bool left = region_exists(large.handle) || region_exists(small.handle);
    if (!left) it.shown = 0;
    const MI_S32 ret = ret_large != MI_SUCCESS ? ret_large : ret_small;
    if (ret != MI_SUCCESS)
        APP_ERR("icon %d: region call failed %#x%s", item, static_cast<unsigned>(ret), left ? "; a region is left" : "");
    return ret;
}

int show_locked(int item, uint16_t refresh, uint16_t display) {
    OsdBitmapItem &it = g_osd_bitmap_items[item];
    if (it.shown) return 0;
    // Lock and gate share one place on the picture.
    const int other = item == OSD_ITEM_GATE ? OSD_ITEM_LOCK : item == OSD_ITEM_LOCK ? OSD_ITEM_GATE : -1;
    if (other >= 0 && g_osd_bitmap_items[other].shown) {
        hide_locked(other);
        stop_countdowns(other);
    }
    g_osd_last_item = static_cast<uint32_t>(item);
    const RegionSpec large = region_of(item, true);
    int ret = show_region(large);
    if (ret != 0) return ret;
    ret = show_region(region_of(item, false));
    if (ret != 0) {
        drop_region(large, true);
        return ret;
    }
    it.shown = 1;
    if (refresh) countdown_of(item).refresh.store(refresh, std::memory_order_relaxed);
    if (display) countdown_of(item).display.store(display, std::memory_order_relaxed);
    return 0;
}

bool valid_item(int item) { return item >= 0 && item < OSD_ITEM_COUNT; }

// The station runs from /customer, where the fonts are installed: a
// relative font name is looked up there.
std::string font_device_path(const char *path) {
    if (path[0] == '/') return path;
    return std::string("/customer/") + (std::strncmp(path, "./", 2) == 0 ? path + 2 : path);
}

}  // namespace

extern "C" int ShowBitmapItem(int item, uint16_t refresh, uint16_t display) {
    if (!valid_item(item)) return -1;
    std::lock_guard<std::mutex> lk(g_osd_mu);
    return show_locked(item, refresh, display);
}

extern "C" int HideBitmapItem(int item) {
    if (!valid_item(item)) return -1;
    std::lock_guard<std::mutex> lk(g_osd_mu);
    return hide_locked(item);
}

extern "C" int OsdItemShown(int item) {
    if (!valid_item(item)) return 0;
    std::lock_guard<std::mutex> lk(g_osd_mu);
    return g_osd_bitmap_items[item].shown ? 1 : 0;
}

extern "C" uint32_t OsdHideForRebuild(void) {
    std::lock_guard<std::mutex> lk(g_osd_mu);
    uint32_t items = 0;
    for (int i = 0; i < OSD_ITEM_COUNT; ++i)
        if (g_osd_bitmap_items[i].shown) {
            items |= 1u << i;
            hide_locked(i);
        }
    return items;
}

extern "C" void OsdShowAgain(uint32_t items) {
    std::lock_guard<std::mutex> lk(g_osd_mu);
    for (int i = 0; i < OSD_ITEM_COUNT; ++i)
        if (items & (1u << i)) show_locked(i, 0, 0);
}

extern "C" int OsdRegisterCanvas(MI_RGN_HANDLE handle, const MI_RGN_Attr *attr) {
    if (handle >= OSD_MAX_HANDLE || !attr) return -1;
    g_osd_canvas[handle].handle = handle;
    std::memset(&g_osd_canvas[handle].canvas, 0, sizeof g_osd_canvas[handle].canvas);
    g_osd_canvas[handle].format = attr->ePixelFmt;
    return 0;
}

extern "C" int OsdDestroyRegion(MI_RGN_HANDLE handle) {
    if (handle >= OSD_MAX_HANDLE) return -1;
    MI_S32 ret = MI_RGN_Destroy(handle);
    g_osd_canvas[handle].handle = 0xFFFFFFFFu;
    return ret;
}

extern "C" int OsdGetCanvas(MI_RGN_HANDLE handle, MI_RGN_CanvasInfo *out) {
    if (handle >= OSD_MAX_HANDLE) return -1;
    MI_S32 ret = MI_RGN_GetCanvas(handle, &g_osd_canvas[handle].canvas);
    if (ret == MI_SUCCESS && out) *out = g_osd_canvas[handle].canvas;
    return ret;
}

extern "C" int OsdUpdateCanvas(MI_RGN_HANDLE handle) {
    if (handle >= OSD_MAX_HANDLE) return -1;
    std::memset(&g_osd_canvas[handle].canvas, 0, sizeof g_osd_canvas[handle].canvas);
    return MI_RGN_UpdateCanvas(handle);
}

extern "C" void _OSD_BitmapFile_Init(void) {
    for (auto &kind : g_osd_fonts)
        for (OsdFont &f : kind) {
            if (f.fd >= 0) continue;
            const std::string dev = font_device_path(f.path);
            int fd = board_open(dev.c_str(), O_RDONLY);
            if (fd < 0) {
                printf("%s %d, open %s fail\n", __func__, __LINE__, f.path);
                continue;
            }
            if (fstat(fd, &f.st) != 0 || f.st.st_size <= 0) {
                printf("%s %d, fstat %s fail\n", __func__, __LINE__, f.path);
                board_close(fd);
                continue;
            }
            void *p = board_mmap(nullptr, static_cast<size_t>(f.st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (p == MAP_FAILED) {
                printf("%s %d, mmap %s fail\n", __func__, __LINE__, f.path);
                board_close(fd);
                continue;
            }
            f.fd = fd;
            f.addr = static_cast<const uint8_t *>(p);
            printf("%s %d, %s pBitMapAddr:%p, end:%p\n", __func__, __LINE__, f.path, p,
                   static_cast<const void *>(f.addr + f.st.st_size));
        }
}

extern "C" void OsdFontsClose(void) {
    for (auto &kind : g_osd_fonts)
        for (OsdFont &f : kind) {
            if (f.fd < 0) continue;
            board_munmap(const_cast<uint8_t *>(f.addr), static_cast<size_t>(f.st.st_size));
            board_close(f.fd);
            f.fd = -1;
            f.addr = nullptr;
            std::memset(&f.st, 0, sizeof f.st);
        }
}

extern "C" int OsdInit(void) {
    std::lock_guard<std::mutex> lk(g_osd_mu);
    if (g_osd_inited) return 0;
    for (OsdCanvasSlot &s : g_osd_canvas) s.handle = 0xFFFFFFFFu;
    _OSD_BitmapFile_Init();
    MI_S32 ret = MI_RGN_Init(&g_palette);
    if (ret != MI_SUCCESS) {
        APP_ERR("MI_RGN_Init failed %#x", static_cast<unsigned>(ret));
        return ret;
    }
    g_osd_inited = true;
    return 0;
}

extern "C" void OsdDeinit(void) {
    std::lock_guard<std::mutex> lk(g_osd_mu);
    if (!g_osd_inited) return;
    for (OsdCanvasSlot &s : g_osd_canvas) s.handle = 0xFFFFFFFFu;
    OsdFontsClose();
    MI_RGN_Deinit();
    for (OsdBitmapItem &it : g_osd_bitmap_items) it.shown = 0;
    g_osd_inited = false;
}
