// kova_ipc_ss_init: stream storage's start, called once by the
// application's card thread. The card monitor it starts makes the recorder
// ready once the card is writable.
#include <cstring>

#include "kova_stream_storage.h"
#include "kova_ipc_skill.h"
#include "ss_state.h"
#include "uni_log.h"

using namespace kova_ss;

// Checks the arguments, fills the shared manager's settings and starts the monitor thread, all
// under the API mutex so that two callers cannot both pass the init_state check. Bad arguments
// give -2; a repeated start or a thread that cannot be created gives -1.
extern "C" int kova_ipc_ss_init(const char *base_path, const StreamMediaInfo *info, uint32_t max_events_per_day) {
    if (base_path == nullptr || base_path[0] == '\0' || info == nullptr) {
        PR_ERR("the base path is null");
        return -2;
    }
    if (info->video_codec[0] > kMaxVideoCodec) {
        PR_ERR("video codec invalid %u", info->video_codec[0]);
        return -2;
    }
    std::lock_guard<std::mutex> lk(api_mutex());
    SsMgr &m = mgr();
    if (m.init_state.load() != 0) {
        PR_ERR("stream storage is inited already %u", m.init_state.load());
        return -1;
    }
    // strnlen looks at no more than kMaxPathLen + 1 bytes, enough to tell that a path is too long.
    if (strnlen(base_path, kMaxPathLen + 1) > kMaxPathLen) {
        PR_ERR("the base path is too long");
        return -2;
    }
    log_seq_open();
    PR_NOTICE("Init stream_storage.base_path:%s v:%u a:%u, max event per day %u", base_path, info->video_codec[0],
              info->audio_codec[MEDIA_CHANNEL_AUDIO], max_events_per_day);
    m.base_path = base_path;
    m.info = *info;
    m.max_events_per_day = max_events_per_day;
    m.pre_record_secs = 2;
    m.max_event_duration = kMaxEventDuration;
    m.write_mode = 0;
    // Set before the thread starts: the monitor loops while this is nonzero and could otherwise
    // leave at once.
    m.init_state = 1;
    try {
        m.monitor_thread = std::thread(monitor_thread_main);
    } catch (...) {
        PR_ERR("__thread_disk_monitor create failed ret[%d]", -1);
        // Back to 0, or a later call would be refused as already inited.
        m.init_state = 0;
        err_str(1, "thread_err");
        return -1;
    }
    const uint32_t one = 1;
    kova_ipc_skill_enable(IPC_SKILL_LOCAL_STORAGE, &one);
    err_str(1, "init_ok");
    PR_NOTICE("stream storage task init success");
    return 0;
}
