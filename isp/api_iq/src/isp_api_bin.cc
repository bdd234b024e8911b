// The IQ API bin loader: the whole bin is checked (head, sum, the ISP's
// version, the key, every record's bounds) before the IQ blocks are reset
// and the records applied, so a corrupt or foreign file leaves the tuning
// as it was.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "board/board.h"
#include "isp_api_iq_internal.h"
#include "isp_iq_bin.h"

using namespace isp_api_iq;

namespace {

// Loads two kinds of tuning data into a channel, from a path or from memory. The path entries read
// the whole file into a vector, pass it to the matching memory entry and print its result. An IQ
// API bin goes through the head, version, key and record checks, then the reset, and its records
// then reach the typed setters through the apply table. Calibration data has its head and sum
// checked and goes to the device as one block under its item's API id. The later steps rely on
// bounds proved by the earlier ones, so the order matters.
const char *const kSrcApi = "isp_api";

// Anything larger is not a bin or calibration file of this ISP.
constexpr uint64_t kFileMax = 16u << 20;

// The whole file; false when it cannot be opened or read.
bool read_file(const char *path, std::vector<uint8_t> &out) {
    FILE *f = board_fopen(path, "rb");
    if (!f) return false;
    struct stat st;
    // The sign test comes before the cast, since a negative size would turn into a huge unsigned
    // one. Directories, pipes and devices are refused, as their size does not tell how much can be
    // read.
    bool ok = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
              static_cast<uint64_t>(st.st_size) <= kFileMax;
    if (ok) {
        out.resize(static_cast<size_t>(st.st_size));
        // An empty file counts as read; the head check of the caller's parser then refuses it as
        // too short. A file that shrank after fstat gives a short count and fails here.
        ok = out.empty() || fread(out.data(), 1, out.size(), f) == out.size();
    }
    fclose(f);
    return ok;
}

// Sum, the ISP's version and the key: 0, or the first refusal.
int32_t check_head(uint32_t chn, const uint8_t *p, const IspBinHead &h, uint32_t user_key) {
    if (h.u32ChecksumVersion != 0) {
        // The caller must have passed IspBin_ReadHead first: it bounds the data size by the
        // buffer, so the sum stays inside it.
        const uint32_t sum = MI_ISP_ByteSum(p + ISP_BIN_HEAD_SIZE, h.u32DataSize);
        if (sum != h.u32Checksum) {
            printf("Checksum Version : 0x%2X\n", h.u32ChecksumVersion);
            printf("Failed to Compare Checksum : 0x%8X\n", sum);
            return ISP_BIN_ERR_FAIL;
        }
    }
    uint32_t ver[3] = {};
    // The device is asked only after the sum matched. A failed query has its own code, so a caller
    // can tell it from a refused bin.
    const int32_t got = MI_ISP_IQ_GetApi1001(chn, ver);
    if (got != 0) {
        printf("[%s][%s] ISP version not readable (0x%x)\n", kSrcApi, "MI_ISP_API_ParseBinData",
               static_cast<uint32_t>(got));
        return ISP_BIN_ERR_DEVICE;
    }
    // Version 0x00020003 gives major 2 and minor 3. A different major refuses the bin, a different
    // minor only warns. The key is still compared after a major mismatch, so one run reports both.
    const uint32_t major = h.u32Version >> 16, minor = h.u32Version & 0xFFFF;
    int32_t r = 0;
    printf("[MAJOR]: ispversion(%d) in sdk, ispversion(%d) in binfile.\n", ver[1], major);
    printf("[MINOR]: ispversion(%d) in sdk, ispversion(%d) in binfile.\n", ver[2], minor);
    if (ver[1] != major) {
        printf("ooooops,SDK & iqbinfile major version is not match.\n");
        r = ISP_BIN_ERR_FAIL;
    } else if (ver[2] != minor) {
        printf("warning warning!!!SDK & iqbinfile minor version is not match.\n");
    }
    // A user key of 0 accepts a bin of any key.
    if (user_key != 0 && user_key != h.u32MagicKey) {
        printf("Key check failed!\n");
        printf("Magic_key = 0x%x, User_key = 0x%x\n", h.u32MagicKey, user_key);
        r = ISP_BIN_ERR_FAIL;
    }
    return r;
}

// Applies one record's part 0 with its API's typed set.
int32_t apply_part(uint32_t chn, uint32_t id, const IspBinRecord &r) {
    // An id without a typed set counts as done, matching check_record, which lets such records
    // through.
    const ApiRow *api = api_row(id);
    if (!api || !api->set) return 0;
    // Part 0 may be longer than the API's block; only its first size bytes are used. With a size
    // of 64, a part of 80 bytes passes and its last 16 are ignored, while one of 60 is refused.
    if (r.u16Parts == 0 || r.au32PartLen[0] < api->size) return ISP_BIN_ERR_RECORD;
    // The typed call owns a block of exactly its size.
    std::vector<uint8_t> block(api->size, 0);
    std::memcpy(block.data(), r.apPart[0], api->size);
    return api->set(chn, block.data());
}

}  // namespace

