// OS wrapper: printing, time, heap, 64-bit division, system information,
// list sort and id maps.
#include "cam_os_internal.h"

#include "board/board.h"

#include <errno.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

// ---- Printing and text ------------------------------------------------------

extern "C" int CamOsPrintf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // Goes to stderr, while CamOsPrintfDirect writes to stdout; the two streams are buffered
    // separately, so their output may interleave out of order.
    int n = vfprintf(stderr, fmt, ap);
    va_end(ap);
    return n;
}

extern "C" int CamOsPrintfDirect(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vprintf(fmt, ap);
    va_end(ap);
    return n;
}

extern "C" int CamOsScanf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vfscanf(stdin, fmt, ap);
    va_end(ap);
    return n;
}

extern "C" int CamOsGetChar(void) { return getchar(); }

extern "C" int CamOsSnprintf(char *buf, uint32_t size, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // Returns the length the full text needs, so a result of size or more means the text was cut.
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

// Prints rows aligned to 16-byte addresses, with blanks for the cells of the first and last row
// that lie outside the range.
extern "C" void CamOsHexdump(const void *addr, uint32_t len) {
    CamOsPrintf("\nOffset(h)  00 01 02 03 04 05 06 07  08 09 0A 0B 0C 0D 0E 0F\n"
                "-----------------------------------------------------------\n");
    const auto *p = static_cast<const unsigned char *>(addr);
    uintptr_t start = reinterpret_cast<uintptr_t>(p);
    uintptr_t end = start + len;
    // A start of 0x1005 begins at row 0x1000 with five blank cells. The len test matters because
    // an unaligned start with no bytes would otherwise still satisfy row < end and print an empty
    // row.
    for (uintptr_t row = start & ~static_cast<uintptr_t>(15); len > 0 && row < end; row += 16) {
        char line[128];
        size_t n = static_cast<size_t>(snprintf(line, sizeof line, "%08X  ", static_cast<unsigned>(row)));
        char text[17];
        for (unsigned i = 0; i < 16; ++i) {
            uintptr_t a = row + i;
            // The gap overwrites the terminator left by snprintf; n marks the end of the text
            // until the last snprintf terminates it again. A full row takes 80 characters, well
            // inside line.
            if (i == 8) line[n++] = ' ';
            if (a >= start && a < end) {
                unsigned char b = *reinterpret_cast<const unsigned char *>(a);
                n += static_cast<size_t>(snprintf(line + n, sizeof line - n, "%02X ", b));
                text[i] = (b >= 32 && b <= 126) ? static_cast<char>(b) : '.';
            } else {
                std::memcpy(line + n, "   ", 3);
                n += 3;
                text[i] = ' ';
            }
        }
        text[16] = '\0';
        snprintf(line + n, sizeof line - n, "  |%s|\n", text);
        // Passed as an argument because the text column may contain a percent sign from the dumped
        // bytes.
        CamOsPrintf("%s", line);
    }
    CamOsPrintf("\n");
}

extern "C" char *CamOsStrError(int err) { return strerror(err); }
extern "C" long CamOsStrtol(const char *s, char **e, int base) { return strtol(s, e, base); }
extern "C" unsigned long CamOsStrtoul(const char *s, char **e, int base) { return strtoul(s, e, base); }
extern "C" unsigned long long CamOsStrtoull(const char *s, char **e, int base) { return strtoull(s, e, base); }
extern "C" const char *CamOsVersion(void) { return CAM_OS_WRAPPER_VERSION; }

extern "C" void CamOsPanic(const char *msg) {
    CamOsPrintf("%s: %s\n", "CamOsPanic", msg ? msg : "");
    // abort need not flush open streams, so the message is pushed out first.
    fflush(stderr);
    abort();
}

// ---- Time --------------------------------------------------------------------

extern "C" void CamOsMsSleep(uint32_t ms) {
    // Sleeps are whole multiples of 10 ms, rounded up.
    uint64_t rounded = (static_cast<uint64_t>(ms) + 9u) / 10u * 10u;
    // 1 ms sleeps 10, 10 sleeps 10, 11 sleeps 20 and 0 stays 0. The 64-bit arithmetic keeps the
    // rounding and the conversion to microseconds from wrapping for large requests.
    board_sleep_us(rounded * 1000u);
}

extern "C" void CamOsGetTimeOfDay(CamOsTimespec *t) {
    if (!t) return;
    // Precision is cut to microseconds: 1234567890 ns becomes 1 s and 234567000 ns.
    uint64_t us = board_wall_ns() / 1000u;
    t->nSec = static_cast<uint32_t>(us / 1000000u);
    t->nNanoSec = static_cast<uint32_t>(us % 1000000u) * 1000u;
}

extern "C" void CamOsSetTimeOfDay(const CamOsTimespec *t) {
    if (!t) return;
    uint64_t us = static_cast<uint64_t>(t->nSec) * 1000000u + t->nNanoSec / 1000u;
    // The clock is set in whole milliseconds: 1 s and 234567000 ns becomes 1234 ms.
    board_set_wall_ms(us / 1000u);
}

extern "C" void CamOsGetMonotonicTime(CamOsTimespec *t) {
    if (!t) return;
    uint64_t ns = board_monotonic_ns();
    t->nSec = static_cast<uint32_t>(ns / 1000000000u);
    t->nNanoSec = static_cast<uint32_t>(ns % 1000000000u);
}

// Gives b minus a, so the result is positive when b is later; a null argument gives 0.
extern "C" int64_t CamOsTimeDiff(const CamOsTimespec *a, const CamOsTimespec *b, CamOsTimeDiffUnit unit) {
    if (!a || !b) return 0;
    // Both sides are widened to signed 64 bits before subtracting, so an earlier b gives a
    // negative difference instead of wrapping.
    int64_t ds = static_cast<int64_t>(b->nSec) - static_cast<int64_t>(a->nSec);
    int64_t dns = static_cast<int64_t>(b->nNanoSec) - static_cast<int64_t>(a->nNanoSec);
    // A C caller may pass any int as the unit: it is read as its integer, not
    // loaded as the enumeration, whose range in C++ holds only the known units.
    std::underlying_type_t<CamOsTimeDiffUnit> u;
    std::memcpy(&u, &unit, sizeof u);
    switch (u) {
    // Only the second counters are compared here. From 1.9 s to 2.1 s this gives 1, while the
    // millisecond case gives 1000 - 800 = 200.
    case CAM_OS_TIME_DIFF_SEC: return ds;
    case CAM_OS_TIME_DIFF_MS: return ds * 1000 + dns / 1000000;
    case CAM_OS_TIME_DIFF_US: return ds * 1000000 + dns / 1000;
    // The largest 32-bit second difference times 1000000000 is about 4.3e18, which still fits in
    // an int64_t.
    case CAM_OS_TIME_DIFF_NS: return ds * 1000000000 + dns;
    default: return 0;
    }
}

// Polls the monotonic clock, yielding the processor between reads, until at least ms whole
// milliseconds have passed. It returns the time really spent, which can exceed the request, and
// does not round to 10 ms as CamOsMsSleep does.
extern "C" uint64_t CamOsMsDelay(uint32_t ms) {
    uint64_t start = board_monotonic_ns();
    uint64_t elapsed;
    while ((elapsed = (board_monotonic_ns() - start) / 1000000u) < ms) sched_yield();
    return elapsed;
}

// Same polling as CamOsMsDelay, counted in microseconds.
extern "C" uint64_t CamOsUsDelay(uint32_t us) {
    uint64_t start = board_monotonic_ns();
    uint64_t elapsed;
    while ((elapsed = (board_monotonic_ns() - start) / 1000u) < us) sched_yield();
    return elapsed;
}

extern "C" int CamOsTimerInit(void *) {
    CAM_OS_MSG("not support in LINUX USER");
    return CAM_OS_FAIL;
}
// Unlike the other timer calls this reports success.
extern "C" int CamOsTimerDelete(void *) {
    CAM_OS_MSG("not support in LINUX USER");
    return CAM_OS_OK;
}
extern "C" int CamOsTimerAdd(void *, uint32_t, void *, void (*)(unsigned long)) {
    CAM_OS_MSG("not support in LINUX USER");
    return CAM_OS_FAIL;
}
extern "C" int CamOsTimerModify(void *, uint32_t) {
    CAM_OS_MSG("not support in LINUX USER");
    return CAM_OS_FAIL;
}

// ---- Heap ----------------------------------------------------------------------

extern "C" void *CamOsMemAlloc(uint32_t size) { return malloc(size); }
extern "C" void *CamOsMemCalloc(uint32_t n, uint32_t size) { return calloc(n, size); }
// When realloc fails it returns null and the old block stays valid, so the caller must keep p
// until the result is checked.
extern "C" void *CamOsMemRealloc(void *p, uint32_t size) { return realloc(p, size); }
extern "C" void CamOsMemRelease(void *p) {
    if (p) free(p);
}
// A plain memcpy within the process: the two ranges must not overlap, and the result is always 0.
extern "C" int CamOsMemCopyIn(void *to, const void *from, uint32_t len) {
    std::memcpy(to, from, len);
    return 0;
}
extern "C" int CamOsMemCopyOut(void *to, const void *from, uint32_t len) {
    std::memcpy(to, from, len);
    return 0;
}
extern "C" int CamOsMemFlush(void *, uint32_t) {
    CAM_OS_MSG("not support in LINUX USER");
    return CAM_OS_FAIL;
}
extern "C" int CamOsMemInvalidate(void *, uint32_t) {
    CAM_OS_MSG("not support in LINUX USER");
    return CAM_OS_FAIL;
}
extern "C" int CamOsMiuPipeFlush(void) {
    CAM_OS_MSG("not support in LINUX USER");
    return CAM_OS_FAIL;
}
extern "C" int CamOsMemCacheCreate(void *, const char *, uint32_t, int) {
    CAM_OS_MSG("not support in LINUX USER");
    return CAM_OS_FAIL;
}
extern "C" int CamOsMemCacheDestroy(void *) {
    CAM_OS_MSG("not support in LINUX USER");
    return CAM_OS_FAIL;
}
extern "C" void *CamOsMemCacheAlloc(void *) {
    CAM_OS_MSG("not support in LINUX USER");
    return nullptr;
}
extern "C" int CamOsMemCacheFree(void *, void *) {
    CAM_OS_MSG("not support in LINUX USER");
    return CAM_OS_FAIL;
}

// ---- Arithmetic ------------------------------------------------------------------
// A zero divisor would trap (and stop the 3A thread); it gives quotient 0
// with the dividend as remainder instead, and says so.

extern "C" int64_t CamOsMathDivS64(int64_t dividend, int64_t divisor, int64_t *rem) {
    // INT64_MIN / -1 is refused as well: its quotient, 2^63, does not fit in an int64_t and the
    // division would be undefined.
    if (divisor == 0 || (dividend == INT64_MIN && divisor == -1)) {
        CamOsPrintf("%s divide %lld by %lld refused\n", __FUNCTION__, static_cast<long long>(dividend),
                    static_cast<long long>(divisor));
        if (rem) *rem = dividend;
        return 0;
    }
    // Division truncates toward zero and the remainder takes the dividend's sign: -7 by 2 gives -3
    // and remainder -1.
    if (rem) *rem = dividend % divisor;
    return dividend / divisor;
}

extern "C" uint64_t CamOsMathDivU64(uint64_t dividend, uint64_t divisor, uint64_t *rem) {
    if (divisor == 0) {
        CamOsPrintf("%s divide %llu by 0 refused\n", __FUNCTION__, static_cast<unsigned long long>(dividend));
        if (rem) *rem = dividend;
        return 0;
    }
    if (rem) *rem = dividend % divisor;
    return dividend / divisor;
}

// ---- System information ------------------------------------------------------------

namespace {

// Reads at most max bytes of a text file at a device path; false when it
// cannot be read.
bool read_small(const char *path, char *buf, size_t max) {
    FILE *f = board_fopen(path, "r");
    if (!f) return false;
    size_t n = fread(buf, 1, max, f);
    fclose(f);
    // n can equal max, so buf must hold max + 1 bytes; the callers pass 512 for a 513-byte buffer
    // and 32 for a 33-byte one.
    buf[n] = '\0';
    return true;
}

}  // namespace

extern "C" int CamOsDramInfo(CamOsDramInfo_t *info) {
    if (!info) return CAM_OS_PARAM_ERR;
    char buf[513];
    if (!read_small("/sys/devices/system/miu/miu0/dram_info", buf, 512)) return CAM_OS_FAIL;
    short type = 0, bus = 0;
    int size_mb = 0, freq = 0, pll = 0, rate = 0;
    // Values are stored in order until the text stops matching; the fields after that point keep
    // their zero. The %hd conversions require type and bus to be shorts.
    sscanf(buf,
           "DRAM Type:   DDR%hd\nDRAM Size:   %dMB\nDRAM Freq:   %dMHz\nMIUPLL Freq: %dMHz\nData Rate:   %dx "
           "Mode\nBus Width:   %hdbit",
           &type, &size_mb, &freq, &pll, &rate, &bus);
    info->nType = static_cast<uint16_t>(type);
    // Megabytes to bytes: 128 gives 134217728. The 32-bit field holds sizes below 4096 MB.
    info->nBytes = static_cast<uint32_t>(size_mb) << 20;
    info->nBusWidth = static_cast<uint16_t>(bus);
    return CAM_OS_OK;
}

extern "C" uint32_t CamOsDramSizeBits(void) {
    CamOsDramInfo_t info{};
    if (CamOsDramInfo(&info) != CAM_OS_OK) return 0;
    // Dividing by 2 MB and counting the remaining bits gives the base-2 logarithm of the size in
    // megabytes, rounded down: 64 MB leaves 32, which is 6 bits, and 96 MB leaves 48, also 6. A
    // result of 0 covers both a failed read and less than 2 MB.
    uint32_t v = info.nBytes >> 21;
    uint32_t bits = 0;
    while (v) {
        ++bits;
        v >>= 1;
    }
    return bits;
}

extern "C" uint32_t CamOsChipId(void) {
    char buf[33];
    unsigned id = 0;
    if (!read_small("/sys/devices/virtual/soc/msys/CHIP_ID", buf, 32)) return 0;
    if (sscanf(buf, "Chip_ID: 0x%X", &id) != 1) return 0;
    return id;
}

extern "C" uint32_t CamOsChipRevision(void) {
    char buf[33];
    unsigned rev = 0;
    if (!read_small("/sys/devices/virtual/soc/msys/CHIP_VERSION", buf, 32)) return 0;
    if (sscanf(buf, "Chip_Version: %u", &rev) != 1) return 0;
    // The added 1 keeps 0 free to mean failure: a file value of 0 is returned as 1.
    return rev + 1;
}

extern "C" void CamOsMemoryBarrier(void) {}
extern "C" void CamOsSmpMemoryBarrier(void) { CAM_OS_MSG("not support in LINUX USER"); }
extern "C" int CamOsIrqRequest(uint32_t, void *, const char *, void *) {
    CAM_OS_MSG("not support in LINUX USER");
    return CAM_OS_FAIL;
}
extern "C" void CamOsIrqFree(uint32_t, void *) { CAM_OS_MSG("not support in LINUX USER"); }
extern "C" void CamOsIrqEnable(uint32_t) { CAM_OS_MSG("not support in LINUX USER"); }
extern "C" void CamOsIrqDisable(uint32_t) { CAM_OS_MSG("not support in LINUX USER"); }
extern "C" int CamOsInInterrupt(void) {
    CAM_OS_MSG("not support in LINUX USER");
    return 0;
}

// ---- List sort ---------------------------------------------------------------------
// Bottom-up merge sort: runs are merged pairwise into pending lists of
// doubling length, then the pending lists are merged and the back links
// rebuilt.

namespace {

using ListCmp = int (*)(void *, CamOsListHead *, CamOsListHead *);
// Slots 0 to 19 hold pending lists. The array has one slot more, which stays null and ends the
// search for a free slot in CamOsListSort.
constexpr int kMaxListLengthBits = 20;

// Merges two sorted, null-terminated lists through pNext alone. The pPrev links are stale from
// here until merge_and_restore_back_links rewrites them.
CamOsListHead *merge(void *priv, ListCmp cmp, CamOsListHead *a, CamOsListHead *b) {
    CamOsListHead head{};
    CamOsListHead *tail = &head;
    while (a && b) {
        // Equal elements: a first, which keeps the sort stable.
        if (cmp(priv, a, b) <= 0) {
            tail->pNext = a;
            a = a->pNext;
        } else {
            tail->pNext = b;
            b = b->pNext;
        }
        tail = tail->pNext;
    }
    tail->pNext = a ? a : b;
    return head.pNext;
}

// The final merge: it also sets pPrev and closes the ring through head. At least one of a and b
// must be non-empty, because the loop after the merge dereferences the next node before testing
// it.
void merge_and_restore_back_links(void *priv, ListCmp cmp, CamOsListHead *head, CamOsListHead *a,
                                  CamOsListHead *b) {
    CamOsListHead *tail = head;
    uint8_t count = 0;
    while (a && b) {
        if (cmp(priv, a, b) <= 0) {
            tail->pNext = a;
            a->pPrev = tail;
            a = a->pNext;
        } else {
            tail->pNext = b;
            b->pPrev = tail;
            b = b->pNext;
        }
        tail = tail->pNext;
    }
    tail->pNext = a ? a : b;
    do {
        // A long final run needs no comparison; the comparator is still
        // called now and then so that a caller can yield from it.
        if (!(++count)) cmp(priv, tail->pNext, tail->pNext);
        tail->pNext->pPrev = tail;
        tail = tail->pNext;
    } while (tail->pNext);
    tail->pNext = head;
    head->pPrev = tail;
}

}  // namespace

extern "C" void CamOsListSort(void *priv, CamOsListHead *head, ListCmp cmp) {
    // An empty ring has head pointing at itself; a null pNext is a head that was never linked.
    if (!head || !cmp || head->pNext == head || !head->pNext) return;
    CamOsListHead *part[kMaxListLengthBits + 1] = {};
    int max_lev = 0;
    // Opens the ring so that the walk over the nodes ends at null.
    head->pPrev->pNext = nullptr;
    CamOsListHead *list = head->pNext;
    while (list) {
        CamOsListHead *cur = list;
        list = list->pNext;
        cur->pNext = nullptr;
        int lev;
        // Works like a binary counter: slot k holds a sorted list of 2^k nodes or nothing, and
        // each new node carries through the full slots. The fourth node merges with slot 0 (one
        // node), then slot 1 (two), and lands in slot 2. The pending list goes first because its
        // nodes came earlier, which keeps equal elements in order.
        for (lev = 0; part[lev]; ++lev) {
            cur = merge(priv, cmp, part[lev], cur);
            part[lev] = nullptr;
        }
        if (lev > max_lev) {
            // At 2^20 nodes the carry would leave the usable slots. The merge has just emptied
            // slot 19, so the list goes back there and sorting continues with a longer list in
            // that slot.
            if (lev >= kMaxListLengthBits) {
                CAM_OS_MSG("list too long");
                --lev;
            }
            max_lev = lev;
        }
        part[lev] = cur;
    }
    // list is null here and collects the pending lists from the newest, smallest one up. With five
    // nodes slot 0 holds the fifth and slot 2 the first four; the top slot is left for the final
    // merge, so that call always gets a non-empty list.
    for (int lev = 0; lev < max_lev; ++lev)
        if (part[lev]) list = merge(priv, cmp, part[lev], list);
    merge_and_restore_back_links(priv, cmp, head, part[max_lev], list);
}

// ---- Id map ----------------------------------------------------------------------------

extern "C" int CamOsIdMapInit(CamOsIdr *idr, uint32_t count) {
    if (!idr) return CAM_OS_PARAM_ERR;
    // A count of 0 selects the default capacity.
    if (count == 0) count = 16384;
    idr->ppEntryPtr = static_cast<void **>(calloc(count, sizeof(void *)));
    // One bit per entry, rounded up to whole words: 32 entries take one word, 33 take two.
    idr->pBitmap = static_cast<uint32_t *>(calloc((count + 31u) / 32u, sizeof(uint32_t)));
    // Either allocation may have succeeded alone; free accepts null, so both are released, and the
    // nulled pointers make the other calls refuse this map.
    if (!idr->ppEntryPtr || !idr->pBitmap) {
        free(idr->ppEntryPtr);
        free(idr->pBitmap);
        idr->ppEntryPtr = nullptr;
        idr->pBitmap = nullptr;
        idr->nEntryNum = 0;
        return CAM_OS_ALLOCMEM_FAIL;
    }
    idr->nEntryNum = count;
    return CAM_OS_OK;
}

// Releases only the tables, not the objects the entries point to. The cleared fields make a second
// call harmless.
extern "C" void CamOsIdMapDeinit(CamOsIdr *idr) {
    if (!idr) return;
    free(idr->ppEntryPtr);
    free(idr->pBitmap);
    idr->ppEntryPtr = nullptr;
    idr->pBitmap = nullptr;
    idr->nEntryNum = 0;
}

namespace {

// The sign is tested before the cast, since a negative id would turn into a large unsigned number.
bool id_in_range(const CamOsIdr *idr, int id) {
    return idr && idr->ppEntryPtr && idr->pBitmap && id >= 0 && static_cast<uint32_t>(id) < idr->nEntryNum;
}

// Id 37 is bit 5 of word 1. The id must already be within range, as nothing is checked here.
bool id_used(const CamOsIdr *idr, uint32_t id) { return (idr->pBitmap[id / 32u] >> (id % 32u)) & 1u; }

}  // namespace

extern "C" int CamOsIdMapAlloc(CamOsIdr *idr, void *ptr, int start, int end) {
    // A null ptr is refused, so a null from CamOsIdMapFind means that no entry exists.
    if (!idr || !ptr || !idr->ppEntryPtr || !idr->pBitmap) return CAM_OS_FAIL;
    // The search takes the lowest free id at or above start, with a negative start counting as 0.
    uint32_t id = start > 0 ? static_cast<uint32_t>(start) : 0u;
    while (id < idr->nEntryNum && id_used(idr, id)) ++id;
    // end is inclusive: start 5 and end 7 can give 5, 6 or 7. An end of 0 or less, or one below
    // start, means up to the last entry.
    int64_t limit = (end <= 0 || end < start) ? static_cast<int64_t>(idr->nEntryNum) - 1 : end;
    // The entry count itself means "none free": never an id.
    if (id >= idr->nEntryNum || static_cast<int64_t>(id) > limit) return CAM_OS_FAIL;
    idr->ppEntryPtr[id] = ptr;
    idr->pBitmap[id / 32u] |= 1u << (id % 32u);
    return static_cast<int>(id);
}

// Makes the id available to the next CamOsIdMapAlloc. The object it pointed to is not freed, and
// an id out of range or already free changes nothing.
extern "C" void CamOsIdMapRemove(CamOsIdr *idr, int id) {
    if (!id_in_range(idr, id)) return;
    idr->ppEntryPtr[id] = nullptr;
    idr->pBitmap[id / 32] &= ~(1u << (id % 32));
}

extern "C" void *CamOsIdMapFind(CamOsIdr *idr, int id) {
    if (!id_in_range(idr, id)) return nullptr;
    return id_used(idr, static_cast<uint32_t>(id)) ? idr->ppEntryPtr[id] : nullptr;
}
