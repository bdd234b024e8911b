// Audio input: the device and channel records and what the calls of the
// audio input share. Private to the audio input.
#ifndef MI_AI_INTERNAL_H
#define MI_AI_INTERNAL_H

#include "cam_os_hold.h"
#include "cam_os_wrapper.h"
#include "mi_ai.h"
#include "mi_ai_queue.h"
#include "mi_audio_lib.h"
#include "mi_frame.h"
#include "mi_sys.h"

#include <cstdio>

namespace mi_ai {

constexpr MI_U32 kWorkBufBytes = 25600;
constexpr MI_U32 kVqeConfigBytes = 428;

// Queue roles of a channel.
enum QueueRole {
    kQOres = 0,   // output-resampling input
    kQAecMic,     // echo-cancellation microphone input
    kQAecRef,     // echo-cancellation reference input
    kQVqe,        // voice-processing input
    kQEnc,        // encoder input
    kQAed,        // event-detection input
    kQSsl,        // localisation input
    kQBf,         // beam-forming input
    kQChnOut,     // channel output
    kQRefSink,    // resampled reference no stage uses
    kQResMic,     // voice-processing input resampling: microphone
    kQResRef,     // voice-processing input resampling: reference
    kQueueCount
};

struct Chn {
    MI_BOOL bEnabled = 0;
    MI_U32 u32ChnId = 0;
    // Save-to-file state.
    MI_BOOL bSaveOpen = 0;
    MI_AI_SaveFileCfg stSaveCfg{};
    FILE *apSaveFile[4] = {};  // aecAiIn, aecAoIn, vqeIn, vqeOut
    MI_U32 u32SaveBytes = 0;
    // The buffer taken by the last GetFrame, while it is held.
    MI_U32 u32HeldHandle = 0;
    bool bHeld = false;
    // Stage flags.
    MI_BOOL bResForVqe = 0;  // voice-processing input resampling exists
    MI_BOOL bOres = 0;       // output resampling
    MI_U32 u32OresRate = 0;
    MI_BOOL bVqeEnabled = 0;
    MI_BOOL bVqeAttrSet = 0;
    MI_AI_VqeConfig stVqeCfg{};
    MI_S32 s32VqeVolume = 0;
    MI_BOOL bAenc = 0;
    MI_BOOL bAed = 0;
    MI_BOOL bSsl = 0;
    MI_BOOL bBf = 0;
    MI_BOOL bSslWithBf = 0;  // beam forming has a fixed angle: localisation runs on its own
    // Encoding.
    MI_BOOL bAencAttrSet = 0;
    MI_AI_AencAttr stAencAttr{};
    void *pG726State = nullptr;
    // Event detection.
    void *pAedHandle = nullptr;
    MI_BOOL bAedAttrSet = 0;
    MI_AI_AedAttr stAedAttr{};
    MI_AI_AedResult stAedResult{};
    // Localisation.
    MI_BOOL bSslInitSet = 0;
    MI_BOOL bSslConfigSet = 0;
    MI_AI_SslInitAttr stSslInit{};
    MI_AI_SslConfigAttr stSslConfig{};
    void *pSslHandle = nullptr;
    char *pSslBuf = nullptr;
    MI_U32 u32SslFrames = 0;
    MI_S32 s32SslDoa = 0;
    // Beam forming.
    MI_BOOL bBfInitSet = 0;
    MI_BOOL bBfConfigSet = 0;
    MI_AI_BfInitAttr stBfInit{};
    MI_AI_BfConfigAttr stBfConfig{};
    void *pBfHandle = nullptr;
    char *pBfBuf = nullptr;
    MI_S32 s32BfAngle = 0;
    // Stage instances: handle and the library work buffer.
    void *pAecHandle = nullptr;
    char *pAecBuf = nullptr;
    void *pApcHandle = nullptr;
    char *pApcBuf = nullptr;
    void *pSrcHandle = nullptr;  // output resampling
    char *pSrcBuf = nullptr;
    void *pSrcMicHandle = nullptr;  // voice-processing input resampling
    char *pSrcMicBuf = nullptr;
    void *pSrcRefHandle = nullptr;
    char *pSrcRefBuf = nullptr;
    MI_AI_Queue q[kQueueCount];
    MI_U8 *apu8Work[3] = {};
    CamOsRwsem chnLock{};
    CamOsRwsem paramLock{};
    CamOsRwsem stageLock{};
    // Every record starts without a descriptor: descriptor 0 is stdin.
    MI_S32 s32Fd = -1;
    MI_U32 u32ExpectedSeq = 0;
    MI_BOOL bMute = 0;
};

struct Dev {
    MI_BOOL bEnabled = 0;
    MI_BOOL bAttrSet = 0;
    MI_U32 u32DevId = 0;
    MI_AudioDevAttr stAttr{};
    Chn chn[MI_AI_CHN_NUM_MAX];
    MI_AecLib aec{};
    MI_ApcLib apc{};
    MI_SrcLib src{};
    MI_G711Lib g711{};
    MI_G726Lib g726{};
    MI_AedLib aed{};
    MI_SslLib ssl{};
    MI_BfLib bf{};
    CamOsRwsem lock{};
};

extern Dev g_dev[MI_AI_DEV_NUM_MAX];

inline MI_S32 err(MI_U32 code) { return MI_ERR_CODE(E_MI_MODULE_ID_AI, code); }
int request(unsigned long code, void *payload);

// Sound-mode factor (1 mono and queue mode, 2 stereo; 0 and an error line
// for others) and bytes per sample (2; 0 and an error line for others).
MI_U32 sound_mode_channels(MI_U32 sound_mode);
MI_U32 sample_bytes(MI_U32 bit_width);
// Capacity of a chain queue: factor x sample size x points x 8 frames.
MI_S32 chain_queue_bytes(const MI_AudioDevAttr &a);
// First and one-past-last channel a call acts on: the channel itself, or
// every channel of the device in queue mode.
void chn_range(const Dev &d, MI_U32 chn, MI_U32 *first, MI_U32 *end);

// The rate the chain runs at after the voice-quality input resampling:
// the record's working rate whenever that resampling exists, else the
// device rate (one rule for every later stage).
MI_U32 chain_rate(const Dev &d, const Chn &c);
// Capacity of a stage queue that holds signal at rate and from which a
// stage draws block bytes at once: eight captured frames' worth at that
// rate, and never less than two blocks.
MI_S32 stage_queue_bytes(const MI_AudioDevAttr &a, MI_U32 rate, MI_U32 block);
// Makes an empty queue hold at least bytes (0, or NOMEM).
MI_S32 ensure_capacity(MI_AI_Queue *q, MI_S32 bytes);
// Save-to-file slots.
enum SaveFile { kSaveAecAiIn = 0, kSaveAecAoIn, kSaveVqeIn, kSaveVqeOut };
// Writes to a save file while the switch is on and the limit not reached;
// the warning names the file when it is not open.
void save_write(MI_U32 dev, Chn &c, SaveFile f, const void *data, size_t len);
bool save_below_limit(const Chn &c);

// Allocation for queues and working buffers (tests can make it fail).
void *ai_alloc(size_t n);
void ai_free(void *p);

// Read and write holds of an OS-wrapper read-write semaphore.
using cam_os::ReadHold;
using cam_os::WriteHold;

}  // namespace mi_ai

