/*
 * Payloads of the system module's driver requests and their codes. The
 * codes follow from the payload sizes; on a 64-bit host the payloads that
 * carry a process address are wider than on the device (Munmap and
 * FlushCache: 16 bytes instead of 8), the others keep their device sizes.
 */
#ifndef MI_SYS_PAYLOAD_H
#define MI_SYS_PAYLOAD_H

#include "mi_common.h"
#include "mi_sys.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Fixes the memory layout of the records exchanged with the system driver and derives each request
   code from a direction, a number and a payload size. The calls of the system module fill one of
   these records, pass its address with the matching code and read any answer from the same record.
   Reserved words stand where alignment would otherwise leave unnamed padding or where the record
   has a fixed spare word. Changing a field's size therefore changes both the layout and the code
   the driver is asked for. */
typedef struct { MI_U32 u32Value; } MI_SYS_U32Payload;                         /* 4 */
typedef struct { MI_U64 u64Value; } MI_SYS_U64Payload;                         /* 8 */
typedef struct { MI_U32 u32A; MI_U32 u32B; } MI_SYS_TwoU32Payload;              /* 8 */
/* Shared by bind, extended bind, unbind and the bind-source query. The query sends only stDst and
   reads stSrc from the answer. */
typedef struct {
    MI_ChnPort stSrc;
    MI_ChnPort stDst;
    MI_U32 u32SrcFrmrate;
    MI_U32 u32DstFrmrate;
    MI_U32 u32BindType;   /* reserved (0) for the plain bind */
    MI_U32 u32BindParam;  /* reserved (0) for the plain bind */
} MI_SYS_BindPayload;                                                           /* 48 */
/* The two words in front keep both addresses on 8-byte offsets, 8 and 16, without padding. */
typedef struct {
    MI_U32 u32Cached;
    MI_U32 u32Size;
    MI_U64 u64VirtAddr; /* filled by the driver */
    MI_U64 u64PhyAddr;
} MI_SYS_MmapPayload;                                                           /* 24 */
/* Used for both unmapping and cache flushing. The reserved word rounds 12 bytes up to 16 and,
   being named, is cleared when the record is initialised with empty braces. */
typedef struct {
    MI_U64 u64VirtAddr;
    MI_U32 u32Size;
    MI_U32 u32Reserved;
} MI_SYS_VirtRangePayload;                                                      /* 16 */
/* The reserved word puts the 64-bit output at offset 8. */
typedef struct {
    MI_U32 u32Value;
    MI_U32 u32Reserved;
    MI_U64 u64Out;
} MI_SYS_Req0CPayload;                                                          /* 16 */
/* Serves two requests: 0x0d sends both halves, 0x0e sends them as 0 and takes its answer from
   u16A. */
typedef struct { MI_U32 u32Value; MI_U16 u16A; MI_U16 u16B; } MI_SYS_Req0DPayload; /* 8 */
/* 3 * 4 + 64 = 76 bytes. The sender copies at most 63 characters, so the last byte stays a NUL. */
typedef struct {
    MI_U32 u32A;
    MI_U32 u32B;
    MI_U32 u32C;
    char szName[64];
} MI_SYS_ChnNamePayload;                                                        /* 76 */
/* The name record with the caller's buffer length added behind it, so szName keeps offset 12. */
typedef struct {
    MI_U32 u32A;
    MI_U32 u32B;
    MI_U32 u32C;
    char szName[64];
    MI_U32 u32BufLen;
} MI_SYS_GetChnNamePayload;                                                     /* 80 */
/* Port 16 + request 40 puts the buffer info at offset 56, a multiple of 8 as its 64-bit fields
   require. The info takes 136 bytes, so the handle follows at 192. */
