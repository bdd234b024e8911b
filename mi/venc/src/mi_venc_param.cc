// Media interface, video encoder: the parameter records, the double-buffered
// custom maps and the histogram information of a channel.
#include "cam_os_wrapper.h"
#include "mi_frame.h"
#include "mi_sys.h"
#include "mi_venc.h"
#include "mi_venc_internal.h"

#include <cstring>

using namespace mi_venc;

namespace {

// Moves encoder settings between callers and the driver as flat arrays of 32-bit words. The plain
// record calls put the channel number in front of the record and send one request through
// set_words or get_words. The custom-map and histogram calls also keep state in g_chn, with the
// map fields guarded by map_lock and the histogram copy by histo_lock. A map goes through a cycle:
// it is handed out by the alloc call, filled by the caller, then applied, which turns the next
// alloc to the other map. The channel range is tested here just by the functions that index g_chn.
constexpr unsigned kMaxWords = 34;

// Has to pass before g_chn is indexed. The comparison is unsigned, so a caller's -1 arrives as a
// huge number and is refused as well.
bool chn_ok(MI_U32 chn) { return chn < MI_VENC_MAX_CHN_NUM; }

// {channel, words} written to the driver.
MI_S32 set_words(MI_U32 nr, MI_U32 chn, const MI_U32 *rec, unsigned words) {
    if (!rec) return err(E_MI_ERR_NULL_PTR);
    // One word for the channel plus room for the longest record, the 34 JPEG words. The count
    // passed in must not exceed kMaxWords, so a longer record needs that constant raised first.
    MI_U32 p[1 + kMaxWords] = {};
    p[0] = chn;
    std::memcpy(p + 1, rec, words * 4u);
    // The size inside the request code covers the channel word too: a 19-word record gives 4 + 76
    // = 80 bytes, although the array behind p is larger.
    return request(MI_IOC(MI_IOC_W, nr, 4u + 4u * words), p);
}

// {channel, zeroed words}; the words come back on 0 only.
MI_S32 get_words(MI_U32 nr, MI_U32 chn, MI_U32 *rec, unsigned words) {
    if (!rec) return err(E_MI_ERR_NULL_PTR);
    MI_U32 p[1 + kMaxWords] = {};
    p[0] = chn;
    MI_S32 r = request(MI_IOC(MI_IOC_RW, nr, 4u + 4u * words), p);
    // On failure the caller's record keeps its old contents, so the result has to be checked
    // before the words are used.
    if (r == 0) std::memcpy(rec, p + 1, words * 4u);
    return r;
}

// Records whose first two words must be zero.
MI_S32 set_words_zero_head(MI_U32 nr, MI_U32 chn, const MI_U32 *rec, unsigned words) {
    if (!rec) return err(E_MI_ERR_NULL_PTR);
    // Refused before anything is sent: {0, 0, 5} goes on to the driver, {0, 1, 5} returns
    // E_MI_ERR_ILLEGAL_PARAM.
    if (rec[0] != 0 || rec[1] != 0) return err(E_MI_ERR_ILLEGAL_PARAM);
    return set_words(nr, chn, rec, words);
}

}  // namespace

extern "C" MI_S32 MI_VENC_ModRequest00(const MI_U32 rec[3]) {
    if (!rec) return err(E_MI_ERR_NULL_PTR);
    // Only the first word reaches the driver: the request carries 4 bytes.
    MI_U32 p = rec[0];
    return request(MI_IOC(MI_IOC_W, 0x00, 4), &p);
}

extern "C" MI_S32 MI_VENC_ModRequest01(MI_U32 value) {
    MI_U32 p = value;
    return request(MI_IOC(MI_IOC_RW, 0x01, 4), &p);
}

extern "C" MI_S32 MI_VENC_ChnRequest04(MI_U32 chn) {
    MI_U32 p = chn;
    return request(MI_IOC(MI_IOC_W, 0x04, 4), &p);
}

extern "C" MI_S32 MI_VENC_SetChnParam06(MI_U32 chn, const MI_U32 *rec) { return set_words(0x06, chn, rec, 1); }