// Creates every lock once per process.
void _MI_AI_InitLock(void);

// The device-argument check of every call: without a device count the
// audio input has no driver and the call answers NOT_READY; an index
// outside the count is a caller bug.
#define MI_AI_CHECK_DEV(dev)                                                   \
    do {                                                                       \
        MI_U8 ai_devs_ = _MI_AI_GetDevNumOfChip();                             \
        if (ai_devs_ == 0) return mi_ai::err(E_MI_ERR_NOT_READY);              \
        MI_AI_ASSERT((dev) < ai_devs_);                                        \
    } while (0)
#define MI_AI_CHECK_CHN(dev, chn) \
    MI_AI_ASSERT((chn) < MI_AI_CHN_NUM_MAX && (chn) < mi_ai::g_dev[dev].stAttr.u32ChnCnt)

#define AI_ERR(...) MI_ERR_PRINT("ai", __VA_ARGS__)
#define AI_WRN(...) MI_WRN_PRINT("ai", __VA_ARGS__)

namespace mi_ai {
// Copies one stage attribute of a channel out under the device and stage read
// locks; the device must be enabled. `word` completes the call's own log line
// ("Dev%d has not been <word>.").
template <class T>
MI_S32 read_chn_attr(MI_U32 dev, MI_U32 chn, T Chn::*field, T *out, const char *word) {
    Dev &d = g_dev[dev];
    ReadHold dev_hold(&d.lock);
    ReadHold stage_hold(&d.chn[chn].stageLock);
    if (!d.bEnabled) {
        AI_ERR("Dev%d has not been %s.\n", static_cast<int>(dev), word);
        return err(E_MI_ERR_NOT_ENABLE);
    }
    *out = d.chn[chn].*field;
    return 0;
}

// Frees a library instance through the library's own free call, then its
// buffer; the first failure returns at once. `lib` names the library's calls
// in the log ("IaaBf" gives "IaaBf_Free ...").
inline MI_S32 free_lib_instance(void *&handle, char *&buf, int (*free_fn)(void *), const char *lib,
                                MI_U32 fail_code) {
    if (handle) {
        if (!free_fn) {
            AI_ERR("%s_Free function pointer is NULL!!!", lib);
            return err(E_MI_ERR_NULL_PTR);
        }
        if (free_fn(handle) != 0) {
            AI_ERR("%s_Free FAIL !!!!!!!!!!!!!!!!", lib);
            return err(fail_code);
        }
        handle = nullptr;
    }
    ai_free(buf);
    buf = nullptr;
    return 0;
}
}  // namespace mi_ai

// Stages run by the capture chain.
MI_S32 _MI_AI_DoAed(MI_U32 dev, MI_U32 chn, MI_AI_Queue *q);
MI_S32 _MI_AI_DoSsl(MI_U32 dev, MI_U32 chn, MI_AI_Queue *q);
MI_S32 _MI_AI_DoSrc(MI_U32 dev, MI_U32 chn, MI_AI_Queue *in, MI_AI_Queue *out);

