/*
 * The ISP API by id and in bulk: the by-id entries that pick a typed call
 * from an API id and a size, the IQ API bin loader (a packed list of API
 * data blocks applied through the typed set calls) and the calibration bin
 * loader (one block of AWB, OBC, SDC, ALSC or LSC calibration data sent to
 * the device as it is).
 */
#ifndef ISP_API_IQ_H
#define ISP_API_IQ_H

#include <stdint.h>

#include "isp_api.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The by-id entries' answer for an id they do not serve or a size that is
 * not the id's. */
#define ISP_API_ALL_FAIL 0xFFFFFFFFu

/* By id: the typed call's result, or ISP_API_ALL_FAIL. MI_ISP_SET_ALL hands
 * ids 0x1000-0x1FFF and 0x2400-0x2DFF to MI_ISP_ALGO_SET_ALL and serves
 * the framework's settable ids; the size must be the id's. The calibration
 * ids (0x240F AWB, 0x2410 OBC, 0x2414 SDC, 0x2415 ALSC, 0x2417 LSC) load
 * the block as a calibration bin. */
uint32_t MI_ISP_SET_ALL(uint32_t u32Channel, uint32_t u32ApiId, uint32_t u32DataSize, void *pData);
uint32_t MI_ISP_ALGO_SET_ALL(uint32_t u32Channel, uint32_t u32ApiId, uint32_t u32DataSize, void *pData);
/* By id, get: *pu32DataSize brings the capacity of pData and takes back the
 * id's data size; a capacity below it is refused (ISP_API_ALL_FAIL, with the
 * needed size written back) and nothing is read. */
uint32_t MI_ISP_GET_ALL(uint32_t u32Channel, uint32_t u32ApiId, uint32_t *pu32DataSize, void *pData);
uint32_t MI_ISP_ALGO_GET_ALL(uint32_t u32Channel, uint32_t u32ApiId, uint32_t *pu32DataSize, void *pData);

/* The current AWB statistics without their 8-byte head (34,560 bytes). */
#define ISP_AWB_STATS_BODY_SIZE 34560u
int32_t MI_ISP_AWB_GetApi2C05(uint32_t u32Channel, void *pData);

/* ---- IQ API bin --------------------------------------------------------- */

/* Loader results besides 0 and a typed set call's own failure. */
#define ISP_BIN_ERR_FAIL (-1)   /* checksum, ISP version, key, or no file */
#define ISP_BIN_ERR_SHORT (-2)  /* head, data or a record runs past the bytes given */
#define ISP_BIN_ERR_RECORD (-3) /* a record's parts do not fit it or its API */
#define ISP_BIN_ERR_DEVICE (-4) /* the ISP's version could not be read */

#define ISP_BIN_HEAD_SIZE 32u
#define ISP_BIN_RECORD_HEAD_SIZE 12u
#define ISP_BIN_MAX_PARTS 6u
#define ISP_BIN_GROUP_API 5u

/* Reads the whole file and applies it with MI_ISP_API_ParseBinData. */
int32_t MI_ISP_API_CmdLoadBinFile(uint32_t u32Channel, const char *pPath, uint32_t u32UserKey);
/* Checks the whole bin (head, sum, the ISP's major version, the key, every
 * record) before it changes anything; then resets the IQ blocks and applies
 * every record. 0, an ISP_BIN_ERR_*, or the first failing record's result
 * (the records after it are still applied). A user key of 0 takes any. */
int32_t MI_ISP_API_ParseBinData(uint32_t u32Channel, const uint8_t *pData, uint32_t u32Length, uint32_t u32UserKey);
/* Applies one record's data (API id, part count, offsets, parts; u32Length
 * bytes) by the apply table: the setter's result, 0 when no row matches, or
 * ISP_BIN_ERR_RECORD when the parts do not fit. */
int32_t MI_ISP_API_ApplyBinRecord(uint32_t u32Channel, uint32_t u32Group, const uint8_t *pRecord, uint32_t u32Length);
/* Sets the IQ block of a group index (1-38, see the reset table) to zeros:
 * the typed set's result, or -1 for an index without a block. */
int32_t MI_ISP_API_Reset(uint32_t u32Channel, uint32_t u32Index);
/* Resets every group index 0-48 that has a block: 0 or the first failure. */
int32_t MI_ISP_API_ResetAll(uint32_t u32Channel);

/* ---- Calibration bin ---------------------------------------------------- */

#define ISP_CALI_HEAD_SIZE 20u
enum { ISP_CALI_AWB = 0, ISP_CALI_OBC = 1, ISP_CALI_SDC = 2, ISP_CALI_ALSC = 3, ISP_CALI_LSC = 4 };

/* Reads the whole file and hands it to MI_ISP_ALGO_API_CmdLoadCaliData. */
int32_t MI_ISP_API_CmdLoadCaliData(uint32_t u32Channel, uint32_t u32Item, const char *pPath);
/* Checks a calibration bin (head, data size within the file, sum when
 * flagged) and sends it whole, head included, to the device under the
 * item's API id. 0, -1 (sum, item), ISP_BIN_ERR_SHORT, or the device's
 * result. */
int32_t MI_ISP_ALGO_API_CmdLoadCaliData(uint32_t u32Channel, const uint8_t *pData, uint32_t u32Length,
                                        uint32_t u32Item);

/* Sum of the bytes modulo 2^32. */
uint32_t MI_ISP_ByteSum(const uint8_t *pData, uint32_t u32Count);

#ifdef __cplusplus
}
#endif

#endif