typedef struct {
    MI_ChnPort stPort;
    MI_U8 au8Request[40];        /* offset 16 */
    MI_SYS_PortBufInfo stInfo;   /* offset 56 */
    MI_U32 u32Handle;            /* offset 192 */
    MI_U32 u32Value;             /* offset 196 */
    MI_U32 u32Magic;             /* offset 200: 0x80000000 */
    /* Rounds the record up to 208, a multiple of 8. */
    MI_U32 u32Reserved;
} MI_SYS_GetInputBufPayload;                                                    /* 208 */
typedef struct {
    MI_U32 u32Handle;
    /* Moves the info from offset 4 to offset 8 for its 64-bit fields. */
    MI_U32 u32Reserved0;
    MI_SYS_PortBufInfo stInfo;   /* offset 8 */
    MI_U32 u32Flag;              /* offset 144 */
    MI_U32 u32Reserved1;
} MI_SYS_PutInputBufPayload;                                                    /* 152 */
/* There is no request block here, so the info follows the port directly: 16 + 136 = 152 is the
   offset of the handle. */
typedef struct {
    MI_ChnPort stPort;
    MI_SYS_PortBufInfo stInfo;   /* offset 16 */
    MI_U32 u32Handle;            /* offset 152 */
    MI_U32 u32Reserved0;
    MI_U32 u32Magic;             /* offset 160: 0xA0000000 */
    MI_U32 u32Reserved1;
} MI_SYS_GetOutputBufPayload;                                                   /* 168 */
typedef struct {
    MI_ChnPort stPort;
    MI_U32 u32UserFrameDepth;
    MI_U32 u32BufQueueDepth;
} MI_SYS_PortDepthPayload;                                                      /* 24 */
/* One layout for three requests: the poll id query, the descriptor query and the registration of a
   new descriptor. The value is an answer in the first two and an input in the third. */
typedef struct {
    MI_ChnPort stPort;
    MI_U32 u32Value; /* a descriptor or a poll id */
} MI_SYS_PortValuePayload;                                                      /* 20 */
/* Same members as the port-value record but in the opposite order, so the two cannot be exchanged
   although both are 20 bytes. */
typedef struct {
    MI_U32 u32Value;
    MI_ChnPort stPort;
} MI_SYS_Req1BPayload;                                                          /* 20 */
typedef struct {
    char szName[MI_SYS_HEAP_NAME_LEN];
    /* Offset of the sub-name within szName, or 0 when the name has no sub-name. */
    MI_U32 u32SuffixIndex;
    MI_U32 u32Size;
    MI_U64 u64PhyAddr; /* offset 40, filled by the driver */
} MI_SYS_MmaAllocPayload;                                                       /* 48 */
/* The common form into which the four types of tagged record are rearranged: whatever position a
   value, the tail word or the name had in the source, it has one fixed place here. */
typedef struct {
    MI_U32 u32Type;
    MI_U32 u32Word;
    MI_U32 u32Byte4;
    MI_U32 au32Value[3];
    MI_U32 u32Tail;
    char szName[32];
} MI_SYS_Req25Payload;                                                          /* 60 */
typedef struct { MI_U32 au32Value[4]; } MI_SYS_Req26Payload;                    /* 16 */
/* Five words make 20 bytes; the reserved one brings the record to 24. */
typedef struct { MI_U32 au32Value[5]; MI_U32 u32Reserved; } MI_SYS_Req27Payload; /* 24 */
/* 104 + 4 + 8 + 4 = 120 bytes. The value sits between the two byte records, unlike request 0x29,
   where the records follow each other directly. */
typedef struct {
    MI_U8 au8RecA[104];
    MI_U32 u32Value;
    MI_U8 au8RecB[8];
    MI_U32 u32Reserved;
} MI_SYS_Req28Payload;                                                          /* 120 */
typedef struct {
    MI_U8 au8RecA[104];
    MI_U8 au8RecB[8];
    MI_U8 au8RecC[104];
    MI_U8 au8RecD[8];
} MI_SYS_Req29Payload;                                                          /* 224 */
/* Begins with the same 48 bytes as the heap allocation record and adds three identifying words and
   a flag, which gives 64. */
