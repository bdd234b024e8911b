/*
 * The algorithm control interface's ids: for every AE and AWB control id
 * the size of its data structure and the directions the built-in engines
 * serve. A call whose declared size differs from the size here is refused
 * with DRVALGO_RES_SIZE_MISMATCH before anything is read.
 */
#ifndef DRVALGO_IF_IDS_H
#define DRVALGO_IF_IDS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of DrvAlgo_IF_Set / DrvAlgo_IF_Get. */
#define DRVALGO_RES_OK 0u
#define DRVALGO_RES_NO_ENGINE 6u        /* the engine of the id's kind is absent */
#define DRVALGO_RES_CT_LIMIT 7u         /* AWB attributes applied, CT limits refused */
#define DRVALGO_RES_NULL_DATA 12u       /* a null data block where one is needed */
#define DRVALGO_RES_CALI_VERSION 13u    /* unit-calibration data of an unknown version */
#define DRVALGO_RES_SIZE_MISMATCH 14u   /* declared size differs from the structure */
#define DRVALGO_RES_NOT_SUPPORTED 15u   /* id (or direction) not served */

/* Directions an id serves. */
#define DRVALGO_DIR_SET 1u
#define DRVALGO_DIR_GET 2u
#define DRVALGO_DIR_BOTH (DRVALGO_DIR_SET | DRVALGO_DIR_GET)

/* Size of an id that takes a block of any length (the unit calibration
 * checks the length its version needs). */
#define DRVALGO_SIZE_ANY 0xFFFFFFFFu

/* X(id, size, directions, engine): engine 0 AE, 1 AWB. */
#define DRVALGO_IF_ID_TABLE(X)             \
    X(0x1401u, 520u, DRVALGO_DIR_GET, 0)   \
    X(0x1402u, 572u, DRVALGO_DIR_GET, 0)   \
    X(0x1403u, 8u, DRVALGO_DIR_BOTH, 0)    \
    X(0x1404u, 4u, DRVALGO_DIR_BOTH, 0)    \
    X(0x1405u, 16u, DRVALGO_DIR_BOTH, 0)   \
    X(0x1406u, 4u, DRVALGO_DIR_BOTH, 0)    \
    X(0x1407u, 132u, DRVALGO_DIR_BOTH, 0)  \
    X(0x1408u, 40u, DRVALGO_DIR_BOTH, 0)   \
    X(0x1409u, 32u, DRVALGO_DIR_BOTH, 0)   \
    X(0x140Au, 260u, DRVALGO_DIR_BOTH, 0)  \
    X(0x140Bu, 260u, DRVALGO_DIR_BOTH, 0)  \
    X(0x140Cu, 4u, DRVALGO_DIR_BOTH, 0)    \
    X(0x140Du, 3076u, DRVALGO_DIR_BOTH, 0) \
    X(0x140Eu, 4u, DRVALGO_DIR_BOTH, 0)    \
    X(0x140Fu, 296u, DRVALGO_DIR_BOTH, 0)  \
    X(0x1410u, 8u, DRVALGO_DIR_BOTH, 0)    \
    X(0x1411u, 132u, DRVALGO_DIR_BOTH, 0)  \
    X(0x1412u, 16u, DRVALGO_DIR_BOTH, 0)   \
    X(0x1413u, 20u, DRVALGO_DIR_BOTH, 0)   \
    X(0x1414u, 12u, DRVALGO_DIR_GET, 0)    \
    X(0x1415u, 8u, DRVALGO_DIR_BOTH, 0)    \
    X(0x1416u, 660u, DRVALGO_DIR_BOTH, 0)  \
    X(0x1417u, 14u, DRVALGO_DIR_GET, 0)    \
    X(0x1801u, 24u, DRVALGO_DIR_GET, 1)    \
    X(0x1802u, 1464u, DRVALGO_DIR_BOTH, 1) \
    X(0x1803u, 52u, DRVALGO_DIR_BOTH, 1)   \
    X(0x1804u, 44u, DRVALGO_DIR_BOTH, 1)   \
    X(0x1805u, 22u, 0u, 1)                 \
    X(0x240Fu, DRVALGO_SIZE_ANY, DRVALGO_DIR_SET, 1) \
    X(0x2C03u, 84u, DRVALGO_DIR_BOTH, 1)   \
    X(0x2C04u, 23044u, DRVALGO_DIR_GET, 1) \
    X(0x2C05u, 34560u, DRVALGO_DIR_GET, 1) \
    X(0x2C06u, 80u, DRVALGO_DIR_GET, 1)

typedef struct DrvAlgoIfIdInfo {
    uint32_t u32Id;
    uint32_t u32Size;   /* bytes, or DRVALGO_SIZE_ANY */
    uint32_t u32Dirs;   /* DRVALGO_DIR_* */
    uint32_t u32Engine; /* 0 AE, 1 AWB */
} DrvAlgoIfIdInfo;

#define DRVALGO_IF_ID_ROW(id, size, dirs, eng) {(id), (size), (dirs), (eng)},
static const DrvAlgoIfIdInfo kDrvAlgoIfIds[] = {DRVALGO_IF_ID_TABLE(DRVALGO_IF_ID_ROW)};
#undef DRVALGO_IF_ID_ROW
#define DRVALGO_IF_ID_COUNT (sizeof kDrvAlgoIfIds / sizeof kDrvAlgoIfIds[0])

/* The row of an id, or NULL for an id the interface does not know. */
static inline const DrvAlgoIfIdInfo *DrvAlgo_IF_FindId(uint32_t u32Id) {
    for (size_t i = 0; i < DRVALGO_IF_ID_COUNT; ++i)
        if (kDrvAlgoIfIds[i].u32Id == u32Id) return &kDrvAlgoIfIds[i];
    return NULL;
}

#ifdef __cplusplus
}
#endif

#endif
