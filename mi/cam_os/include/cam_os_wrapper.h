/*
 * The OS wrapper under the media interface: threads, locks, atomics,
 * printing, time, memory, direct (physically contiguous) memory, properties
 * and small utilities, over POSIX in user space.
 *
 * Results: 0 success, -1 failure, -2 null object or argument out of range,
 * -3 handle allocation failed, -4 timed out, -5 would block. Messages go to
 * standard error and end with ", LR:0x%08X\n" and the caller's address.
 */
#ifndef CAM_OS_WRAPPER_H
#define CAM_OS_WRAPPER_H

#include <pthread.h>
#include <semaphore.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Declares a C interface, callable from C++ too, that puts threads, locks, timing and memory
   behind fixed names and plain integer results. Lock objects belong to the caller and pair a state
   word with the POSIX object they wrap, so each goes through its init call before use and its
   destroy or deinit call afterwards. Two further records are exchanged with the "/dev/msys" driver
   and have a fixed byte layout. Functions returning void give the caller no result to test, which
   matters most for the semaphore and condition calls. */
#define CAM_OS_OK 0
#define CAM_OS_FAIL (-1)
#define CAM_OS_PARAM_ERR (-2)
#define CAM_OS_ALLOCMEM_FAIL (-3)
#define CAM_OS_TIMEOUT (-4)
#define CAM_OS_RESOURCE_BUSY (-5)

/* The state word of an initialised lock object. */
#define CAM_OS_INIT_MAGIC 0x55AA5AA5u

#define CAM_OS_WRAPPER_VERSION "v1.0.25"

/* ---- Threads ------------------------------------------------------------- */

typedef void *CamOsThread;

/* Filled in by the caller for CamOsThreadCreate. A priority of 70 is still time-sharing, while 71
   is already real-time. */
typedef struct CamOsThreadAttrb {
    uint32_t nPriority;  /* 0 normal; 1-70 time-sharing; 71-100 real-time */
    uint32_t nStackSize; /* bytes, 0 = default */
    char *szName;        /* or NULL */
} CamOsThreadAttrb;

/* pfnStartRoutine has the shape of a POSIX start routine, and pArg is its one argument. What pArg
   points to must stay valid for as long as the new thread uses it. */
int CamOsThreadCreate(CamOsThread *ptThread, CamOsThreadAttrb *ptAttrb, void *(*pfnStartRoutine)(void *),
                      void *pArg);
int CamOsThreadJoin(CamOsThread tThread);
int CamOsThreadChangePriority(CamOsThread tThread, uint32_t nPriority);
int CamOsThreadSetName(CamOsThread tThread, const char *szName);
/* nLen is the size of szName in bytes. */
int CamOsThreadGetName(CamOsThread tThread, char *szName, uint32_t nLen);
uint32_t CamOsThreadGetID(void);
int CamOsThreadSchedule(uint8_t bInterruptible, uint32_t nMsec);
int CamOsThreadWakeUp(CamOsThread tThread);
int CamOsThreadStop(CamOsThread tThread);
/* Takes no thread handle, so it can only answer for the calling thread. */
int CamOsThreadShouldStop(void);

/* ---- Locks --------------------------------------------------------------- */

typedef struct CamOsMutex {
    /* Compared with CAM_OS_INIT_MAGIC rather than with plain non-zero, a leftover value in
       uninitialised memory is unlikely to pass for an initialised object. */
    uint32_t nInited;
    pthread_mutex_t tMutex;
} CamOsMutex;

/* Wraps an unnamed POSIX semaphore; the object must not be copied or moved while in use. */
typedef struct CamOsTsem {
    uint32_t nInited;
    sem_t tSem;
} CamOsTsem;

/* Many readers or one writer. The scoped ReadHold and WriteHold classes take it on construction
   and give it up on destruction or release. */
typedef struct CamOsRwsem {
    uint32_t nInited;
    pthread_rwlock_t tRwsem;
} CamOsRwsem;

typedef struct CamOsTcond {
    uint32_t nInited;
    /* The condition carries its own mutex, which is why the wait calls take no lock argument. */
    pthread_mutex_t tMutex;
    pthread_cond_t tCond;
} CamOsTcond;

