/*
 * The algorithm IQ file ("%s/iqfile%d.bin"): an 8-byte head (u32 sum of the
 * image's little-endian words, u32 unused) and a 51,308-byte image of 953
 * numbered items laid out by the built-in item table Dbg_Items. Loading
 * checks the sum and builds an item store; the engines fetch items by
 * number.
 */
#ifndef SIGMA3A_IQ_H
#define SIGMA3A_IQ_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DBG_ITEMS_COUNT 953u
#define DBG_ITEMS_DATA_SIZE 51308u
#define SIGMA3A_IQ_HEAD_SIZE 8u
/* Files larger than this are refused: a real file is 51,316 bytes. */
#define SIGMA3A_IQ_FILE_MAX (1024u * 1024u)
#define SIGMA3A_IQ_DEFAULT_ROOT "/config/iqfile"

/* One row of the item table (10 bytes, packed). Type: low 5 bits the type
 * code, high 3 bits flags nothing reads. */
#pragma pack(push, 1)
typedef struct DbgItemDesc {
    uint16_t u16Index;
    uint8_t u8Type;
    uint16_t u16Count;
    uint8_t u8Multiplier;
    uint32_t u32Offset;
} DbgItemDesc;
#pragma pack(pop)

/* The built-in table, offsets filled (computed once, before first use). */
const DbgItemDesc *DbgItems_Table(void);

typedef struct DbgItemsStore {
    uint32_t u32Reserved;
    uint8_t *pu8Data;
    uint32_t u32DataSize;
} DbgItemsStore;

/* The total of the layout (51,308); fills the offsets on first use. */
uint32_t DbgItems_LayoutOffsets(void);
int32_t DbgItems_CreateStore(DbgItemsStore **ppStore);
uint32_t DbgItems_GetDataSize(const DbgItemsStore *pStore);
/* Copies the image from byte 8 of the file and returns its word sum. The
 * caller has checked the length. */
uint32_t DbgItems_LoadAndSum(DbgItemsStore *pStore, const uint8_t *pFile);
void DbgItems_DestroyStore(DbgItemsStore **ppStore);
/* Element width in bytes of a type code. */
uint32_t DbgItems_ElementWidth(uint32_t u32Code);
/* Bytes an item's values take (its extent for Get/SetItem); 0 for a
 * heading or an item number of 953 and above. */
uint32_t DbgItems_GetItemSize(uint32_t u32Item);
/* Copy an item's values out of / into the store: 0, or -1 for an item
 * number of 953 and above or a null argument. */
int32_t DbgItems_GetItem(const DbgItemsStore *pStore, uint32_t u32Item, void *pDst);
int32_t DbgItems_SetItem(DbgItemsStore *pStore, uint32_t u32Item, const void *pSrc);

/* The u32 sum of an image's little-endian words. */
uint32_t DbgItems_SumImage(const uint8_t *pImage, uint32_t u32Size);

/* Loads IQ file number n from the IQ root (the ISP's 0x66 answer, else
 * "/config/iqfile"): 0, or -1 with the handle cleared. */
int32_t Sigma3A_LoadIqFile(DbgItemsStore **ppStore, int32_t s32Number);
/* Builds a store from file bytes: 0, or -1 (short file, sum mismatch). */
int32_t Sigma3A_ParseIqData(DbgItemsStore **ppStore, const uint8_t *pFile, size_t len);
void Sigma3A_ReleaseIqData(DbgItemsStore **ppStore);

#ifdef __cplusplus
}
#endif

#endif
