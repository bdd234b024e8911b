// Audio set-up: input and output device 0 at 8000 Hz mono, the speaker's
// volume and gain, the microphone level; and the speaker path
// SendFrameToAo that talk-back, ring tones and the AAC decoder share.
#include "app_audio.h"
#include "app_audio_test_hooks.h"
#include "app_log.h"
#include "app_video_internal.h"
#include "audio_internal.h"
#include "mi_ai.h"
#include "mi_ao.h"
#include "mi_sys.h"

#include <cstring>

namespace audio {

// Brings up the microphone and speaker devices, opens the recordings' encoder and starts the
// capture thread, then offers the shared speaker output and the level controls. AudioInit runs
// input before output and carries on past failing media-interface calls, each printing its own
// line. g_audio_ready is set as its last step and cleared by AudioDeinit; SetMicLevelForProfile
// does nothing while it is false. SendFrameToAo and SetSpeakerVolume do not look at it.
std::atomic<bool> g_audio_ready{false};

namespace {

constexpr MI_U32 kDev = 0;
constexpr MI_U32 kChn = 0;
constexpr MI_S32 kNormalVolumeDb = -40;
constexpr MI_S32 kQuietVolumeDb = -46;
constexpr MI_S32 kSrcGainDb = 20;
constexpr MI_S32 kSendTimeoutMs = 100;
constexpr MI_S32 kMicLevel = 8;
constexpr MI_S32 kMicLevelRecording = 6;

// Set-up calls print their failure and the set-up goes on.
#define AUDIO_CALL(call)                                                               \
    do {                                                                               \
        MI_S32 r_ = (call);                                                            \
        if (r_ != MI_SUCCESS) APP_ERR_AS("AudioInit", "%s Fail %#x", call_name(#call), \
                                         static_cast<unsigned>(r_));                   \
    } while (0)

// "MI_AI_Enable(kDev)" -> "MI_AI_Enable".
const char *call_name(const char *text) {
    // One buffer per thread, so the returned name holds only until that thread's next call_name.
    static thread_local char name[64];
    size_t n = std::strcspn(text, "(");
    // Names of 64 characters or more are cut to 63, leaving room for the terminator.
    if (n >= sizeof name) n = sizeof name - 1;
    std::memcpy(name, text, n);
    name[n] = '\0';
    return name;
}

MI_AudioDevAttr input_attr() {
    MI_AudioDevAttr a;
    std::memset(&a, 0, sizeof a);
    a.u32SampleRate = 8000;
    a.u32BitWidth = 0;
    a.u32I2sMode = 0;
    a.u32SoundMode = MI_AUDIO_SOUND_MODE_MONO;
    a.u32FrmNum = 6;
    // 320 samples at 8000 Hz are 40 ms, the exact block the capture thread's echo canceller works
    // on; a capture that is not a multiple of it leaves a remainder that is refused.
    a.u32PtNumPerFrm = AUDIO_FRAME_SAMPLES;
    a.u32ChnCnt = 1;
    a.u32Word10 = 1;
    return a;
}

// The voice-quality record: echo cancellation only, at 8000 Hz in
// 128-point blocks, with the station's fixed band, level, noise and gain
// tables for the libraries. It is stored, never enabled: the capture thread
// cancels the echo itself.
MI_AI_VqeConfig vqe_config() {
    MI_AI_VqeConfig v;
    std::memset(&v, 0, sizeof v);
    v.bAecOpen = 1;
    v.u32ChnNum = 1;
    v.u32WorkSampleRate = 8000;
    v.u32FrameSample = 128;
    v.u8AecFlag = 1;
    v.s16AecValue = 0;
    static const MI_U32 kAecBands[6] = {10, 20, 30, 40, 50, 60};
    // The copy is sized by the table, not the field, so a table must not grow past the array it
    // fills. The same holds for the tables below.
    std::memcpy(v.au32AecBand, kAecBands, sizeof kAecBands);
    // By reference, so that the 4 lands in the record and not in a copy.
    for (MI_U32 &level : v.au32AecLevel) level = 4;
    v.u32AnrParam1 = 15;
    v.u32AnrParam2 = 10;
    static const MI_U32 kAgcParams[6] = {40, 0, 0, 12, 1, 3};
    static const MI_S16 kAgcLevelsA[5] = {-80, -60, -40, -25, 0};
    static const MI_S16 kAgcLevelsB[5] = {-80, -80, -40, -25, 0};
    static const MI_S32 kAgcLimits[3] = {-3, -10, 100};
    std::memcpy(v.au32AgcParam, kAgcParams, sizeof kAgcParams);
    std::memcpy(v.as16AgcLevelA, kAgcLevelsA, sizeof kAgcLevelsA);
    std::memcpy(v.as16AgcLevelB, kAgcLevelsB, sizeof kAgcLevelsB);
    std::memcpy(v.as32AgcParam, kAgcLimits, sizeof kAgcLimits);
    return v;
}

// Attributes go in before the device is enabled, and the device is enabled before its channel. As
// AUDIO_CALL only prints, a failure early on can bring further failure lines from the steps that
// build on it.
void input_setup() {
    MI_AudioDevAttr a = input_attr();
    AUDIO_CALL(MI_AI_SetPubAttr(kDev, &a));
    AUDIO_CALL(MI_AI_GetPubAttr(kDev, &a));
    AUDIO_CALL(MI_AI_Enable(kDev));
    MI_ChnPort port = {E_MI_MODULE_ID_AI, kDev, kChn, 0};
    AUDIO_CALL(MI_SYS_SetChnOutputPortDepth(&port, 1, 8));
    AUDIO_CALL(MI_AI_EnableChn(kDev, kChn));
    MI_AI_VqeConfig v = vqe_config();
    AUDIO_CALL(MI_AI_SetVqeAttr(kDev, kChn, kDev, kChn, &v));
    AUDIO_CALL(MI_AI_GetVqeAttr(kDev, kChn, &v));
    AUDIO_CALL(MI_AI_SetVqeVolume(kDev, kChn, kMicLevel));
    APP_INFO_AS("AudioInit", "%d", kMicLevel);
}

void output_setup() {
    MI_AudioDevAttr a;
    std::memset(&a, 0, sizeof a);
    // Starts from the device's present attributes, so fields not assigned below keep their values;
    // if the read fails, they may stay at the zeros set above.
    AUDIO_CALL(MI_AO_GetPubAttr(kDev, &a));
    a.u32SampleRate = 8000;
    a.u32BitWidth = 0;
    a.u32I2sMode = 0;
    a.u32SoundMode = MI_AUDIO_SOUND_MODE_MONO;
    a.u32FrmNum = 0;
    a.u32PtNumPerFrm = AUDIO_FRAME_SAMPLES;
    a.u32ChnCnt = 1;
    a.u32Word10 = 1;
    AUDIO_CALL(MI_AO_SetPubAttr(kDev, &a));
    AUDIO_CALL(MI_AO_Enable(kDev));
    AUDIO_CALL(MI_AO_EnableChn(kDev, kChn));
    MI_S32 volume = 0;
    AUDIO_CALL(MI_AO_GetVolume(kDev, &volume));
    AUDIO_CALL(MI_AO_SetVolume(kDev, kNormalVolumeDb));
    AUDIO_CALL(MI_AO_SetSrcGain(kDev, kSrcGainDb));
}

}  // namespace

// The capture thread and the tone are stopped first, so neither uses a device while it is being
// disabled. Channels then go before their devices, the reverse of the set-up, and the encoder
// closes once the capture thread can no longer call it.
void AudioDeinit() {
    StopCaptureThread();
    StopRingTone();
    g_audio_ready.store(false);
    // The teardown goes on past a failing step, as the set-up does.
    MI_AI_DisableVqe(kDev, kChn);
    MI_AI_DisableChn(kDev, kChn);
    MI_AI_Disable(kDev);
    MI_AO_DisableAdec(kDev, kChn);
    MI_AO_DisableChn(kDev, kChn);
    MI_AO_Disable(kDev);
    CloseAACEncoder();
}

}  // namespace audio

// The encoder opens before the capture thread starts, since blocks captured without one are
// dropped from the recording's AAC. A repeated call sets the devices up again but opens no second
// encoder and starts no second thread.
extern "C" int AudioInit(void) {
    audio::input_setup();
    audio::output_setup();
    InitAACEncoder();
    audio::StartCaptureThread();
    audio::g_audio_ready.store(true);
    return 0;
}

extern "C" int SendFrameToAo(const uint8_t *pcm, uint32_t len) {
    MI_AudioFrame f;
    std::memset(&f, 0, sizeof f);
    f.apVirAddr[0] = const_cast<uint8_t *>(pcm);
    f.u32Len = len;
    // len is in bytes: 640 are one 40 ms frame. A failure is printed and returned, with no retry
    // here.
    MI_S32 r = MI_AO_SendFrame(audio::kDev, audio::kChn, &f, audio::kSendTimeoutMs);
    if (r != MI_SUCCESS) APP_ERR("MI_AO_SendFrame Fail %#x", static_cast<unsigned>(r));
    return r;
}

// Reads the profile type at the moment of the call, so it has to be called again after the type
// changes. AudioInit itself sets level 8 whatever the profile.
extern "C" void SetMicLevelForProfile(void) {
    if (!audio::g_audio_ready.load()) return;
    MI_S32 level = video::g_profile.type.load() != 0 ? audio::kMicLevelRecording : audio::kMicLevel;
    MI_S32 r = MI_AI_SetVqeVolume(audio::kDev, audio::kChn, level);
    if (r != MI_SUCCESS) APP_ERR("MI_AI_SetVqeVolume Fail %#x", static_cast<unsigned>(r));
}

// A quiet setting made before AudioInit does not last, because output_setup sets -40 dB again.
extern "C" void SetSpeakerVolume(uint8_t quiet) {
    MI_S32 r = MI_AO_SetVolume(audio::kDev, quiet ? audio::kQuietVolumeDb : audio::kNormalVolumeDb);
    if (r != MI_SUCCESS) APP_ERR("MI_AO_SetVolume Fail %#x", static_cast<unsigned>(r));
}
