// Building, tearing down and rebuilding the video pipeline, and the video
// profile that decides its sizes and rate.
#include "app_audio.h"
#include "app_device_state.h"
#include "app_log.h"
#include "app_osd.h"
#include "app_time_task.h"
#include "app_video_internal.h"
#include "board/board.h"
#include "cus3a.h"
#include "mi_sensor.h"
#include "mi_sys.h"
#include "mi_vif.h"
#include "mi_vpe.h"

#include <cstring>
#include <mutex>

namespace video {

ProfileState g_profile;

namespace {

constexpr uint32_t kSensor = 0;
constexpr uint32_t kVifDev = 0, kVifChn = 0, kVifPort = 0;
constexpr uint32_t kVpeChn = 0;
constexpr uint32_t kVpeRate = 25;
constexpr uint32_t kVpeRunningMode = 24;
constexpr uint32_t kPixelFormatYuv = 11;

// Serialises the callers that change the pipeline: the command loop, the
// live-start hooks, the MP4 control thread and start-up.
std::recursive_mutex g_setup_mu;
bool g_built = false;
bool g_row_started[kVencRows] = {};

MI_ChnPort port(MI_ModuleId_e mod, uint32_t dev, uint32_t chn, uint32_t p) {
    return MI_ChnPort{static_cast<MI_U32>(mod), dev, chn, p};
}

// A failing call is printed with its name and ends the step.
#define VIDEO_TRY(call)                                                 \
    do {                                                                \
        MI_S32 r_ = (call);                                             \
        if (r_ != MI_SUCCESS) {                                         \
            APP_ERR("%s Fail %#x", video_call_name(#call), (unsigned)r_); \
            return r_;                                                  \
        }                                                               \
    } while (0)
// A failing call is printed and the step goes on.
#define VIDEO_NOTE(call)                                                \
    do {                                                                \
        MI_S32 r_ = (call);                                             \
        if (r_ != MI_SUCCESS) APP_ERR("%s Fail %#x", video_call_name(#call), (unsigned)r_); \
    } while (0)

// "MI_VPE_StartChn(kVpeChn)" -> "MI_VPE_StartChn".
const char *video_call_name(const char *text) {
    static thread_local char name[64];
    size_t n = std::strcspn(text, "(");
    if (n >= sizeof name) n = sizeof name - 1;
    std::memcpy(name, text, n);
    name[n] = '\0';
    return name;
}

MI_S32 StartVencChannel(int index, Size size, const VencChannelRow &crop_row) {
    if (index < 0 || index >= kVencRows) {
        APP_ERR("index is out of bounds!");
        return -1;
    }
    const VencChannelRow &row = VencChannelConfig[index];
    const uint32_t fps = g_profile.fps.load(std::memory_order_relaxed);
    MI_VPE_PortMode mode;
    std::memset(&mode, 0, sizeof mode);
    VIDEO_TRY(MI_VPE_GetPortMode(row.vpe_chn, row.vpe_port, &mode));
    mode.u16Width = size.w;
    mode.u16Height = size.h;
    mode.ePixelFormat = (row.codec == kCodecJpeg && row.bind_type == kBindTypeRealtime) ? 0 : kPixelFormatYuv;
    mode.u32Word3 = 0;
    VIDEO_TRY(MI_VPE_SetPortMode(row.vpe_chn, row.vpe_port, &mode));
    MI_ChnPort vpe_out = port(E_MI_MODULE_ID_VPE, 0, row.vpe_chn, row.vpe_port);
    VIDEO_TRY(MI_SYS_SetChnOutputPortDepth(&vpe_out, 0, 5));
    VIDEO_TRY(MI_VPE_EnablePort(row.vpe_chn, row.vpe_port));
    g_row_started[index] = true;
    if (crop_row.crop_w != 0 && crop_row.crop_h != 0) {
        MI_VPE_Crop crop{crop_row.crop_x, crop_row.crop_y, crop_row.crop_w, crop_row.crop_h};
        VIDEO_TRY(MI_VPE_SetPortCrop(row.vpe_chn, row.vpe_port, &crop));
    }
    MI_VENC_ChnAttr attr = ChannelAttr(row, size, fps);
    VIDEO_TRY(MI_VENC_CreateChn(row.venc_chn, &attr));
    if (row.codec == kCodecJpeg) {
        MI_VENC_ParamJpeg jpeg;
        std::memset(&jpeg, 0, sizeof jpeg);
        VIDEO_TRY(MI_VENC_GetJpegParam(row.venc_chn, &jpeg));
        const MI_U32 quality = attr.au32Word[MI_VENC_ATTR_RC_JPEG_QUALITY];
        jpeg.au32Word[0] = quality != 0 ? quality : 60;
        VIDEO_TRY(MI_VENC_SetJpegParam(row.venc_chn, &jpeg));
    }
    MI_U32 dev = 0;
    VIDEO_TRY(MI_VENC_GetChnDevid(row.venc_chn, &dev));
    const MI_U32 bind_flag = row.bind_type == kBindTypeHwRing ? 1 : 0;
    VIDEO_TRY(MI_VENC_SetInputBindFlag(row.venc_chn, &bind_flag));
    VIDEO_TRY(MI_VENC_StartRecvFrames(row.venc_chn));
    MI_ChnPort venc_in = port(E_MI_MODULE_ID_VENC, dev, row.venc_chn, 0);
    VIDEO_TRY(MI_SYS_BindChnPortEx(&vpe_out, &venc_in, kVpeRate, fps, row.bind_type,
                                   row.bind_type == kBindTypeHwRing ? size.h : 0));
    return MI_SUCCESS;
}

void StartAllVencChannels() {
    const uint32_t type = g_profile.type.load(std::memory_order_relaxed);
    const Size record{g_profile.record_w.load(std::memory_order_relaxed),
                      g_profile.record_h.load(std::memory_order_relaxed)};
    for (int i = 0; i < kVencRows; ++i) {
        const VencChannelRow &row = VencChannelConfig[i];
        if (row.enabled != 1 || row.held != 0) continue;
        StartVencChannel(i, ChannelSize(row, i, type, record), row);
    }
}

MI_S32 BuildPipeline() {
    g_built = true;  // whatever stands after a failure is taken down next time
    // The 3A side starts with the processing channel and stops before it goes.
    static const MI_VPE_Cus3AHooks k3AHooks = {Cus3A_StartChannel, Cus3A_StopChannel};
    VIDEO_NOTE(MI_VPE_RegisterCus3AHooks(&k3AHooks));
    const Size sensor{g_profile.sensor_w.load(std::memory_order_relaxed),
                      g_profile.sensor_h.load(std::memory_order_relaxed)};
    VIDEO_NOTE(MI_SENSOR_SetModeFlag(kSensor, 0));
    VIDEO_NOTE(MI_SENSOR_Enable(kSensor));
    const uint32_t vif_rate = VifRate(sensor.h);
    APP_INFO_AS("VideoInit", "%dx%d %dfps", sensor.w, sensor.h, (int)vif_rate);
    MI_VIF_DevAttr dev;
    std::memset(&dev, 0, sizeof dev);
    dev.au32Word[4] = 2;
    VIDEO_NOTE(MI_VIF_SetDevAttr(kVifDev, &dev));
    VIDEO_NOTE(MI_VIF_EnableDev(kVifDev));
    const VifCapture cap = VifCaptureFor(sensor, vif_rate);
    MI_VIF_ChnPortAttr vif;
    std::memset(&vif, 0, sizeof vif);
    vif.u16CapX = cap.x;
    vif.u16CapY = cap.y;
    vif.u16CapWidth = cap.w;
    vif.u16CapHeight = cap.h;
    vif.u16DestWidth = cap.dst_w;
    vif.u16DestHeight = cap.dst_h;
    vif.u32Mode = 3;
    VIDEO_NOTE(MI_VIF_SetChnPortAttr(kVifChn, kVifPort, &vif));
    MI_ChnPort vif_out = port(E_MI_MODULE_ID_VIF, kVifDev, kVifChn, kVifPort);
    VIDEO_NOTE(MI_SYS_SetChnOutputPortDepth(&vif_out, 0, 6));
    VIDEO_NOTE(MI_VIF_EnableChnPort(kVifChn, kVifPort));
    VIDEO_NOTE(MI_SENSOR_SetFlagPair(kSensor, 0, 0));
    VIDEO_NOTE(MI_VPE_SetChnMode(kVpeChn, 0));

    MI_VPE_ChannelPara para;
    std::memset(&para, 0, sizeof para);
    VIDEO_NOTE(MI_VPE_SetChnParam(kVpeChn, &para));
    MI_VPE_ChannelAttr attr;
    std::memset(&attr, 0, sizeof attr);
    attr.au32Word[0] = static_cast<uint32_t>(sensor.w) | static_cast<uint32_t>(sensor.h) << 16;
    attr.au32Word[24] = kVpeRunningMode;
    printf("beal.......mode %d %d  .....\n", 24, (int)attr.au32Word[24]);
    VIDEO_TRY(MI_VPE_CreateChn(kVpeChn, &attr));
    VIDEO_TRY(MI_VPE_StartChn(kVpeChn));
    MI_ChnPort vpe_in = port(E_MI_MODULE_ID_VPE, 0, kVpeChn, 0);
    VIDEO_TRY(MI_SYS_BindChnPortEx(&vif_out, &vpe_in, vif_rate, kVpeRate, kBindTypeRealtime, 0));
    StartAllVencChannels();
    return MI_SUCCESS;
}

void TearDownPipeline() {
    for (int i = 0; i < kVencRows; ++i) {
        if (!g_row_started[i]) continue;
        g_row_started[i] = false;
        const VencChannelRow &row = VencChannelConfig[i];
        MI_ChnPort vpe_out = port(E_MI_MODULE_ID_VPE, 0, row.vpe_chn, row.vpe_port);
        MI_U32 dev = 0;
        if (MI_VENC_GetChnDevid(row.venc_chn, &dev) == MI_SUCCESS) {
            MI_ChnPort venc_in = port(E_MI_MODULE_ID_VENC, dev, row.venc_chn, 0);
            VIDEO_NOTE(MI_SYS_UnbindChnPort(&vpe_out, &venc_in));
            VIDEO_NOTE(MI_VENC_StopRecvFrames(row.venc_chn));
            VIDEO_NOTE(MI_VENC_StopRecvFrames(row.venc_chn));
            VIDEO_NOTE(MI_VENC_DestroyChn(row.venc_chn));
        }
        VIDEO_NOTE(MI_VPE_DisablePort(row.vpe_chn, row.vpe_port));
    }
    MI_ChnPort vif_out = port(E_MI_MODULE_ID_VIF, kVifDev, kVifChn, kVifPort);
    MI_ChnPort vpe_in = port(E_MI_MODULE_ID_VPE, 0, kVpeChn, 0);
    VIDEO_NOTE(MI_SYS_UnbindChnPort(&vif_out, &vpe_in));
    VIDEO_NOTE(MI_VPE_StopChn(kVpeChn));
    VIDEO_NOTE(MI_VPE_DestroyChn(kVpeChn));
    VIDEO_NOTE(MI_VIF_DisableChnPort(kVifChn, kVifPort));
    VIDEO_NOTE(MI_VIF_DisableDev(kVifDev));
    VIDEO_NOTE(MI_SENSOR_Disable(kSensor));
    g_built = false;
}

// The encoder thread must be out of every encoder call before anything is
// torn down: packs it still holds point into the channel's mapping, which
// the destroy unmaps. Raising the flag first makes it feed black frames
// instead of starting another pass; taking the lock waits for the pass
// under way.
struct RebuildWindow {
    RebuildWindow() {
        g_profile.rebuild.store(1);
        LockEncoders();
    }
    ~RebuildWindow() {
        UnlockEncoders();
        g_profile.rebuild.store(0);
    }
};

// Icons live on the video-processing ports that a rebuild tears down: they
// are hidden before and shown again on the new ports, keeping their
// countdowns.
void restart_locked() {
    const uint32_t icons = OsdHideForRebuild();
    {
        RebuildWindow w;
        if (g_built) TearDownPipeline();
        BuildPipeline();
    }
    OsdShowAgain(icons);
}

void print_profile() {
    APP_INFO_AS("SetVideoDynamicsInfo", "sensor w:%d h:%d record w:%d h:%d rate:%d type:%d", g_profile.sensor_w.load(),
                g_profile.sensor_h.load(), g_profile.record_w.load(), g_profile.record_h.load(), g_profile.fps.load(),
                (int)g_profile.type.load());
}

}  // namespace

}  // namespace video

using namespace video;

extern "C" int SysInit(void) {
    board_system("rm /OTABurnStart");
    MI_S32 r = MI_SYS_Init();
    if (r != MI_SUCCESS) APP_ERR("MI_SYS_Init Fail %#x", (unsigned)r);
    OsdInit();
    g_profile.sensor_w.store(1920);
    g_profile.sensor_h.store(1080);
    g_profile.fps.store(kFullRate);
    DeviceState.video_profile[0].requested.store(4);
    DeviceState.video_profile[1].requested.store(2);
    DeviceState.video_profile[2].requested.store(4);
    g_profile.run.store(1);
    LoadBlackFrames();
    if (!StartEncoderThread()) return -1;
    return 0;
}

extern "C" int SetVideoDynamicsInfo(int type) {
    std::lock_guard<std::recursive_mutex> lk(g_setup_mu);
    const uint8_t size_code = DeviceState.video_profile[0].requested.load();
    const uint8_t quality_code = DeviceState.video_profile[1].requested.load();
    const uint8_t rate_code = DeviceState.video_profile[2].requested.load();
    Profile p;
    const bool ok = ProfileFromCodes(size_code, quality_code, rate_code, static_cast<uint32_t>(type), &p);
    if (rate_code >= kRateCodeCount) APP_ERR("rate code %u is not in the table: %d fps", rate_code, kFullRate);
    if (ok) {
        g_profile.sensor_w.store(p.sensor.w);
        g_profile.sensor_h.store(p.sensor.h);
        g_profile.record_w.store(p.record.w);
        g_profile.record_h.store(p.record.h);
        g_profile.fps.store(p.fps);
        g_profile.type.store(static_cast<uint32_t>(type));
        // The profile is printed before the rebuild, whose lines follow it.
        print_profile();
        SetMicLevelForProfile();
        restart_locked();
        DeviceState.video_profile[0].current.store(size_code);
        DeviceState.video_profile[1].current.store(quality_code);
        DeviceState.video_profile[2].current.store(rate_code);
        return 0;
    }
    print_profile();
    return -1;
}

extern "C" int VideoInit(void) {
    std::lock_guard<std::recursive_mutex> lk(g_setup_mu);
    // Start-up builds the pipeline through the profile step already; a
    // second build would only meet the channels that stand.
    if (g_built) return 0;
    RebuildWindow w;
    return BuildPipeline();
}

extern "C" void VideoDeinit(void) {
    std::lock_guard<std::recursive_mutex> lk(g_setup_mu);
    RebuildWindow w;
    if (g_built) TearDownPipeline();
}

extern "C" void VideoRestart(void) {
    std::lock_guard<std::recursive_mutex> lk(g_setup_mu);
    restart_locked();
}

extern "C" void RequestKeyFrames(void) {
    // Never waits for a rebuild: the recording start asks under its writer
    // lock, which the encoder thread may need before the rebuild can take
    // the encoders. Encoders being rebuilt start with a key frame anyway.
    std::unique_lock<std::recursive_mutex> lk(g_setup_mu, std::try_to_lock);
    if (!lk.owns_lock() || !g_built) return;
    VIDEO_NOTE(MI_VENC_RequestIdr(VencChannelConfig[0].venc_chn, 1));
    VIDEO_NOTE(MI_VENC_RequestIdr(VencChannelConfig[1].venc_chn, 1));
}