typedef struct CamOsSpinlock {
    uint32_t nInited;
    /* A waiter on a POSIX spin lock burns processor time instead of sleeping, so the sections it
       guards should be short and must not block. */
    pthread_spinlock_t tLock;
} CamOsSpinlock;

int CamOsMutexInit(CamOsMutex *ptMutex);
int CamOsMutexDestroy(CamOsMutex *ptMutex);
int CamOsMutexLock(CamOsMutex *ptMutex);
int CamOsMutexTryLock(CamOsMutex *ptMutex);
int CamOsMutexUnlock(CamOsMutex *ptMutex);

/* nVal is the starting count: with 1, one CamOsTsemDown passes and the next waits for a
   CamOsTsemUp. */
int CamOsTsemInit(CamOsTsem *ptTsem, uint32_t nVal);
int CamOsTsemDeinit(CamOsTsem *ptTsem);
void CamOsTsemUp(CamOsTsem *ptTsem);
void CamOsTsemDown(CamOsTsem *ptTsem);
int CamOsTsemDownInterruptible(CamOsTsem *ptTsem);
/* Running out of nMsec is reported as CAM_OS_TIMEOUT, apart from CAM_OS_FAIL, so a caller can tell
   a late event from an error. */
int CamOsTsemTimedDown(CamOsTsem *ptTsem, uint32_t nMsec);
int CamOsTsemTryDown(CamOsTsem *ptTsem);

int CamOsRwsemInit(CamOsRwsem *ptRwsem);
int CamOsRwsemDeinit(CamOsRwsem *ptRwsem);
/* Read and write holds have separate release calls, and each must match the way the lock was
   taken. */
void CamOsRwsemUpRead(CamOsRwsem *ptRwsem);
void CamOsRwsemUpWrite(CamOsRwsem *ptRwsem);
void CamOsRwsemDownRead(CamOsRwsem *ptRwsem);
/* A thread that already holds this lock, even for reading, must not ask for it here: it would wait
   for itself. */
void CamOsRwsemDownWrite(CamOsRwsem *ptRwsem);
int CamOsRwsemTryDownRead(CamOsRwsem *ptRwsem);
int CamOsRwsemTryDownWrite(CamOsRwsem *ptRwsem);

int CamOsTcondInit(CamOsTcond *ptTcond);
int CamOsTcondDeinit(CamOsTcond *ptTcond);
void CamOsTcondSignal(CamOsTcond *ptTcond);
void CamOsTcondSignalAll(CamOsTcond *ptTcond);
/* Returns nothing, so a caller that needs to know why it woke has to test its own condition or use
   a variant with a result. */
void CamOsTcondWait(CamOsTcond *ptTcond);
int CamOsTcondWaitInterruptible(CamOsTcond *ptTcond);
int CamOsTcondTimedWait(CamOsTcond *ptTcond, uint32_t nMsec);
int CamOsTcondTimedWaitInterruptible(CamOsTcond *ptTcond, uint32_t nMsec);
int CamOsTcondWaitActive(CamOsTcond *ptTcond);

int CamOsSpinInit(CamOsSpinlock *ptSpinlock);
int CamOsSpinLock(CamOsSpinlock *ptSpinlock);
int CamOsSpinUnlock(CamOsSpinlock *ptSpinlock);
/* No saved-flags argument exists; the matching CamOsSpinUnlockIrqRestore takes the lock object
   alone. */
int CamOsSpinLockIrqSave(CamOsSpinlock *ptSpinlock);
int CamOsSpinUnlockIrqRestore(CamOsSpinlock *ptSpinlock);

/* ---- Atomics (sequentially consistent) ----------------------------------- */

typedef struct CamOsAtomic {
    /* Stored unsigned though the functions take and return signed values: -1 is held as 4294967295
       and reads back as -1. */
    uint32_t nCounter;
} CamOsAtomic;