// Takes the record data only, without key, group and size words; the caller matches the key. The
// parts are read here because IspBin_NextRecord leaves them unread.
extern "C" int32_t MI_ISP_API_ApplyBinRecord(uint32_t chn, uint32_t group, const uint8_t *rec, uint32_t len) {
    IspBinRecord r;
    std::memset(&r, 0, sizeof r);
    if (IspBin_ReadParts(rec, len, &r) != 0) return ISP_BIN_ERR_RECORD;
    // A record without a row in the apply table is skipped and returns 0, so it does not fail the
    // bin.
    if (!apply_row(group, r.u16ApiId)) return 0;
    const int32_t res = apply_part(chn, r.u16ApiId, r);
    if (res != 0) printf("\nFailed !! API ID = %d ret = %d\n", r.u16ApiId, res);
    return res;
}

// Zeroes a block by sending zeros of its full size through its own typed set. The index is a
// position in the reset table, not an API id: index 1 stands for 0x101A.
extern "C" int32_t MI_ISP_API_Reset(uint32_t chn, uint32_t index) {
    const uint32_t id = reset_api_id(index);
    const ApiRow *api = id ? api_row(id) : nullptr;
    if (!api || !api->set) {
        printf("[%s] [Error] API ID = %3d is not support!\n", "MI_ISP_API_Reset", index);
        return -1;
    }
    std::vector<uint8_t> zeros(api->size, 0);
    return api->set(chn, zeros.data());
}

// Walks the reset table and carries on after a failure, returning the first one. Ids outside that
// table, such as 0x1403, are not touched here.
extern "C" int32_t MI_ISP_API_ResetAll(uint32_t chn) {
    int32_t first = 0;
    // Indexes without a block are not groups: nothing to reset there.
    for (uint32_t i = 0; i < kResetIndexes; ++i) {
        if (reset_api_id(i) == 0) continue;
        const int32_t r = MI_ISP_API_Reset(chn, i);
        if (r != 0 && first == 0) first = r;
    }
    return first;
}

extern "C" int32_t MI_ISP_API_ParseBinData(uint32_t chn, const uint8_t *p, uint32_t len, uint32_t user_key) {
    IspBinHead h;
    if (IspBin_ReadHead(p, len, &h) != 0) {
        // The head is filled in only once the bytes cover it, so this test must mirror the
        // reader's first one before u32DataSize may be printed.
        if (!p || len < ISP_BIN_HEAD_SIZE)
            printf("[%s][%s] %u bytes: shorter than the %u-byte head\n", kSrcApi, "MI_ISP_API_ParseBinData", len,
                   ISP_BIN_HEAD_SIZE);
        else
            printf("[%s][%s] data size %u is above the %u bytes after the head\n", kSrcApi,
                   "MI_ISP_API_ParseBinData", h.u32DataSize, len - ISP_BIN_HEAD_SIZE);
        return ISP_BIN_ERR_SHORT;
    }
    int32_t r = check_head(chn, p, h, user_key);
    if (r != 0) return r;
    // Last step that can refuse the bin without side effects; from the reset on, a failure leaves
    // the channel partly changed.
    r = IspBin_CheckRecords(p, &h, nullptr);
    if (r != 0) return r;

    // The bin holds the whole tuning: blocks it does not name start from zero.
    int32_t first = MI_ISP_API_ResetAll(chn);
    const uint8_t *recs = p + ISP_BIN_HEAD_SIZE;
    uint32_t off = 0;
    IspBinRecord rec;
    // The check above walked the same bytes with the same reader, so this loop ends at the end of
    // the data, not at a broken record. Records go out in file order, so when an id occurs twice
    // the later one is set last.
    while (IspBin_NextRecord(recs, h.u32DataSize, &off, &rec) == 1) {
        if (rec.u32Key != h.u32MagicKey) continue;
        // Every record is applied; the first failure is the bin's result.
        const int32_t res = MI_ISP_API_ApplyBinRecord(chn, rec.u32Group, rec.pData, rec.u32Size);
        // A failed reset already sits in first and is not replaced by a record's failure.
        if (res != 0 && first == 0) first = res;
    }
    return first;
}

extern "C" int32_t MI_ISP_API_CmdLoadBinFile(uint32_t chn, const char *path, uint32_t user_key) {
    std::vector<uint8_t> bytes;
    if (!path || !read_file(path, bytes)) {
        printf("[%s][%s] File path does not exist. %s not found!\n", kSrcApi, "MI_ISP_API_CmdLoadBinFile",
               path ? path : "(null)");
        return ISP_BIN_ERR_FAIL;
    }
    const int32_t r =
        MI_ISP_API_ParseBinData(chn, bytes.data(), static_cast<uint32_t>(bytes.size()), user_key);
    if (r == 0)
        printf("******************** Load api bin Success - %s ********************\n", path);
    else
        printf("******************** Load api bin Fail - ERROR CODE (0x%x) ********************\n",
               static_cast<uint32_t>(r));
    return r;
}