extern "C" MI_S32 MI_VENC_SetChnAttr(MI_U32 chn, const MI_VENC_ChnAttr *attr) {
    // A null attr is passed on as a null record, so set_words reports the error and au32Word is
    // not reached through a null pointer.
    return set_words(0x09, chn, attr ? attr->au32Word : nullptr, 19);
}

extern "C" MI_S32 MI_VENC_GetChnAttr(MI_U32 chn, MI_VENC_ChnAttr *attr) {
    return get_words(0x0A, chn, attr ? attr->au32Word : nullptr, 19);
}

namespace {

// The address is a 64-bit word on the host; channel, address, length.
struct __attribute__((packed)) SendDataPayload {
    // Packing keeps addr at offset 4, directly behind the channel. Natural alignment on a 64-bit
    // host would move it to offset 8 and grow the struct from 16 to 24 bytes.
    MI_U32 chn;
    MI_U64 addr;
    MI_U32 len;
};
static_assert(sizeof(SendDataPayload) == 16, "send data");

}  // namespace

// Sends the address of the data and not the bytes themselves, so the buffer must stay valid at
// least until the call returns. A length of 0 is passed on as it is.
extern "C" MI_S32 MI_VENC_SendChnData(MI_U32 chn, const void *data, MI_U32 len) {
    if (!data) return err(E_MI_ERR_NULL_PTR);
    SendDataPayload p{chn, static_cast<MI_U64>(reinterpret_cast<uintptr_t>(data)), len};
    return request(MI_IOC(MI_IOC_W, 0x0D, sizeof p), &p);
}

extern "C" MI_S32 MI_VENC_SetChnParam0E(MI_U32 chn, MI_U32 value) {
    // 0 and 1 are turned away without a request; 2 and above are sent.
    if (value == 0 || value == 1) return err(E_MI_ERR_ILLEGAL_PARAM);
    return set_words(0x0E, chn, &value, 1);
}

extern "C" MI_S32 MI_VENC_GetChnParam0F(MI_U32 chn, MI_U32 *rec) { return get_words(0x0F, chn, rec, 1); }

extern "C" MI_S32 MI_VENC_SetChnFlag11(MI_U32 chn, MI_U8 flag) {
    // The record is a whole word, so the byte is widened first; set_words would otherwise read
    // three bytes past it.
    MI_U32 v = flag;
    return set_words(0x11, chn, &v, 1);
}

extern "C" MI_S32 MI_VENC_SetChnIndexedParam16(MI_U32 chn, const MI_U32 rec[7]) {
    return set_words(0x16, chn, rec, 7);
}

extern "C" MI_S32 MI_VENC_GetChnIndexedParam17(MI_U32 chn, MI_U32 index, MI_U32 rec[7]) {
    if (!rec) return err(E_MI_ERR_NULL_PTR);
    // get_words would zero everything after the channel, but here the index must go in as word 1.
    // The seven result words therefore start at word 2, and the request is 9 words or 36 bytes
    // long.
    MI_U32 p[9] = {chn, index};
    MI_S32 r = request(MI_IOC(MI_IOC_RW, 0x17, sizeof p), p);
    if (r == 0) std::memcpy(rec, p + 2, 7 * 4);
    return r;
}

// Builds a setter and a getter that share one word count, so the two directions cannot drift apart
// in size. Both request numbers are spelled out because their order varies: 0x3A is a getter and
// 0x3B its setter, the reverse of the other pairs.
#define MI_VENC_PAIR(set, set_nr, get, get_nr, words)                                                  \
    extern "C" MI_S32 set(MI_U32 chn, const MI_U32 *rec) { return set_words(set_nr, chn, rec, words); } \
    extern "C" MI_S32 get(MI_U32 chn, MI_U32 *rec) { return get_words(get_nr, chn, rec, words); }