int32_t CamOsAtomicRead(CamOsAtomic *ptAtomic);
void CamOsAtomicSet(CamOsAtomic *ptAtomic, int32_t nValue);
int32_t CamOsAtomicAddReturn(CamOsAtomic *ptAtomic, int32_t nValue);
int32_t CamOsAtomicSubReturn(CamOsAtomic *ptAtomic, int32_t nValue);
int32_t CamOsAtomicSubAndTest(CamOsAtomic *ptAtomic, int32_t nValue);
int32_t CamOsAtomicIncReturn(CamOsAtomic *ptAtomic);
int32_t CamOsAtomicDecReturn(CamOsAtomic *ptAtomic);
int32_t CamOsAtomicIncAndTest(CamOsAtomic *ptAtomic);
int32_t CamOsAtomicDecAndTest(CamOsAtomic *ptAtomic);
int32_t CamOsAtomicAddNegative(CamOsAtomic *ptAtomic, int32_t nValue);
int32_t CamOsAtomicCompareAndSwap(CamOsAtomic *ptAtomic, int32_t nOldValue, int32_t nNewValue);
int32_t CamOsAtomicAndFetch(CamOsAtomic *ptAtomic, int32_t nValue);
int32_t CamOsAtomicFetchAnd(CamOsAtomic *ptAtomic, int32_t nValue);
int32_t CamOsAtomicNandFetch(CamOsAtomic *ptAtomic, int32_t nValue);
int32_t CamOsAtomicFetchNand(CamOsAtomic *ptAtomic, int32_t nValue);
int32_t CamOsAtomicOrFetch(CamOsAtomic *ptAtomic, int32_t nValue);
int32_t CamOsAtomicFetchOr(CamOsAtomic *ptAtomic, int32_t nValue);
int32_t CamOsAtomicXorFetch(CamOsAtomic *ptAtomic, int32_t nValue);
int32_t CamOsAtomicFetchXor(CamOsAtomic *ptAtomic, int32_t nValue);

/* ---- Printing and text --------------------------------------------------- */

int CamOsPrintf(const char *szFmt, ...) __attribute__((format(printf, 1, 2)));
/* The attribute lets the compiler check the arguments against the format string, here and for the
   other formatted calls; a new variadic call needs its own. */
int CamOsPrintfDirect(const char *szFmt, ...) __attribute__((format(printf, 1, 2)));
int CamOsScanf(const char *szFmt, ...) __attribute__((format(scanf, 1, 2)));
int CamOsGetChar(void);
/* The format is the third parameter and its values start at the fourth, hence 3, 4 in the
   attribute. nSize is the size of szBuf. */
int CamOsSnprintf(char *szBuf, uint32_t nSize, const char *szFmt, ...) __attribute__((format(printf, 3, 4)));
void CamOsHexdump(const void *pAddr, uint32_t nLen);
char *CamOsStrError(int nErrNo);
long CamOsStrtol(const char *szStr, char **szEndptr, int nBase);
unsigned long CamOsStrtoul(const char *szStr, char **szEndptr, int nBase);
unsigned long long CamOsStrtoull(const char *szStr, char **szEndptr, int nBase);
const char *CamOsVersion(void);
/* Declared as never returning, so the compiler may drop whatever follows a call; an implementation
   that returned would be undefined behaviour. */
void CamOsPanic(const char *szMessage) __attribute__((noreturn));

/* ---- Time ------------------------------------------------------------------ */

typedef struct CamOsTimespec {
    /* Unsigned 32-bit seconds run to 4294967295; counted from 1970 that lasts until 2106. */
    uint32_t nSec;
    uint32_t nNanoSec;
} CamOsTimespec;

typedef enum {
    CAM_OS_TIME_DIFF_SEC = 0,
    CAM_OS_TIME_DIFF_MS = 1,
    CAM_OS_TIME_DIFF_US = 2,
    CAM_OS_TIME_DIFF_NS = 3,
} CamOsTimeDiffUnit;

void CamOsMsSleep(uint32_t nMsec);
void CamOsGetTimeOfDay(CamOsTimespec *ptRes);
void CamOsSetTimeOfDay(const CamOsTimespec *ptRes);
void CamOsGetMonotonicTime(CamOsTimespec *ptRes);
/* The result is signed, leaving room for an end before the start. Even the widest span in
   nanoseconds fits: about 4.29e18 against a limit of about 9.22e18. */
