// The IQ API bin and calibration bin formats: bounded readers and the
// checks made before anything is applied. No device, no files.
#include "isp_iq_bin.h"

#include <cstdio>
#include <cstring>

#include "isp_api_iq_internal.h"
#include <kova/byte_order.h>

using kova::load_le16;
using kova::load_le32;

namespace {

// Reads the heads and records of both bin formats from memory and proves their bounds before
// anything is applied. IspBin_ReadHead limits the data size to the buffer, IspBin_NextRecord steps
// through the records within it, and IspBin_ReadParts splits one record into parts;
// IspBin_CheckRecords joins them in a dry run. The calibration side has one head reader and the
// item tables. Records and parts point into the caller's buffer, which must outlive them.
const char *const kSrc = "isp_api_iq";

}  // namespace

// Wraps modulo 2^32. Null sums to 0.
extern "C" uint32_t MI_ISP_ByteSum(const uint8_t *p, uint32_t n) {
    uint32_t s = 0;
    if (!p) return 0;
    for (uint32_t i = 0; i < n; ++i) s += p[i];
    return s;
}

extern "C" int32_t IspBin_ReadHead(const uint8_t *p, uint32_t len, IspBinHead *h) {
    if (!p || !h || len < ISP_BIN_HEAD_SIZE) return ISP_BIN_ERR_SHORT;
    h->u32Version = load_le32(p + 4);
    h->u32DataSize = load_le32(p + 8);
    h->u32Checksum = load_le32(p + 12);
    h->u32MagicKey = load_le32(p + 16);
    h->u32ChecksumVersion = p[24];
    // The fields are filled before this test, so a caller can still print the data size that was
    // refused. The subtraction cannot wrap, as the length was checked above.
    if (h->u32DataSize > len - ISP_BIN_HEAD_SIZE) return ISP_BIN_ERR_SHORT;
    return 0;
}

extern "C" int32_t IspBin_NextRecord(const uint8_t *recs, uint32_t size, uint32_t *off, IspBinRecord *r) {
    // On an error the offset stays where it was. For 40 bytes holding records of 16 and 0 data
    // bytes, it moves from 0 to 28 and then to 40, where the next call returns 0.
    if (!recs || !off || !r || *off > size) return ISP_BIN_ERR_SHORT;
    const uint32_t left = size - *off;
    if (left == 0) return 0;
    if (left < ISP_BIN_RECORD_HEAD_SIZE) return ISP_BIN_ERR_SHORT;
    const uint8_t *p = recs + *off;
    std::memset(r, 0, sizeof *r);
    r->u32Key = load_le32(p);
    r->u32Group = load_le32(p + 4);
    r->u32Size = load_le32(p + 8);
    // Compared by subtraction: adding the head size to a u32Size near 2^32 would wrap and pass.
    if (r->u32Size > left - ISP_BIN_RECORD_HEAD_SIZE) return ISP_BIN_ERR_SHORT;
    r->pData = p + ISP_BIN_RECORD_HEAD_SIZE;
    *off += ISP_BIN_RECORD_HEAD_SIZE + r->u32Size;
    return 1;
}

extern "C" int32_t IspBin_ReadParts(const uint8_t *d, uint32_t size, IspBinRecord *r) {
    if (!d || !r || size < 4) return ISP_BIN_ERR_RECORD;
    r->u16ApiId = load_le16(d);
    r->u16Parts = load_le16(d + 2);
    if (r->u16Parts > ISP_BIN_MAX_PARTS) return ISP_BIN_ERR_RECORD;
    // With 2 parts the base is 12. In a record of 100 bytes, an offset of 40 puts the part at byte
    // 52 with a length of 48. The base is tested against the size before the offsets are read,
    // which also keeps size - base from wrapping.
    const uint32_t base = 4 + 4u * r->u16Parts;
    if (base > size) return ISP_BIN_ERR_RECORD;
    for (uint32_t i = 0; i < r->u16Parts; ++i) {
        const uint32_t off = load_le32(d + 4 + 4 * i);
        // An offset equal to the rest is accepted and gives a part of length 0.
        if (off > size - base) return ISP_BIN_ERR_RECORD;
        r->apPart[i] = d + base + off;
        r->au32PartLen[i] = size - base - off;
    }
    return 0;
}

extern "C" uint32_t IspBin_ApplySize(uint32_t group, uint32_t id) {
    const isp_api_iq::ApplyRow *row = isp_api_iq::apply_row(group, id);
    // 0 also results when a row exists but its id has no typed call.
    return row ? isp_api_iq::api_size(id) : 0;
}

