/*
 * The ISP API call path: every ISP API request is a 20-byte header plus a
 * data block, offered first to the channel's hook and, when the hook does
 * not take it, carried to the image signal processor by the video-processing
 * device. Also the typed calls, one per API id and direction, each with its
 * fixed data size.
 */
#ifndef ISP_API_H
#define ISP_API_H

#include <stdint.h>

#include "mi_vpe.h" /* IspApiHeader, MI_VPE_Set/GetIspApiParam */

#ifdef __cplusplus
extern "C" {
#endif

/* A hook's answer for "not handled here: on to the device". */
#define ISP_API_NOT_HANDLED 0xA0078008u
/* Channels that can carry hooks. */
#define ISP_API_HOOK_CHANNELS 8

/* (header, data, channel) -> the request's result, or ISP_API_NOT_HANDLED. */
typedef uint32_t (*IspApiHook)(IspApiHeader *pstHeader, void *pData, uint32_t u32Channel);

/* What a hook hands an algorithm's ctrl: direction (0 set, 1 get), a copy of
 * the caller's header with its result zeroed (the ctrl writes its outcome
 * there), and the data block. */
typedef struct Cus3ACtrlParam {
    uint32_t u32Dir;
    IspApiHeader stHeader;
    void *pData;
} Cus3ACtrlParam;

#define CUS3A_CTRL_SET 0u
#define CUS3A_CTRL_GET 1u

/* Stores both hooks of a channel (NULL clears). 0, or -1 for a channel
 * without a hook slot (8 and above). */
int32_t MI_ISP_RegisterApiHooks(uint32_t u32Channel, IspApiHook fpSet, IspApiHook fpGet);

/* The one entry of every ISP API call. The caller's header is not changed.
 * A channel without a hook slot goes straight to the device. */
int32_t MI_ISP_DispatchApiSet(IspApiHeader *pstHeader, void *pData);
int32_t MI_ISP_DispatchApiGet(IspApiHeader *pstHeader, void *pData);

/* Request sizes of the 3A framework's ids. */
#define ISP_CUS3A_SENSOR_INFO_SIZE 108u
#define ISP_CUS3A_AE_STATS_SIZE 46088u
#define ISP_CUS3A_HISTOGRAM_SIZE 256u
#define ISP_CUS3A_AE_EXTRA_SIZE 512u
#define ISP_CUS3A_AE_FRAME_INFO_SIZE 65u
#define ISP_CUS3A_AE_RESULT_SIZE 56u
#define ISP_CUS3A_AWB_STATS_SIZE 34568u
#define ISP_CUS3A_AWB_INFO_SIZE 41u
#define ISP_CUS3A_AWB_RESULT_SIZE 24u
#define ISP_CUS3A_AF_STATS_SIZE 6912u
#define ISP_CUS3A_ENABLE_SIZE 3u
#define ISP_IQ_ROOT_SIZE 64u

#define ISP_API_ID_IQ_ROOT 0x66u
#define ISP_API_ID_AE_STATS 0x2E01u
#define ISP_API_ID_HISTOGRAM0 0x2E02u
#define ISP_API_ID_HISTOGRAM1 0x2E03u
#define ISP_API_ID_SENSOR_INFO 0x2E04u
#define ISP_API_ID_AE_FRAME_INFO 0x2E05u
#define ISP_API_ID_AE_RESULT 0x2E06u
#define ISP_API_ID_AWB_STATS 0x2E07u
#define ISP_API_ID_ENABLE 0x2E08u
#define ISP_API_ID_AWB_INFO 0x2E09u
#define ISP_API_ID_AWB_RESULT 0x2E0Au
#define ISP_API_ID_AF_STATS 0x2E0Du
#define ISP_API_ID_AWB_STATS2 0x2E19u
#define ISP_API_ID_AE_EXTRA 0x2E1Eu

/* The typed calls, (channel, data) -> the ISP API result (0 on success):
 * each sends its id and data size (isp_api_table.def) with the caller's
 * block. MI_ISP_CUS3A_Enable sends the channel's AE, AWB and AF enabled
 * bytes (3 bytes) and prints them. */
#define ISP_API_SG(id, size, set, get)                 \
    int32_t set(uint32_t u32Channel, void *pData); \
    int32_t get(uint32_t u32Channel, void *pData);
#define ISP_API_S(id, size, set) int32_t set(uint32_t u32Channel, void *pData);
#define ISP_API_G(id, size, get) int32_t get(uint32_t u32Channel, void *pData);
#define ISP_API_G_OWN(id, size, get)
#include "isp_api_table.def"

/* The IQ root directory text (64 bytes; always terminated on success). */
int32_t MI_ISP_GetIqRoot(uint32_t u32Channel, char acRoot[ISP_IQ_ROOT_SIZE]);

#ifdef __cplusplus
}
#endif

#endif
