// Audio output: the device and channel records and what the calls of the
// audio output share. Private to the audio output.
#ifndef MI_AO_INTERNAL_H
#define MI_AO_INTERNAL_H

#include "cam_os_hold.h"
#include "cam_os_wrapper.h"
#include "mi_ao.h"
#include "mi_audio_lib.h"
#include "mi_audio_queue.h"
#include "mi_frame.h"

#include <cassert>
#include <cstddef>
#include <cstdio>

namespace mi_ao {

constexpr MI_S32 kQueueBytes = MI_AO_QUEUE_BYTES;
constexpr MI_U32 kSrcBlockSamples = 256;
constexpr MI_U32 kVqeBlockSamples = 128;
constexpr MI_U32 kG726Group = 60;
constexpr MI_U32 kG726MaxIn = 1200;
constexpr MI_U32 kG711MaxIn = 25600;

using cam_os::ReadHold;
using cam_os::WriteHold;

struct Chn {
    MI_BOOL bEnabled = 0;
    MI_BOOL bPaused = 0;
    // Resampling.
    MI_BOOL bResmp = 0;
    MI_U32 u32ResmpInRate = 0;
    // Voice quality.
    MI_BOOL bVqe = 0;
    MI_BOOL bVqeAttrSet = 0;
    MI_AO_VqeConfig stVqe{};
    // Decoding.
    MI_BOOL bAdecAttrSet = 0;
    MI_BOOL bAdec = 0;
    MI_AO_AdecConfig stAdec{};
    // Stage instances.
    void *pSrcHandle = nullptr;
    char *pSrcBuf = nullptr;
    void *pApcHandle = nullptr;
    char *pApcBuf = nullptr;
    void *pG726State = nullptr;
    // Stage input queues and the queue that feeds the driver.
    MI_AudioQueue qDec, qSrc, qVqe, qOut;
    // Stage input and output work buffers (kQueueBytes each).
    MI_U8 *pu8In = nullptr;
    MI_U8 *pu8Out = nullptr;
    MI_U64 u64StartNs = 0;  // monotonic time of the enable
    MI_U64 u64BytesSent = 0;
    CamOsRwsem stateLock{};
    CamOsRwsem pauseLock{};
    CamOsRwsem procLock{};
};

struct Dev {
    MI_BOOL bEnabled = 0;
    MI_BOOL bAttrSet = 0;
    MI_AudioDevAttr stAttr{};
    Chn chn[MI_AO_CHN_NUM_MAX];
    MI_ApcLib apc{};
    MI_SrcLib src{};
    MI_G711Lib g711{};
    MI_G726Lib g726{};
    CamOsRwsem lock{};
};

extern Dev g_dev[MI_AO_DEV_NUM_MAX];
extern const MI_AudioQueueOwner g_queue_owner;

inline MI_S32 err(MI_U32 code) { return MI_ERR_CODE(E_MI_MODULE_ID_AO, code); }
int request(unsigned long code, void *payload);

// The gate of the channel calls: NOT_ENABLE, with the caller's log line,
// while the device or the channel is not enabled (the channel line as a
// warning where chn_warns); 0 else.
MI_S32 check_enabled(const Dev &d, MI_U32 dev, MI_U32 chn, const char *dev_line = "Dev%d has not been enabled.\n",
                     const char *chn_line = "Dev%d Chn%d has not been enabled.\n", bool chn_warns = false);

// Allocation of queues, work buffers and library instances (tests can make
// it fail).
void *ao_alloc(size_t n);
void ao_free(void *p);

inline MI_S32 queue_init(MI_AudioQueue *q) { return _MI_AudioQueueInit(q, kQueueBytes, &g_queue_owner); }
inline void queue_deinit(MI_AudioQueue *q) { _MI_AudioQueueDeinit(q, &g_queue_owner); }

// Bytes per sample from a frame's bit width: 2 for 0, 4 for 1 (0 else).
inline MI_U32 sample_bytes(MI_U32 bit_width) { return bit_width == 0 ? 2 : (bit_width == 1 ? 4 : 0); }

// The payloads that carry only ids.
struct DevPayload {
    MI_U32 dev;
};
struct DevChnPayload {
    MI_U32 dev;
    MI_U32 chn;
};

// Dump kinds and their files.
enum DumpKind { kDumpUser = 0, kDumpPcm, kDumpVqe, kDumpRes, kDumpDec, kDumpKindCount };
enum DumpFile { kDfUser = 0, kDfDst, kDfVqeIn, kDfVqeOut, kDfResIn, kDfResOut, kDfDecIn, kDfDecOut, kDfCount };
void dump_write(DumpFile f, const void *data, size_t len);

}  // namespace mi_ao