MI_VENC_PAIR(MI_VENC_SetChnParam12, 0x12, MI_VENC_GetChnParam13, 0x13, 2)
MI_VENC_PAIR(MI_VENC_SetChnParam18, 0x18, MI_VENC_GetChnParam19, 0x19, 2)
MI_VENC_PAIR(MI_VENC_SetChnParam1A, 0x1A, MI_VENC_GetChnParam1B, 0x1B, 2)
MI_VENC_PAIR(MI_VENC_SetChnParam1C, 0x1C, MI_VENC_GetChnParam1D, 0x1D, 4)
MI_VENC_PAIR(MI_VENC_SetChnParam1E, 0x1E, MI_VENC_GetChnParam1F, 0x1F, 4)
MI_VENC_PAIR(MI_VENC_SetChnParam22, 0x22, MI_VENC_GetChnParam23, 0x23, 2)
MI_VENC_PAIR(MI_VENC_SetChnParam24, 0x24, MI_VENC_GetChnParam25, 0x25, 3)
MI_VENC_PAIR(MI_VENC_SetChnParam26, 0x26, MI_VENC_GetChnParam27, 0x27, 7)
MI_VENC_PAIR(MI_VENC_SetChnParam28, 0x28, MI_VENC_GetChnParam29, 0x29, 2)
MI_VENC_PAIR(MI_VENC_SetChnParam2A, 0x2A, MI_VENC_GetChnParam2B, 0x2B, 8)
MI_VENC_PAIR(MI_VENC_SetChnParam2C, 0x2C, MI_VENC_GetChnParam2D, 0x2D, 4)
MI_VENC_PAIR(MI_VENC_SetChnParam30, 0x30, MI_VENC_GetChnParam31, 0x31, 3)
MI_VENC_PAIR(MI_VENC_SetChnParam32, 0x32, MI_VENC_GetChnParam33, 0x33, 7)
MI_VENC_PAIR(MI_VENC_SetChnParam36, 0x36, MI_VENC_GetChnParam37, 0x37, 14)
MI_VENC_PAIR(MI_VENC_SetChnParam38, 0x38, MI_VENC_GetChnParam39, 0x39, 3)
MI_VENC_PAIR(MI_VENC_SetChnParam3B, 0x3B, MI_VENC_GetChnParam3A, 0x3A, 5)
MI_VENC_PAIR(MI_VENC_SetChnParam3C, 0x3C, MI_VENC_GetChnParam3D, 0x3D, 4)
MI_VENC_PAIR(MI_VENC_SetChnParam3E, 0x3E, MI_VENC_GetChnParam3F, 0x3F, 4)
MI_VENC_PAIR(MI_VENC_SetChnParam40, 0x40, MI_VENC_GetChnParam41, 0x41, 1)
MI_VENC_PAIR(MI_VENC_SetChnParam51, 0x51, MI_VENC_GetChnParam52, 0x52, 3)
#undef MI_VENC_PAIR

extern "C" MI_S32 MI_VENC_SetChnParam20(MI_U32 chn, const MI_U32 *rec) {
    return set_words_zero_head(0x20, chn, rec, 3);
}
extern "C" MI_S32 MI_VENC_GetChnParam21(MI_U32 chn, MI_U32 *rec) { return get_words(0x21, chn, rec, 3); }
extern "C" MI_S32 MI_VENC_SetChnParam2E(MI_U32 chn, const MI_U32 *rec) {
    return set_words_zero_head(0x2E, chn, rec, 3);
}
extern "C" MI_S32 MI_VENC_GetChnParam2F(MI_U32 chn, MI_U32 *rec) { return get_words(0x2F, chn, rec, 3); }

extern "C" MI_S32 MI_VENC_SetJpegParam(MI_U32 chn, const MI_VENC_ParamJpeg *p) {
    // At 34 words this record fills the payload array completely: 4 + 136 = 140 bytes.
    return set_words(0x34, chn, p ? p->au32Word : nullptr, 34);
}
extern "C" MI_S32 MI_VENC_GetJpegParam(MI_U32 chn, MI_VENC_ParamJpeg *p) {
    return get_words(0x35, chn, p ? p->au32Word : nullptr, 34);
}

extern "C" MI_S32 MI_VENC_SetInputBindFlag(MI_U32 chn, const MI_U32 *rec) { return set_words(0x4A, chn, rec, 1); }
extern "C" MI_S32 MI_VENC_SetChnParam50(MI_U32 chn, const MI_U32 rec[10]) { return set_words(0x50, chn, rec, 10); }