namespace {

// One record of the magic key: parts inside it, part 0 large enough for
// the API its row applies.
int32_t check_record(const IspBinRecord &rec, uint32_t index) {
    IspBinRecord r = rec;
    if (IspBin_ReadParts(r.pData, r.u32Size, &r) != 0) {
        printf("[%s][%s] record %u: parts do not fit its %u bytes\n", kSrc, "MI_ISP_API_ParseBinData", index,
               r.u32Size);
        return ISP_BIN_ERR_RECORD;
    }
    const uint32_t need = IspBin_ApplySize(r.u32Group, r.u16ApiId);
    // Records that no row applies need only well-formed parts.
    if (need == 0) return 0;
    if (r.u16Parts == 0 || r.au32PartLen[0] < need) {
        printf("[%s][%s] record %u: API ID = %d needs %u bytes, part 0 has %u\n", kSrc, "MI_ISP_API_ParseBinData",
               index, r.u16ApiId, need, r.u16Parts ? r.au32PartLen[0] : 0u);
        return ISP_BIN_ERR_RECORD;
    }
    return 0;
}

}  // namespace

// The head must come from IspBin_ReadHead on the same bytes, since its data size is trusted as the
// bound here. On failure *applied stays 0.
extern "C" int32_t IspBin_CheckRecords(const uint8_t *p, const IspBinHead *h, uint32_t *applied) {
    if (applied) *applied = 0;
    if (!p || !h) return ISP_BIN_ERR_SHORT;
    const uint8_t *recs = p + ISP_BIN_HEAD_SIZE;
    uint32_t off = 0, index = 0, n = 0;
    IspBinRecord r;
    for (;; ++index) {
        const uint32_t at = off;
        const int32_t got = IspBin_NextRecord(recs, h->u32DataSize, &off, &r);
        if (got == 0) break;
        if (got < 0) {
            printf("[%s][%s] record %u at data offset %u runs past the %u bytes of data\n", kSrc,
                   "MI_ISP_API_ParseBinData", index, at, h->u32DataSize);
            return got;
        }
        if (r.u32Key != h->u32MagicKey) {
            // Another tuning's record: named, and stepped over by its size.
            printf("Failed to Compare magic key : 0x%x\n", r.u32Key);
            continue;
        }
        const int32_t bad = check_record(r, index);
        if (bad != 0) return bad;
        // Counts records of the magic key, including those no row applies.
        ++n;
    }
    if (applied) *applied = n;
    return 0;
}

extern "C" int32_t IspCali_ReadHead(const uint8_t *p, uint32_t len, IspCaliHead *h, uint32_t *summed) {
    if (!p || !h || len < ISP_CALI_HEAD_SIZE) return ISP_BIN_ERR_SHORT;
    std::memset(h, 0, sizeof *h);
    h->u32Version = load_le32(p);
    // Read for every format; up to format 3 the same word also appears as au32Reserved[1].
    h->u32Checksum = load_le32(p + 8);
    const bool sized = (h->u32Version & 0xFF) > 3;
    if (sized) {
        h->u32DataSize = load_le32(p + 4);
        h->au32Reserved[0] = load_le32(p + 12);
        h->au32Reserved[1] = load_le32(p + 16);
        // The lower bound keeps the subtraction below from wrapping.
        if (h->u32DataSize < ISP_CALI_HEAD_SIZE || h->u32DataSize > len) return ISP_BIN_ERR_SHORT;
    } else {
        for (int i = 0; i < 4; ++i) h->au32Reserved[i] = load_le32(p + 4 + 4 * i);
    }
    // A format without a data size is summed over everything after the head.
    if (summed) *summed = (sized ? h->u32DataSize : len) - ISP_CALI_HEAD_SIZE;
    return 0;
}

// The order must match kNames in IspCali_ItemName, as both are indexed by the item.
extern "C" uint32_t IspCali_ItemApiId(uint32_t item) {
    static const uint32_t kIds[] = {0x240F, 0x2410, 0x2414, 0x2415, 0x2417};
    return item < 5 ? kIds[item] : 0;
}

extern "C" const char *IspCali_ItemName(uint32_t item) {
    static const char *const kNames[] = {" AWB", " OBC", " SDC", "ALSC", " LSC"};
    return item < 5 ? kNames[item] : "UNKNOWN";
}