int64_t CamOsTimeDiff(const CamOsTimespec *ptStart, const CamOsTimespec *ptEnd, CamOsTimeDiffUnit eUnit);
uint64_t CamOsMsDelay(uint32_t nMsec);
uint64_t CamOsUsDelay(uint32_t nUsec);
int CamOsTimerInit(void *ptTimer);
int CamOsTimerDelete(void *ptTimer);
/* The callback takes an unsigned long although the data is given as a pointer; on Linux the two
   have the same width. */
int CamOsTimerAdd(void *ptTimer, uint32_t nMsec, void *pDataPtr, void (*pfnFunc)(unsigned long));
int CamOsTimerModify(void *ptTimer, uint32_t nMsec);

/* ---- Heap ------------------------------------------------------------------ */

void *CamOsMemAlloc(uint32_t nSize);
/* Sizes are 32-bit, so a larger size_t is cut down at the call. The product of both arguments can
   also pass 32 bits: 65536 * 65536 is 4294967296. */
void *CamOsMemCalloc(uint32_t nNum, uint32_t nSize);
void *CamOsMemRealloc(void *pPtr, uint32_t nSize);
void CamOsMemRelease(void *pPtr);
int CamOsMemCopyIn(void *pTo, const void *pFrom, uint32_t nLen);
int CamOsMemCopyOut(void *pTo, const void *pFrom, uint32_t nLen);
int CamOsMemFlush(void *pPtr, uint32_t nSize);
int CamOsMemInvalidate(void *pPtr, uint32_t nSize);
int CamOsMiuPipeFlush(void);
int CamOsMemCacheCreate(void *ptMemCache, const char *szName, uint32_t nSize, int bHwCacheAlign);
int CamOsMemCacheDestroy(void *ptMemCache);
void *CamOsMemCacheAlloc(void *ptMemCache);
int CamOsMemCacheFree(void *ptMemCache, void *pObjPtr);

/* ---- Direct memory and physical mappings ------------------------------------ */

/* Physically contiguous memory from "/dev/msys", mapped through "/dev/mem".
 * 0, -1, or -2 when a live block already has the name. */
int CamOsDirectMemAlloc(const char *szName, uint32_t nSize, void **ppVirtPtr, uint64_t *pPhysPtr,
                        uint64_t *pMiuPtr);
/* Releases the block whose virtual or physical address is pPtr. */
int CamOsDirectMemRelease(void *pPtr, uint32_t nSize);
int CamOsDirectMemFlush(void);
int CamOsDirectMemStat(void);
uint64_t CamOsDirectMemPhysToMiu(uint64_t nPhysAddr);
uint64_t CamOsDirectMemMiuToPhys(uint64_t nMiuAddr);
uint64_t CamOsDirectMemPhysToVirt(uint64_t nPhysAddr);
/* Takes a pointer, while CamOsDirectMemPhysToVirt hands the virtual address back as a 64-bit
   integer that needs a cast before use. */
uint64_t CamOsDirectMemVirtToPhys(void *pVirtAddr);
void *CamOsPhyMemMap(uint64_t nPhysAddr, uint32_t nLen);
/* The length is asked for again, so the caller has to keep it together with the address. */
void CamOsPhyMemUnMap(void *pVirtAddr, uint32_t nLen);

/* Requests of "/dev/msys" (sent as they are, not in the media-interface
 * encoding) and their records. */
#define IOCTL_MSYS_REQUEST_DMEM 0x5310u
#define IOCTL_MSYS_RELEASE_DMEM 0x5311u
#define IOCTL_MSYS_PHYS_TO_MIU 0x5313u
#define IOCTL_MSYS_MIU_TO_PHYS 0x5314u
#define IOCTL_MSYS_FLUSH_MEMORY 0x5390u
/* Goes into the first word of both records below. */
#define CAM_OS_MSYS_VERSION 0x4D530100u

/* The fields fill the record without gaps: 4 + 16 + 4 = 24 puts nPhys at its offset, and 24 + 8 +
   12 = 44 puts the length word last, for 48 bytes in all. A change to one field moves those behind
   it. */