MI_S32 _MI_AI_New_DoAEC(MI_U32 dev, MI_U32 chn, MI_SYS_PortBufInfo info, MI_AI_Queue *in, MI_AI_Queue *out);
MI_S32 _MI_AI_DoBf(MI_U32 dev, MI_U32 chn, MI_AI_Queue *in, MI_AI_Queue *out);
MI_S32 _MI_AI_DoVqe(MI_U32 dev, MI_U32 chn, MI_AI_Queue *in, MI_AI_Queue *out);
MI_S32 _MI_AI_DoAenc(MI_U32 dev, MI_U32 chn, MI_AI_Queue *in, MI_AI_Queue *out, const MI_AI_AencAttr *attr);
MI_S32 _MI_AI_SendToChnOutputPort(MI_U32 dev, MI_U32 chn, MI_AI_Queue *q, MI_AudioFrame *frm,
                                  MI_AudioEchoFrame *echo);
MI_S32 _MI_AI_SendToChnOutputPortForQueueMode(MI_U32 dev, MI_U32 chn, MI_AI_Queue *q, MI_AudioFrame *frm,
                                              MI_AudioEchoFrame *echo);
// Tears down every stage instance built on the channel (voice quality,
// resampling, encoding, detection, localisation, beam forming), with their
// queues, under the channel's stage lock.
void _MI_AI_TeardownStages(MI_U32 dev, MI_U32 chn);
// Tears down encoding, event detection, localisation and beam forming of
// one channel (instances, queues, dumps, flags), under the stage lock held
// by the caller.
void _MI_AI_TeardownSideStages(MI_U32 dev, MI_U32 chn);
void _MI_AI_TeardownAenc(MI_U32 dev, MI_U32 chn);
void _MI_AI_TeardownAed(MI_U32 dev, MI_U32 chn);
void _MI_AI_TeardownSsl(MI_U32 dev, MI_U32 chn);
void _MI_AI_TeardownBf(MI_U32 dev, MI_U32 chn);
// Save-to-file: closes the channel's four files.
void _MI_AI_CloseSaveFiles(MI_U32 dev, MI_U32 chn);

// Echo canceller, noise stage and resampling (their components).
MI_S32 _MI_AI_AecInit(MI_U32 dev, MI_U32 chn, const MI_AI_VqeConfig *cfg);
MI_S32 _MI_AI_AecConfig(MI_U32 dev, MI_U32 chn, const MI_AI_VqeConfig *cfg);
MI_S32 _MI_AI_AecDeinit(MI_U32 dev, MI_U32 chn);
MI_S32 _MI_AI_DoAecAlgorithm(MI_U32 dev, MI_U32 chn, const MI_SYS_PortBufInfo *info, MI_AI_Queue *in,
                             MI_AI_Queue *out);
MI_S32 _MI_AI_ApcInit(MI_U32 dev, MI_U32 chn, const MI_AI_VqeConfig *cfg);
MI_S32 _MI_AI_ApcConfig(MI_U32 dev, MI_U32 chn, const MI_AI_VqeConfig *cfg);
MI_S32 _MI_AI_ApcDeinit(MI_U32 dev, MI_U32 chn);
MI_S32 _MI_AI_GetSrcConvertMode(MI_U32 in_rate, MI_U32 out_rate);
MI_S32 _MI_AI_ReSmpInit(MI_U32 dev, MI_U32 chn, MI_U32 out_rate);
MI_S32 _MI_AI_SrcInitForVqe(MI_U32 dev, MI_U32 chn, MI_U32 work_rate);
MI_S32 _MI_AI_SrcDeinitForVqe(MI_U32 dev, MI_U32 chn);
// Releases the output converter of one channel (0, or NULL_PTR without the
// release entry).
MI_S32 _MI_AI_ReSmpDeinit(MI_U32 dev, MI_U32 chn);

// Library loaders of the audio input (one per library) and their twins.
int _MI_AI_OpenAecLib(MI_U32 dev);
int _MI_AI_OpenVqeLib(MI_U32 dev);
int _MI_AI_OpenSrcLib(MI_U32 dev);
int _MI_AI_OpenG711Lib(MI_U32 dev);
int _MI_AI_OpenG726Lib(MI_U32 dev);
int _MI_AI_OpenAedLib(MI_U32 dev);
int _MI_AI_OpenSslLib(MI_U32 dev);
int _MI_AI_OpenBfLib(MI_U32 dev);
void _MI_AI_CloseAecLib(MI_U32 dev);
void _MI_AI_CloseVqeLib(MI_U32 dev);
void _MI_AI_CloseSrcLib(MI_U32 dev);
void _MI_AI_CloseG711Lib(MI_U32 dev);
void _MI_AI_CloseG726Lib(MI_U32 dev);
void _MI_AI_CloseAedLib(MI_U32 dev);
void _MI_AI_CloseSslLib(MI_U32 dev);
void _MI_AI_CloseBfLib(MI_U32 dev);

#endif
