/*
 * Overlay status icons (door unlocked, line busy, gate, talk, local), each
 * a pair of overlay regions, a large one on the main video path and a
 * small one on the sub path, filled from BMP files in /customer/res.
 * Also the region module's start with its palette, the canvas table and
 * the bitmap fonts of the drawing library (osd_draw.h).
 */
#ifndef APP_OSD_H
#define APP_OSD_H

#include "mi_rgn.h"

#include <stdint.h>
#include <sys/stat.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    OSD_ITEM_LOCK = 0,
    OSD_ITEM_LINE_BUSY = 1,
    OSD_ITEM_GATE = 2,
    OSD_ITEM_TALK = 3,
    OSD_ITEM_LOCAL = 4,
    OSD_ITEM_COUNT = 5,
    OSD_MAX_HANDLE = 1024,
    OSD_ICON_LAYER = 100,
};

typedef struct OsdBitmapItem {
    uint8_t shown; /* 1 while the item's regions exist */
    uint16_t x_large, x_small;
    uint16_t y_large, y_small;
    uint16_t width_large, width_small;
    uint16_t height_large, height_small;
    char path_large[32];
    char path_small[32];
} OsdBitmapItem;

/* The five icons; regions 2i (large, VPE port 0) and 2i + 1 (small, port 1). */
extern OsdBitmapItem g_osd_bitmap_items[OSD_ITEM_COUNT];
/* The item last asked to be shown. */
extern uint32_t g_osd_last_item;

/* Shows an item (nothing when it is shown already); lock and gate exclude
 * each other. refresh/display: blink period and display time in 10 ms
 * ticks, 0 leaves the countdown as it is. 0, or the failing call's code
 * (the item's regions are then gone again). */
int ShowBitmapItem(int item, uint16_t refresh, uint16_t display);
/* Detaches and destroys the item's regions. 0 (also when it was not
 * shown), or the first failing call's code. */
int HideBitmapItem(int item);
/* 1 while the item is shown. */
int OsdItemShown(int item);

/* For a rebuild of the video path: hides every shown item and returns
 * them as a bit set; OsdShowAgain shows them on the new path, keeping
 * their countdowns. */
uint32_t OsdHideForRebuild(void);
void OsdShowAgain(uint32_t items);

/* Once: the canvas table, the fonts, MI_RGN_Init with the palette. 0 or
 * the region module's error. */
int OsdInit(void);
void OsdDeinit(void);

/* ---- Canvas table ----------------------------------------------------------- */

typedef struct OsdCanvasSlot {
    uint32_t handle; /* 0xFFFFFFFF when free */
    MI_RGN_CanvasInfo canvas;
    uint32_t format; /* 0: 16-bit pixels, 3: 4-bit palette indices */
} OsdCanvasSlot;

extern OsdCanvasSlot g_osd_canvas[OSD_MAX_HANDLE];

/* 0, or -1 for a handle out of range. */
int OsdRegisterCanvas(MI_RGN_HANDLE handle, const MI_RGN_Attr *attr);
int OsdDestroyRegion(MI_RGN_HANDLE handle);
int OsdGetCanvas(MI_RGN_HANDLE handle, MI_RGN_CanvasInfo *out);
int OsdUpdateCanvas(MI_RGN_HANDLE handle);

/* ---- Fonts -------------------------------------------------------------------- */

enum { OSD_FONT_ASCII = 0, OSD_FONT_GB2312 = 1, OSD_FONT_SIZES = 4 };

typedef struct OsdFont {
    char path[64];
    int fd; /* -1 when closed */
    const uint8_t *addr;
    struct stat st; /* st_size is the mapped length */
    uint32_t width;
    uint32_t height;
} OsdFont;

extern OsdFont g_osd_fonts[2][OSD_FONT_SIZES];

/* Opens and maps every font; a font that fails stays closed. */
void _OSD_BitmapFile_Init(void);
void OsdFontsClose(void);

#ifdef __cplusplus
}
#endif

#endif /* APP_OSD_H */