// ---- Custom maps -----------------------------------------------------------------

namespace {

// The channel goes in; the size shared by both maps and their two physical addresses come back.
// Two 32-bit words in front put phys at offset 8 without padding.
struct MapPayload {
    MI_U32 chn;
    MI_U32 size;
    MI_U64 phys[2];
};
static_assert(sizeof(MapPayload) == 24, "custom maps");
// The zero word fills bytes 4 to 7, so that phys lies at offset 8 with no unset padding before it.
struct ApplyPayload {
    MI_U32 chn;
    MI_U32 zero;
    MI_U64 phys;
};
static_assert(sizeof(ApplyPayload) == 16, "apply custom map");

}  // namespace

// Hands out the map whose turn it is. The first call fetches and maps both buffers, later calls
// reuse the mappings. Handing out does not clear the flag, so repeated calls return the same map
// until one is applied. Traced: flags start as {1, 1} and give map 0; applying map 0 makes them
// {0, 1}, so the next call gives map 1; applying that makes them {1, 0}.
extern "C" MI_S32 MI_VENC_AllocCustomMap(MI_U32 chn, MI_PHY *phys, void **virt) {
    if (!chn_ok(chn)) return err(E_MI_ERR_INVALID_CHNID);
    ChnEntry &e = g_chn[chn];
    if (CamOsMutexLock(&e.map_lock) != CAM_OS_OK) return err(E_MI_ERR_NOT_PERM);
    MI_S32 r = 0;
    if (!phys || !virt) {
        MI_ERR_PRINT("venc", "input parameter NULL \n");
        r = err(E_MI_ERR_NULL_PTR);
    } else if (e.map_phys[0] == 0) {
        // A zero map_phys[0] marks a channel without maps, so this branch runs on first use and
        // again after a release.
        MapPayload p{};
        p.chn = chn;
        r = request(MI_IOC(MI_IOC_RW, 0x4B, sizeof p), &p);
        if (r == 0) {
            // Kept because the release call has to unmap with the same length.
            e.map_size = p.size;
            for (int m = 0; m < 2 && r == 0; ++m) {
                void *va = nullptr;
                r = MI_SYS_Mmap(p.phys[m], e.map_size, &va, 0);
                if (r != 0) {
                    MI_ERR_PRINT("venc", "Mmap addr error:%x\n", static_cast<unsigned>(r));
                    break;
                }
                // Stored after the mapping succeeded, so map_virt does not receive an address from
                // a failed MI_SYS_Mmap.
                e.map_phys[m] = p.phys[m];
                e.map_virt[m] = va;
                e.map_next[m] = 1;
                MI_INFO_PRINT("venc", "phyAddr %llu virAddr : %p bAvailable %d \n",
                              static_cast<unsigned long long>(p.phys[m]), va, 1);
            }
        }
    }
    if (r == 0 && phys && virt) {
        // Map 0 wins when both flags are set, which is the state right after mapping.
        if (e.map_next[0] == 1) {
            *phys = e.map_phys[0];
            *virt = e.map_virt[0];
        } else if (e.map_next[1] == 1) {
            *phys = e.map_phys[1];
            *virt = e.map_virt[1];
        } else {
            MI_ERR_PRINT("venc", "MI_ERR_VENC_BUF_FULL \n");
            r = err(E_MI_ERR_BUF_FULL);
        }
    }
    CamOsMutexUnlock(&e.map_lock);
    return r;
}

