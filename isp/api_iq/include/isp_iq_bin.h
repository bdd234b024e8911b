/*
 * The IQ API bin and calibration bin formats as records, apart from any
 * device: bounded readers of the head and the records, and the checks the
 * loaders make before they change anything. All fields little-endian.
 *
 * IQ API bin: a 32-byte head {-, version (major << 16 | minor), data size,
 * byte sum of the data, magic key, -, checksum version (low byte; 0 = no
 * sum), -}, then data-size bytes of records {key, group, size, size bytes:
 * u16 API id, u16 part count, u32 offset per part, the parts}. Part i
 * starts at 4 + 4 x count + offset i into the record data and runs at most
 * to the record's end.
 *
 * Calibration bin: a 20-byte head {version word (low byte the format
 * version, byte 1 non-zero when summed), data size (the whole file, head
 * included; format 4 and above), byte sum of the bytes after the head, two
 * reserved words}, then the calibration data.
 */
#ifndef ISP_IQ_BIN_H
#define ISP_IQ_BIN_H

#include <stdint.h>

#include "isp_api_iq.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct IspBinHead {
    uint32_t u32Version;
    uint32_t u32DataSize;
    uint32_t u32Checksum;
    uint32_t u32MagicKey;
    uint32_t u32ChecksumVersion; /* low byte of the word */
} IspBinHead;

typedef struct IspBinRecord {
    uint32_t u32Key;
    uint32_t u32Group;
    uint32_t u32Size;      /* bytes of record data */
    const uint8_t *pData;  /* the record data */
    uint16_t u16ApiId;
    uint16_t u16Parts;
    const uint8_t *apPart[ISP_BIN_MAX_PARTS];
    uint32_t au32PartLen[ISP_BIN_MAX_PARTS]; /* bytes from the part's start to the record's end */
} IspBinRecord;

/* The head of a bin of u32Length bytes: 0, or ISP_BIN_ERR_SHORT when the
 * bytes are fewer than the head or than the data size after it. */
int32_t IspBin_ReadHead(const uint8_t *pData, uint32_t u32Length, IspBinHead *pHead);

/* The record at *pu32Offset of the u32Size bytes of records (key, group,
 * size and data only; parts not read): 1 read (offset moved past it), 0 at
 * the end, ISP_BIN_ERR_SHORT when a record head or its data runs past. */
int32_t IspBin_NextRecord(const uint8_t *pRecords, uint32_t u32Size, uint32_t *pu32Offset, IspBinRecord *pRec);

/* Reads API id, part count and the parts of a record's u32Size bytes of
 * data: 0, or ISP_BIN_ERR_RECORD (fewer than 4 bytes, more than 6 parts,
 * offsets outside the record). */
int32_t IspBin_ReadParts(const uint8_t *pData, uint32_t u32Size, IspBinRecord *pRec);

/* The data size the apply table's row for (group, API id) copies from part
 * 0, or 0 when no row matches (the record is skipped). */
uint32_t IspBin_ApplySize(uint32_t u32Group, uint32_t u32ApiId);

/* Walks every record of a bin whose head was read: records of another key
 * are named and skipped; each of the magic key must have its parts inside
 * it and, when a row applies it, a part 0 of at least the API's size. 0,
 * ISP_BIN_ERR_SHORT or ISP_BIN_ERR_RECORD, with a message. *pu32Applied
 * (may be NULL) takes the number of records of the magic key. */
int32_t IspBin_CheckRecords(const uint8_t *pData, const IspBinHead *pHead, uint32_t *pu32Applied);

/* ---- Calibration -------------------------------------------------------- */

typedef struct IspCaliHead {
    uint32_t u32Version;   /* the whole word */
    uint32_t u32DataSize;  /* format 4 and above */
    uint32_t u32Checksum;
    uint32_t au32Reserved[4]; /* words 1-4 (format 3 and below), 3-4 */
} IspCaliHead;

/* The head of a calibration bin: 0, or ISP_BIN_ERR_SHORT when the bytes
 * are fewer than 20 or (format 4 and above) its data size is below 20 or
 * above the bytes given. *pu32Summed takes the number of bytes after the
 * head that the sum covers: data size - 20 (format 4 and above), else
 * length - 20. */
int32_t IspCali_ReadHead(const uint8_t *pData, uint32_t u32Length, IspCaliHead *pHead, uint32_t *pu32Summed);
/* The item's API id and name (" AWB", " OBC", " SDC", "ALSC", " LSC"), or 0
 * and "UNKNOWN" above item 4. */
uint32_t IspCali_ItemApiId(uint32_t u32Item);
const char *IspCali_ItemName(uint32_t u32Item);

#ifdef __cplusplus
}
#endif

#endif
