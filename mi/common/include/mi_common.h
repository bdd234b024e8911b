/*
 * Media interface: what every module shares. Integer types, module ids,
 * result codes (MI_S32), the channel-port record, and the encoding of a
 * driver request with the descriptor passed as its argument.
 */
#ifndef MI_COMMON_H
#define MI_COMMON_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int8_t MI_S8;
typedef uint8_t MI_U8;
typedef int16_t MI_S16;
typedef uint16_t MI_U16;
typedef int32_t MI_S32;
typedef uint32_t MI_U32;
typedef int64_t MI_S64;
typedef uint64_t MI_U64;
typedef uint8_t MI_BOOL;
/* A physical address of media memory. */
typedef uint64_t MI_PHY;

#define MI_SUCCESS 0

/* ---- Modules ------------------------------------------------------------ */

typedef enum {
    E_MI_MODULE_ID_VENC = 2,
    E_MI_MODULE_ID_RGN = 3,
    E_MI_MODULE_ID_AI = 4,
    E_MI_MODULE_ID_AO = 5,
    E_MI_MODULE_ID_VIF = 6,
    E_MI_MODULE_ID_VPE = 7,
    E_MI_MODULE_ID_SYS = 9,
    E_MI_MODULE_ID_SENSOR = 27,
} MI_ModuleId_e;

/* One output or input port of one module's channel (16 bytes). */
typedef struct MI_ChnPort {
    MI_U32 eModId; /* MI_ModuleId_e */
    MI_U32 u32DevId;
    MI_U32 u32ChnId;
    MI_U32 u32PortId;
} MI_ChnPort;

/* ---- Result codes --------------------------------------------------------- */

#define E_MI_ERR_LEVEL_ERROR 2u
/* The video-processing module reports its errors at this level. */
#define E_MI_ERR_LEVEL_VPE 8u

#define E_MI_ERR_INVALID_CHNID 0x02u
#define E_MI_ERR_ILLEGAL_PARAM 0x03u
#define E_MI_ERR_EXIST 0x04u
#define E_MI_ERR_NULL_PTR 0x06u
#define E_MI_ERR_NOT_CONFIG 0x07u
#define E_MI_ERR_NOT_SUPPORT 0x08u
#define E_MI_ERR_NOT_PERM 0x09u
#define E_MI_ERR_NOMEM 0x0Cu
#define E_MI_ERR_NOBUF 0x0Du
#define E_MI_ERR_BUF_EMPTY 0x0Eu
#define E_MI_ERR_BUF_FULL 0x0Fu
#define E_MI_ERR_NOT_READY 0x10u
#define E_MI_ERR_BAD_ADDR 0x11u
#define E_MI_ERR_BUSY 0x12u
#define E_MI_ERR_NOT_ENABLE 0x17u
#define E_MI_ERR_FAILED 0x1Fu
#define E_MI_AI_ERR_ALGO 0x100u
#define E_MI_AI_ERR_AENC 0x101u
#define E_MI_AI_ERR_AED 0x102u
#define E_MI_AI_ERR_SSL 0x103u
#define E_MI_AI_ERR_BF 0x104u
#define E_MI_AO_ERR_ALGO 0x120u

/* 0xA0000000 | module << 16 | level << 12 | code. */
#define MI_DEF_ERR(mod, level, code) \
    ((MI_S32)(0xA0000000u | ((MI_U32)(mod) << 16) | ((MI_U32)(level) << 12) | (MI_U32)(code)))
#define MI_ERR_CODE(mod, code) MI_DEF_ERR(mod, E_MI_ERR_LEVEL_ERROR, code)

/* ---- Driver requests ------------------------------------------------------ */

/* Direction of a request's payload: given to the driver, filled by it, both. */
#define MI_IOC_NONE 0u
#define MI_IOC_W 1u
#define MI_IOC_R 2u
#define MI_IOC_RW 3u
#define MI_IOC_TYPE 'i'

/* The request code: number in bits 0-7, 'i' in 8-15, payload length in
 * 16-29, direction in 30-31. The length field holds 14 bits. */
#define MI_IOC(dir, nr, size)                                                        \
    ((unsigned long)(((MI_U32)(dir) << 30) | (((MI_U32)(size) & 0x3FFFu) << 16) | \
                     ((MI_U32)MI_IOC_TYPE << 8) | ((MI_U32)(nr) & 0xFFu)))
#define MI_IOC_NR(code) ((MI_U32)(code) & 0xFFu)
#define MI_IOC_TYPEOF(code) (((MI_U32)(code) >> 8) & 0xFFu)
#define MI_IOC_SIZE(code) (((MI_U32)(code) >> 16) & 0x3FFFu)
#define MI_IOC_DIR(code) (((MI_U32)(code) >> 30) & 0x3u)

/* The record whose address is the argument of every driver request
 * (16 bytes). The payload address is the process address of the payload;
 * on a 64-bit host it is simply the pointer. */
typedef struct MI_IoctlDesc {
    MI_U32 u32Len; /* payload length; equals the length in the code */
    MI_U32 u32Reserved;
    MI_U64 u64Addr;
} MI_IoctlDesc;

#ifdef __cplusplus
}
#endif

#endif /* MI_COMMON_H */