// Tells the driver which map to use, then passes the turn to the other one. The flags change just
// when the request returned 0, so after a refused request the same map is handed out again.
extern "C" MI_S32 MI_VENC_ApplyCustomMap(MI_U32 chn, MI_PHY phys) {
    if (!chn_ok(chn)) return err(E_MI_ERR_INVALID_CHNID);
    ApplyPayload p{chn, 0, phys};
    MI_S32 r = request(MI_IOC(MI_IOC_W, 0x4C, sizeof p), &p);
    ChnEntry &e = g_chn[chn];
    if (CamOsMutexLock(&e.map_lock) != CAM_OS_OK) return err(E_MI_ERR_NOT_PERM);
    if (r == 0) {
        // Empty slots hold address 0, hence the extra test: without it, a phys of 0 would match a
        // channel that has no maps.
        if (phys == e.map_phys[0] && phys != 0) {
            e.map_next[1] = 1;
            e.map_next[0] = 0;
        } else if (phys == e.map_phys[1] && phys != 0) {
            e.map_next[0] = 1;
            e.map_next[1] = 0;
        } else {
            // The address belongs to neither map, so the turn flags stay as they were.
            r = err(E_MI_ERR_BAD_ADDR);
        }
    }
    CamOsMutexUnlock(&e.map_lock);
    return r;
}

// Unmaps both buffers and clears their slots, after which the next alloc call asks the driver
// again. A channel without maps returns 0. If an unmap fails the loop stops with that slot intact,
// so a repeated call can try it again while slots already cleared are passed over.
extern "C" MI_S32 _MI_VENC_ReleaseCustomMaps(MI_U32 chn) {
    if (!chn_ok(chn)) return err(E_MI_ERR_INVALID_CHNID);
    ChnEntry &e = g_chn[chn];
    if (CamOsMutexLock(&e.map_lock) != CAM_OS_OK) return err(E_MI_ERR_NOT_PERM);
    MI_S32 r = 0;
    for (int m = 0; m < 2; ++m) {
        if (e.map_virt[m]) {
            r = MI_SYS_Munmap(e.map_virt[m], e.map_size);
            if (r != 0) break;
        }
        e.map_virt[m] = nullptr;
        e.map_phys[m] = 0;
        e.map_next[m] = 0;
    }
    CamOsMutexUnlock(&e.map_lock);
    return r;
}

// ---- Histogram information ---------------------------------------------------------

extern "C" MI_S32 MI_VENC_SetHistoStaticInfoCfg(MI_U32 chn, const MI_U8 cfg[4]) {
    if (!cfg) return err(E_MI_ERR_NULL_PTR);
    if (!chn_ok(chn)) return err(E_MI_ERR_INVALID_CHNID);
    MI_U8 p[8] = {};
    std::memcpy(p, &chn, 4);
    std::memcpy(p + 4, cfg, 4);
    MI_S32 r = request(MI_IOC(MI_IOC_W, 0x4D, sizeof p), p);
    // The last configuration byte serves as the switch tested by the histogram getter; storing 0
    // makes that getter answer E_MI_ERR_NOT_CONFIG. It is remembered once the driver has accepted
    // it.
    if (r == 0) g_chn[chn].histo_configured = cfg[3];
    return r;
}

// Gives out a pointer into the channel's own entry, not a copy. The caller must not free it, and
// the next successful call for this channel overwrites what it points to. The pointer is set even
// when the call then fails.
extern "C" MI_S32 MI_VENC_GetLastHistoStaticInfo(MI_U32 chn, void **info) {
    if (!info) return err(E_MI_ERR_NULL_PTR);
    if (!chn_ok(chn)) return err(E_MI_ERR_INVALID_CHNID);
    ChnEntry &e = g_chn[chn];
    *info = e.histo;
    if (!e.histo_configured) {
        MI_ERR_PRINT("venc", "MI_VENC_GetLastHistoStaticInfo not config \n");
        return err(E_MI_ERR_NOT_CONFIG);
    }
    // 4 bytes of channel followed by the 48 bytes that fill ChnEntry::histo.
    MI_U8 p[52] = {};
    std::memcpy(p, &chn, 4);
    MI_S32 r = request(MI_IOC(MI_IOC_RW, 0x4E, sizeof p), p);
    if (r == 0) {
        // The lock covers just the copy and is not held while the driver works. After a failed
        // request the previous histogram stays in place.
        CamOsMutexLock(&e.histo_lock);
        std::memcpy(e.histo, p + 4, sizeof e.histo);
        CamOsMutexUnlock(&e.histo_lock);
    }
    return r;
}