namespace mi_ao {
// Prints the C library's assertion line, naming the module's source
// ("ao_api"), and aborts: a caller bug, in every build.
[[noreturn]] void assert_fail(const char *cond, unsigned line, const char *function);
}  // namespace mi_ao

#define MI_AO_ASSERT(cond)                                                             \
    do {                                                                               \
        if (!(cond)) ::mi_ao::assert_fail("(" #cond ")", __LINE__, __FUNCTION__);      \
    } while (0)

// The device check of every call: without a device count the audio output
// has no driver and the call answers NOT_READY; an index outside the count
// is a caller bug.
#define MI_AO_CHECK_DEV(dev)                                                  \
    do {                                                                      \
        MI_U8 ao_devs_ = _MI_AO_GetDevNumOfChip();                            \
        if (ao_devs_ == 0) return mi_ao::err(E_MI_ERR_NOT_READY);             \
        MI_AO_ASSERT((dev) < ao_devs_);                                       \
    } while (0)
#define MI_AO_CHECK_CHN(chn) MI_AO_ASSERT((chn) < (2))

#define AO_ERR(...) MI_ERR_PRINT("ao", __VA_ARGS__)
#define AO_WRN(...) MI_WRN_PRINT("ao", __VA_ARGS__)

MI_U8 _MI_AO_GetDevNumOfChip(void);
void _MI_AO_InitLock(void);
void _MI_AO_MsSleep(MI_U32 ms);

MI_S32 _MI_AO_OpenDumpFile(MI_U32 dev, MI_S32 kind);
MI_S32 _MI_AO_CloseDumpFile(MI_U32 dev, MI_S32 kind);
FILE *__MI_AO_OpenFile(const char *dir, MI_U32 dev, const char *name);

// Library loaders (1 loaded, 0 not) and their twins.
int _MI_AO_OpenVqeLib(MI_U32 dev);
int _MI_AO_OpenSrcLib(MI_U32 dev);
int _MI_AO_OpenG711Lib(MI_U32 dev);
int _MI_AO_OpenG726Lib(MI_U32 dev);
void _MI_AO_CloseVqeLib(MI_U32 dev);
void _MI_AO_CloseSrcLib(MI_U32 dev);
void _MI_AO_CloseG711Lib(MI_U32 dev);
void _MI_AO_CloseG726Lib(MI_U32 dev);

// Stages run by the frame path, from their input queue into out.
MI_S32 _MI_AO_DoAdec(MI_U32 dev, MI_U32 chn, MI_AudioQueue *in, MI_AudioQueue *out, const MI_AO_AdecConfig *cfg);
MI_S32 _MI_AO_DoSrc(MI_U32 dev, MI_U32 chn, const MI_AudioFrame *frm, MI_AudioQueue *in, MI_AudioQueue *out);
MI_S32 _MI_AO_DoVqe(MI_U32 dev, MI_U32 chn, const MI_AudioFrame *frm, MI_AudioQueue *in, MI_AudioQueue *out);
MI_S32 _MI_AO_SendToChnInputPort(MI_U32 dev, MI_U32 chn, MI_AudioQueue *q, const MI_AudioFrame *frm,
                                 MI_S32 timeout);

MI_S32 _MI_AO_GetSrcConvertMode(MI_U32 in_rate, MI_U32 out_rate);
MI_S32 _MI_AO_ReSmpInit(MI_U32 dev, MI_U32 chn, MI_U32 in_rate);
MI_S32 _MI_AO_AdecInit(MI_U32 dev, MI_U32 chn);
MI_S32 _MI_AO_G726Init(MI_U32 dev, void *state, MI_S32 bitrate);
MI_S32 _MI_AO_VqeInit(MI_U32 dev, MI_U32 chn);

// Releases every stage instance and queue of a channel (test reset).
void _MI_AO_TeardownStages(MI_U32 dev, MI_U32 chn);

#endif
