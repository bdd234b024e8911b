// Internal state of the video-encoder module shared by its source files.
#ifndef MI_VENC_INTERNAL_H
#define MI_VENC_INTERNAL_H

#include "cam_os_wrapper.h"
#include "mi_venc.h"

namespace mi_venc {

// One channel: its stream buffer and mapping, poll descriptor, pack
// counter, locks, custom maps and histogram copy.
struct ChnEntry {
    MI_U32 handle = 0;     // stream-buffer handle; 0 = none yet
    int poll_fd = 0;       // 0 or less: not opened
    MI_PHY phys = 0;       // mapped physical start
    MI_U8 *virt = nullptr; // mapping in the process
    MI_U32 size = 0;
    MI_U32 pack_counter = 0; // packs since the last end-of-frame pack
    MI_U32 held_packs = 0;   // packs taken and not yet put back
    bool skip_rest = false;  // a failed fetch left the rest of a frame behind
    CamOsMutex fetch_lock{};
    CamOsMutex map_lock{};
    CamOsMutex histo_lock{};
    // Custom maps.
    MI_U8 histo_configured = 0;
    MI_U32 map_size = 0;
    MI_PHY map_phys[2] = {0, 0};
    void *map_virt[2] = {nullptr, nullptr};
    MI_U8 map_next[2] = {0, 0};
    MI_U8 histo[48] = {};
};

extern ChnEntry g_chn[MI_VENC_MAX_CHN_NUM];

MI_S32 err(MI_U32 code);
int request(unsigned long code, void *payload);

}  // namespace mi_venc

// Unmaps and forgets the channel's custom maps (part of destroying it).
extern "C" MI_S32 _MI_VENC_ReleaseCustomMaps(MI_U32 chn);

#endif