typedef struct CamOsMsysDmemInfo {
    uint32_t nVersion;  /* CAM_OS_MSYS_VERSION */
    char szName[16];    /* at most 15 characters */
    /* Both input and output, so the size asked for is gone after the request unless the caller
       kept it. */
    uint32_t nLength;   /* asked; the driver writes the size granted */
    uint64_t nPhys;     /* offset 24, written by the driver */
    uint8_t reserved[12];
    uint32_t nRecordLength; /* offset 44: 48 */
} CamOsMsysDmemInfo;

/* Packed because an 8-byte field is normally aligned to 8: nAddr would move from offset 4 to 8 and
   the record would grow from 16 to 24 bytes. */
typedef struct __attribute__((packed)) CamOsMsysAddrTranslation {
    uint32_t nVersion;      /* CAM_OS_MSYS_VERSION */
    uint64_t nAddr;         /* offset 4: in; the converted address comes back in its low word */
    uint32_t nRecordLength; /* 16 */
} CamOsMsysAddrTranslation;

/* ---- Properties, arithmetic, system information ----------------------------- */

int CamOsPropertySet(const char *szKey, const char *szValue);
/* No size is passed for szValue, so the caller must provide room for the longest value it expects,
   the default included. */
int CamOsPropertyGet(const char *szKey, char *szValue, const char *szDefaultValue);
/* 64-bit division. A zero divisor (and INT64_MIN / -1) gives quotient 0 and
 * the dividend as remainder, with a message, instead of a trap. */
int64_t CamOsMathDivS64(int64_t nDividend, int64_t nDivisor, int64_t *pRemainder);
/* With a zero divisor the usual identity still holds: 7 by 0 gives quotient 0 and remainder 7, and
   0 * 0 + 7 is 7. */
uint64_t CamOsMathDivU64(uint64_t nDividend, uint64_t nDivisor, uint64_t *pRemainder);

typedef struct CamOsDramInfo_t {
    /* The largest value is 4294967295, one byte short of 4 GiB; 2 GiB is 2147483648 and fits. */
    uint32_t nBytes;
    uint16_t nType;    /* DDR generation */
    uint16_t nBusWidth; /* bits */
} CamOsDramInfo_t;
int CamOsDramInfo(CamOsDramInfo_t *ptInfo);
uint32_t CamOsDramSizeBits(void);
uint32_t CamOsChipId(void);
uint32_t CamOsChipRevision(void);
void CamOsMemoryBarrier(void);
void CamOsSmpMemoryBarrier(void);
int CamOsIrqRequest(uint32_t nIrq, void *pfnHandler, const char *szName, void *pDevId);
void CamOsIrqFree(uint32_t nIrq, void *pDevId);
void CamOsIrqEnable(uint32_t nIrq);
void CamOsIrqDisable(uint32_t nIrq);
int CamOsInInterrupt(void);

/* ---- Lists and ids ---------------------------------------------------------- */

typedef struct CamOsListHead {
    /* The links carry no data: they are meant to sit inside a larger record, and a comparison
       function works back from the link to the record around it. */
    struct CamOsListHead *pNext;
    struct CamOsListHead *pPrev;
} CamOsListHead;

/* Stable merge sort of a circular doubly linked list; cmp > 0 puts b
 * before a. */
void CamOsListSort(void *priv, CamOsListHead *head,
                   int (*cmp)(void *priv, CamOsListHead *a, CamOsListHead *b));

/* Owned by the caller and shared by the calls below, from CamOsIdMapInit, which takes the number
   of entries, to CamOsIdMapDeinit. */
typedef struct CamOsIdr {
    void **ppEntryPtr;
    uint32_t *pBitmap;
    uint32_t nEntryNum;
} CamOsIdr;

int CamOsIdMapInit(CamOsIdr *ptIdr, uint32_t nEntryNum);
void CamOsIdMapDeinit(CamOsIdr *ptIdr);
/* The map takes the bare pointer without a size or a release function, so the data behind it
   remains the caller's to manage. */
int CamOsIdMapAlloc(CamOsIdr *ptIdr, void *pDataPtr, int nStart, int nEnd);
void CamOsIdMapRemove(CamOsIdr *ptIdr, int nId);
void *CamOsIdMapFind(CamOsIdr *ptIdr, int nId);

#ifdef __cplusplus
}
#endif

#endif /* CAM_OS_WRAPPER_H */
