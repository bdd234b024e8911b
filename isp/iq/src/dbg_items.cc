// The item table of the algorithm IQ file and the item store.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "sigma3a_iq.h"
#include <kova/byte_order.h>

using kova::load_le32;

// Expands a compact list of item runs into one shared item table, gives each item its place in the
// image, and reads, writes and sums heap-held images by item number. Calls that need the table
// trigger its one-time layout themselves, so there is no set-up call to make first. That guard
// covers the table only: access to a store's bytes takes no lock, so threads sharing a store must
// order their own reads and writes.
static_assert(sizeof(DbgItemDesc) == 10, "item table row");

namespace {

// An inclusive range of item numbers with the same type, count and multiplier: first 10 and last
// 12 fill three rows.
struct Run {
    uint16_t first, last;
    uint8_t type;
    uint16_t count;
    uint8_t mult;
};

const Run kRuns[] = {
#include "dbg_items_table.inc"
};

DbgItemDesc g_items[DBG_ITEMS_COUNT];
uint32_t g_total = 0;
std::once_flag g_once;

uint32_t code_of(const DbgItemDesc &d) { return d.u8Type & 0x1Fu; }

bool is_scalar(uint32_t code) { return code <= 5; }
// Codes outside both groups (6, 7, 14 and 21 to 31) count as headings, with no room in the image
// and no value bytes.
bool is_array(uint32_t code) { return (code >= 8 && code <= 13) || (code >= 15 && code <= 20); }

// Bytes an item occupies in the image, including the 4 in front of its values. A scalar takes 16
// whatever its width; an array of code 12, count 5 and multiplier 2 takes 4 + 5 * 2 * 4 = 44.
// Nothing is padded, so offsets may be unaligned and values are moved with memcpy.
uint32_t room(const DbgItemDesc &d) {
    const uint32_t c = code_of(d);
    if (is_scalar(c)) return 16;
    if (is_array(c)) return 4 + uint32_t{d.u16Count} * d.u8Multiplier * DbgItems_ElementWidth(c);
    return 0;
}

// The offsets are computed once: the AE and AWB engines create stores from
// different threads, and writing the shared table each time races.
void layout() {
    for (const Run &r : kRuns)
        for (uint32_t i = r.first; i <= r.last; ++i) {
            DbgItemDesc &d = g_items[i];
            d.u16Index = static_cast<uint16_t>(i);
            d.u8Type = r.type;
            d.u16Count = r.count;
            d.u8Multiplier = r.mult;
        }
    uint32_t off = 0;
    for (DbgItemDesc &d : g_items) {
        // Offsets are a running total in item order, so changing the room of one row moves every
        // later item and no longer fits existing files.
        d.u32Offset = off;
        off += room(d);
    }
    g_total = off;
}

}  // namespace

extern "C" uint32_t DbgItems_LayoutOffsets(void) {
    std::call_once(g_once, layout);
    return g_total;
}

extern "C" const DbgItemDesc *DbgItems_Table(void) {
    (void)DbgItems_LayoutOffsets();
    return g_items;
}

extern "C" uint32_t DbgItems_ElementWidth(uint32_t code) {
    switch (code) {
    case 2: case 3: case 10: case 11: case 17: case 18: return 2;
    case 4: case 5: case 12: case 13: case 19: case 20: return 4;
    default: return 1;
    }
}

extern "C" int32_t DbgItems_CreateStore(DbgItemsStore **pp) {
    if (!pp) return -1;
    *pp = nullptr;
    const uint32_t size = DbgItems_LayoutOffsets();
    auto *s = static_cast<DbgItemsStore *>(std::calloc(1, sizeof(DbgItemsStore)));
    if (!s) return -1;
    // Zeroed memory makes items read as 0 until something is loaded or set.
    s->pu8Data = static_cast<uint8_t *>(std::calloc(1, size));
    if (!s->pu8Data) {
        std::free(s);
        return -1;
    }
    s->u32DataSize = size;
    *pp = s;
    return 0;
}

extern "C" uint32_t DbgItems_GetDataSize(const DbgItemsStore *s) { return s ? s->u32DataSize : 0; }

extern "C" uint32_t DbgItems_SumImage(const uint8_t *img, uint32_t size) {
    uint32_t sum = 0;
    // The sum wraps modulo 2^32, and a tail shorter than four bytes is left out; the 51,308-byte
    // image is exactly 12,827 words.
    for (uint32_t i = 0; i + 4 <= size; i += 4) sum += load_le32(img + i);
    return sum;
}

extern "C" uint32_t DbgItems_LoadAndSum(DbgItemsStore *s, const uint8_t *file) {
    if (!s || !file) return 0;
    // The store is overwritten before the sum is known, so on a mismatch its old contents are
    // already gone.
    std::memcpy(s->pu8Data, file + SIGMA3A_IQ_HEAD_SIZE, s->u32DataSize);
    return DbgItems_SumImage(s->pu8Data, s->u32DataSize);
}

extern "C" void DbgItems_DestroyStore(DbgItemsStore **pp) {
    if (!pp || !*pp) return;
    std::free((*pp)->pu8Data);
    std::free(*pp);
    *pp = nullptr;
}

extern "C" uint32_t DbgItems_GetItemSize(uint32_t item) {
    if (item >= DBG_ITEMS_COUNT) return 0;
    const DbgItemDesc &d = DbgItems_Table()[item];
    const uint32_t c = code_of(d);
    if (is_scalar(c)) return DbgItems_ElementWidth(c);
    if (is_array(c)) return uint32_t{d.u16Count} * d.u8Multiplier * DbgItems_ElementWidth(c);
    return 0;
}

extern "C" int32_t DbgItems_GetItem(const DbgItemsStore *s, uint32_t item, void *dst) {
    if (!s || !dst || item >= DBG_ITEMS_COUNT) return -1;
    const uint32_t n = DbgItems_GetItemSize(item);
    // The values start 4 bytes past the item's offset, and dst must hold DbgItems_GetItemSize
    // bytes. A heading has size 0, so the call succeeds and leaves dst untouched.
    if (n) std::memcpy(dst, s->pu8Data + DbgItems_Table()[item].u32Offset + 4, n);
    return 0;
}

extern "C" int32_t DbgItems_SetItem(DbgItemsStore *s, uint32_t item, const void *src) {
    if (!s || !src || item >= DBG_ITEMS_COUNT) return -1;
    const uint32_t n = DbgItems_GetItemSize(item);
    if (n) std::memcpy(s->pu8Data + DbgItems_Table()[item].u32Offset + 4, src, n);
    return 0;
}