typedef struct {
    char szName[MI_SYS_HEAP_NAME_LEN];
    MI_U32 u32SuffixIndex;
    MI_U32 u32Size;
    MI_U64 u64PhyAddr; /* offset 40, filled by the driver */
    MI_U32 u32A;
    MI_U32 u32B;
    MI_U32 u32C;
    MI_U32 u32Flag;
} MI_SYS_PrivAllocPayload;                                                      /* 64 */
/* The address comes first, so it needs no padding; the reserved word rounds 20 bytes up to 24. */
typedef struct {
    MI_U64 u64PhyAddr;
    MI_U32 u32A;
    MI_U32 u32B;
    MI_U32 u32C;
    MI_U32 u32Reserved;
} MI_SYS_PrivFreePayload;                                                       /* 24 */
typedef struct {
    MI_ChnPort stPort;
    MI_U32 u32Flag;
    MI_U32 u32Value;
} MI_SYS_Req2CPayload;                                                          /* 24 */

/* The direction is seen from the process: W sends the payload, R receives it, RW does both. The
   numbers are part of the driver's interface and have gaps, such as 0x1f and 0x21, so they must
   not be renumbered. */
#define MI_SYS_IOC_INIT MI_IOC(MI_IOC_R, 0x00, sizeof(MI_SYS_U32Payload))
#define MI_SYS_IOC_EXIT MI_IOC(MI_IOC_R, 0x01, sizeof(MI_SYS_U32Payload))
#define MI_SYS_IOC_BIND MI_IOC(MI_IOC_W, 0x02, sizeof(MI_SYS_BindPayload))
#define MI_SYS_IOC_BIND_EX MI_IOC(MI_IOC_W, 0x03, sizeof(MI_SYS_BindPayload))
#define MI_SYS_IOC_UNBIND MI_IOC(MI_IOC_W, 0x04, sizeof(MI_SYS_BindPayload))
/* Reads and writes the same record, because the destination goes in and the source comes back. */
#define MI_SYS_IOC_GET_BIND_SOURCE MI_IOC(MI_IOC_RW, 0x05, sizeof(MI_SYS_BindPayload))
#define MI_SYS_IOC_GET_INFO_RECORD MI_IOC(MI_IOC_R, 0x06, 128)
#define MI_SYS_IOC_GET_U64 MI_IOC(MI_IOC_R, 0x07, sizeof(MI_SYS_U64Payload))
#define MI_SYS_IOC_SET_U64A MI_IOC(MI_IOC_W, 0x08, sizeof(MI_SYS_U64Payload))
#define MI_SYS_IOC_SET_U64B MI_IOC(MI_IOC_W, 0x09, sizeof(MI_SYS_U64Payload))
#define MI_SYS_IOC_MMAP MI_IOC(MI_IOC_RW, 0x0a, sizeof(MI_SYS_MmapPayload))
#define MI_SYS_IOC_MUNMAP MI_IOC(MI_IOC_W, 0x0b, sizeof(MI_SYS_VirtRangePayload))
#define MI_SYS_IOC_REQ_0C MI_IOC(MI_IOC_RW, 0x0c, sizeof(MI_SYS_Req0CPayload))
#define MI_SYS_IOC_REQ_0D MI_IOC(MI_IOC_W, 0x0d, sizeof(MI_SYS_Req0DPayload))
#define MI_SYS_IOC_REQ_0E MI_IOC(MI_IOC_RW, 0x0e, sizeof(MI_SYS_Req0DPayload))
#define MI_SYS_IOC_SET_CHN_NAME MI_IOC(MI_IOC_W, 0x0f, sizeof(MI_SYS_ChnNamePayload))
#define MI_SYS_IOC_GET_CHN_NAME MI_IOC(MI_IOC_RW, 0x10, sizeof(MI_SYS_GetChnNamePayload))
#define MI_SYS_IOC_GET_INPUT_BUF MI_IOC(MI_IOC_RW, 0x11, sizeof(MI_SYS_GetInputBufPayload))
#define MI_SYS_IOC_PUT_INPUT_BUF MI_IOC(MI_IOC_W, 0x12, sizeof(MI_SYS_PutInputBufPayload))
#define MI_SYS_IOC_GET_OUTPUT_BUF MI_IOC(MI_IOC_RW, 0x13, sizeof(MI_SYS_GetOutputBufPayload))
#define MI_SYS_IOC_PUT_OUTPUT_BUF MI_IOC(MI_IOC_W, 0x14, sizeof(MI_SYS_U32Payload))
#define MI_SYS_IOC_SET_PORT_DEPTH MI_IOC(MI_IOC_W, 0x15, sizeof(MI_SYS_PortDepthPayload))
#define MI_SYS_IOC_GET_PORT_DEPTH MI_IOC(MI_IOC_RW, 0x16, sizeof(MI_SYS_PortDepthPayload))
#define MI_SYS_IOC_GET_POLL_ID MI_IOC(MI_IOC_RW, 0x17, sizeof(MI_SYS_PortValuePayload))
#define MI_SYS_IOC_CLOSE_FD MI_IOC(MI_IOC_W, 0x18, sizeof(MI_SYS_U32Payload))
#define MI_SYS_IOC_GET_FD MI_IOC(MI_IOC_RW, 0x19, sizeof(MI_SYS_PortValuePayload))
/* Completes the descriptor set-up: 0x19 looks for a registered descriptor, 0x17 gives the poll id
   and 0x1a registers the new descriptor. */