// Only the head and the sum are checked here; the calibration data itself is not interpreted. The
// sum is tested before the item, so bad data with an unknown item reports the checksum.
extern "C" int32_t MI_ISP_ALGO_API_CmdLoadCaliData(uint32_t chn, const uint8_t *p, uint32_t len, uint32_t item) {
    static const char kFn[] = "MI_ISP_ALGO_API_CmdLoadCaliData";
    IspCaliHead h;
    uint32_t summed = 0;
    if (IspCali_ReadHead(p, len, &h, &summed) != 0) {
        if (!p || len < ISP_CALI_HEAD_SIZE)
            printf("[%s] Calibration data - %u bytes: shorter than the %u-byte head\n", kFn, len, ISP_CALI_HEAD_SIZE);
        else
            printf("[%s] Calibration data - Data size = 0x%08X is not within 20 .. %u bytes\n", kFn, h.u32DataSize,
                   len);
        return ISP_BIN_ERR_SHORT;
    }
    const uint32_t sum = MI_ISP_ByteSum(p + ISP_CALI_HEAD_SIZE, summed);
    // Formats up to 3 have no data size, and the four words after the version are printed as
    // reserved.
    if ((h.u32Version & 0xFF) <= 3) {
        printf("[%s] Calibration data - Version = 0x%08X, Data size = NA, Checksum = NA\n", kFn, h.u32Version);
        printf("[%s] Calibration data - Reserved[0] = 0x%08X, Reserved[1] = 0x%08X, Reserved[2] = 0x%08X, "
               "Reserved[3] = 0x%08X\n",
               kFn, h.au32Reserved[0], h.au32Reserved[1], h.au32Reserved[2], h.au32Reserved[3]);
    } else {
        printf("[%s] Calibration data - Version = 0x%08X, Data size = 0x%08X, Checksum = 0x%08X(0x%08X)\n", kFn,
               h.u32Version, h.u32DataSize, h.u32Checksum, sum);
        printf("[%s] Calibration data - Reserved[0] = 0x%08X, Reserved[1] = 0x%08X\n", kFn, h.au32Reserved[0],
               h.au32Reserved[1]);
    }
    // Byte 1 of the version decides whether the sum counts. 0x0104 is format 4 with the sum
    // compared; 0x0004 is the same format without the comparison.
    if (((h.u32Version >> 8) & 0xFF) != 0 && sum != h.u32Checksum) {
        printf("[%s] Input calibration data - Checksum error!\n", kFn);
        return ISP_BIN_ERR_FAIL;
    }
    printf("[%s] Input calibration success - Checksum correct! Cali Item = %s\n", kFn, IspCali_ItemName(item));
    const uint32_t id = IspCali_ItemApiId(item);
    if (id == 0) {
        printf("[%s:%d] eCaliItem is not support!\n", kFn, 2642);
        return ISP_BIN_ERR_FAIL;
    }
    // Calibration goes to the device as it is; no channel hook sees it.
    IspApiHeader hd;
    hd.u32HeadSize = sizeof(IspApiHeader);
    // The full length goes out, head included, even when the data size in the head is smaller.
    hd.u32DataLen = len;
    hd.u32CtrlID = id;
    hd.u32Channel = chn;
    hd.s32Ret = 0;
    // The device call gets its own copy, so the caller's bytes stay unchanged whatever the call
    // writes.
    std::vector<uint8_t> copy(p, p + len);
    return MI_VPE_SetIspApiParam(&hd, copy.data());
}

// The item comes before the path here, but last in the memory entry it calls.
extern "C" int32_t MI_ISP_API_CmdLoadCaliData(uint32_t chn, uint32_t item, const char *path) {
    std::vector<uint8_t> bytes;
    if (!path || !read_file(path, bytes)) {
        printf("[%s][%s] File path does not exist. %s not found!\n", kSrcApi, "MI_ISP_API_CmdLoadCaliData",
               path ? path : "(null)");
        return ISP_BIN_ERR_FAIL;
    }
    const int32_t r =
        MI_ISP_ALGO_API_CmdLoadCaliData(chn, bytes.data(), static_cast<uint32_t>(bytes.size()), item);
    if (r == 0)
        printf("******************** Load calibration bin Success - %s  ********************\n", path);
    else
        printf("******************** Load calibration bin Fail - ERROR CODE (0x%x) ********************\n",
               static_cast<uint32_t>(r));
    return r;
}