#define MI_SYS_IOC_SET_FD MI_IOC(MI_IOC_W, 0x1a, sizeof(MI_SYS_PortValuePayload))
#define MI_SYS_IOC_REQ_1B MI_IOC(MI_IOC_W, 0x1b, sizeof(MI_SYS_Req1BPayload))
#define MI_SYS_IOC_MMA_ALLOC MI_IOC(MI_IOC_RW, 0x1c, sizeof(MI_SYS_MmaAllocPayload))
#define MI_SYS_IOC_MMA_FREE MI_IOC(MI_IOC_W, 0x1d, sizeof(MI_SYS_U64Payload))
#define MI_SYS_IOC_FLUSH_CACHE MI_IOC(MI_IOC_W, 0x1e, sizeof(MI_SYS_VirtRangePayload))
#define MI_SYS_IOC_REQ_20 MI_IOC(MI_IOC_W, 0x20, sizeof(MI_SYS_TwoU32Payload))
#define MI_SYS_IOC_REQ_22 MI_IOC(MI_IOC_W, 0x22, sizeof(MI_SYS_U32Payload))
#define MI_SYS_IOC_REQ_23 MI_IOC(MI_IOC_R, 0x23, sizeof(MI_SYS_U32Payload))
#define MI_SYS_IOC_GET_U64B MI_IOC(MI_IOC_R, 0x24, sizeof(MI_SYS_U64Payload))
#define MI_SYS_IOC_REQ_25 MI_IOC(MI_IOC_W, 0x25, sizeof(MI_SYS_Req25Payload))
#define MI_SYS_IOC_REQ_26 MI_IOC(MI_IOC_W, 0x26, sizeof(MI_SYS_Req26Payload))
#define MI_SYS_IOC_REQ_27 MI_IOC(MI_IOC_W, 0x27, sizeof(MI_SYS_Req27Payload))
#define MI_SYS_IOC_REQ_28 MI_IOC(MI_IOC_W, 0x28, sizeof(MI_SYS_Req28Payload))
#define MI_SYS_IOC_REQ_29 MI_IOC(MI_IOC_W, 0x29, sizeof(MI_SYS_Req29Payload))
#define MI_SYS_IOC_PRIV_ALLOC MI_IOC(MI_IOC_RW, 0x2a, sizeof(MI_SYS_PrivAllocPayload))
#define MI_SYS_IOC_PRIV_FREE MI_IOC(MI_IOC_W, 0x2b, sizeof(MI_SYS_PrivFreePayload))
#define MI_SYS_IOC_REQ_2C MI_IOC(MI_IOC_W, 0x2c, sizeof(MI_SYS_Req2CPayload))
#define MI_SYS_IOC_REQ_2D MI_IOC(MI_IOC_RW, 0x2d, sizeof(MI_SYS_TwoU32Payload))

/* The request that attaches a "/dev/mi_poll" descriptor to a poll object;
 * its argument is the poll id itself, not an address. */
#define MI_POLL_IOC_ATTACH 0ul

#ifdef __cplusplus
}
#endif

#endif /* MI_SYS_PAYLOAD_H */
