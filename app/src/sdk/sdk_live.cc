// Phone-app sessions: the P2P transfer's start, its event callback, the
// live hooks that decide when real video flows and how the overlay and the
// indoor unit follow the viewers, and the talk-back audio.
#include "app_sdk.h"

#include "app_device_state.h"
#include "app_gpio.h"
#include "app_indoor_frame.h"
#include "app_log.h"
#include "app_record.h"
#include "app_talk_loop.h"
#include "app_time_task.h"
#include "kova_g711.h"
#include "kova_ipc_p2p.h"
#include "kova_stream_storage.h"
#include "osd/app_osd.h"
#include "video/app_video.h"
#include "app_sdk_test_hooks.h"
#include "sdk_ports.h"

#include "kova/media_types.h"
#include "media_feed.h"

#include "board/board.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr uint8_t kCmdSpeakerOn = 10;
constexpr uint8_t kCmdPlaybackBrowse = 16;
constexpr uint8_t kCmdLiveStart = 18;
constexpr uint8_t kCmdCardRequest = 30;
constexpr uint16_t kLiveStartDelayTicks = 10;
constexpr uint16_t kTalkExpiryTicks = 100;
constexpr uint32_t kRecordingProfile = 1;
constexpr uint32_t kCapabilityAnswer = 7;
constexpr uint32_t kTalkRate = 8000;
constexpr uint32_t kTalkBits = 16;
constexpr uint32_t kTalkMono = 0;
// Talk frames are decoded this many code bytes at a time (one 40-ms frame
// of 8000 Hz audio), whatever length the phone sends.
constexpr uint32_t kTalkChunk = 320;

// A phone browses the card (activity mode 4) from its day query for as
// long as the session it asked through stays open and it keeps acting: a
// query, playback or download order at most a minute ago, or a playback or
// download of it that runs, for at most the longest card event (600 s) and
// a minute more. A playback or download that ended, however it ended (the
// phone's stop, played or sent to its end, failed), and one the phone
// paused count as an order at that time; the playback and the download of
// a phone are followed apart, as one may run beside the other. A phone that
// left or went quiet gives the card back to the indoor unit's recordings.
constexpr uint64_t kBrowseIdleMs = 60 * 1000;
constexpr uint64_t kBrowseMediaMs = 660 * 1000;
constexpr uint8_t kActivityRecording = 2;
constexpr uint8_t kActivityBrowsing = 4;

struct MediaState {
    bool runs = false;
    bool paused = false;  // the phone paused the one that ran
};
enum MediaKind { kPlayback, kDownload, kMediaKinds };
struct BrowsingClient {
    bool acted = false;    // an order since browsing began
    uint64_t last_ms = 0;  // monotonic, of the last order
    std::array<MediaState, kMediaKinds> media;
    bool media_runs() const { return media[kPlayback].runs || media[kDownload].runs; }
};
// Session slots: the transfer takes at most 30 clients.
constexpr uint32_t kBrowseClients = 32;
std::mutex g_browse_mu;
std::array<BrowsingClient, kBrowseClients> g_browse;
uint64_t g_browse_orders = 0;  // orders counted, to see one come meanwhile

// What an order or end does to the client's playback or download: a pause
// holds only one that runs, a resume goes on only with one paused.
enum class Media { kKeep, kStart, kEnd, kPause, kResume };

// One order of the phone's client, or an end of its playback or download
// (kind); a day query (enter) starts browsing, and so does a playback or
// download that starts or goes on again (the phone may have sat on its list
// longer than browsing lasts without an order).
void browse_action(uint32_t client, Media media, MediaKind kind = kPlayback, bool enter = false) {
    std::lock_guard<std::mutex> lock(g_browse_mu);
    if (enter) DeviceState.activity_mode.store(kActivityBrowsing);
    ++g_browse_orders;
    if (client >= kBrowseClients) return;
    BrowsingClient &c = g_browse[client];
    c.acted = true;
    c.last_ms = board_monotonic_ms();
    MediaState &m = c.media[kind];
    switch (media) {
    case Media::kKeep: break;
    case Media::kStart:
    case Media::kEnd:
        m.runs = media == Media::kStart;
        m.paused = false;
        break;
    case Media::kPause:
        m.paused = m.runs || m.paused;
        m.runs = false;
        break;
    case Media::kResume:
        m.runs = m.paused;
        m.paused = false;
        break;
    }
    if (m.runs && (media == Media::kStart || media == Media::kResume))
        DeviceState.activity_mode.store(kActivityBrowsing);
}

// A playback or download of the client ended without its stop order.
void playback_ended(uint8_t client) { browse_action(client, Media::kEnd, kPlayback); }
void download_ended(uint32_t client) { browse_action(client, Media::kEnd, kDownload); }

// The session's state is asked without the browsing lock held: the
// transfer's quit holds its own lock while its sessions end and raise
// their stop events here.
bool client_browses(uint32_t client, const BrowsingClient &c, uint64_t now) {
    if (!c.acted) return false;
    const uint64_t idle = now > c.last_ms ? now - c.last_ms : 0;
    if (idle >= (c.media_runs() ? kBrowseMediaMs : kBrowseIdleMs)) return false;
    return AppSdkPorts().p2p_client_connected(client) == 1;
}

std::atomic<bool> g_p2p_started{false};
std::atomic<uint32_t> g_clarity{0};

// The live hooks run on the session threads and the streaming gateway's
// thread; one at a time, so the viewer count and what follows from it
// (live flag, overlay, talk slot) stay consistent.
std::mutex g_live_mu;

uint8_t calling_door() { return g_calling_door.load(); }

TimeTaskSlot door_talk_slot(uint8_t door) {
    return static_cast<TimeTaskSlot>(TT_DOOR0_TALK + (door < INDOOR_DOOR_COUNT ? door : 0));
}

void show_item(int item, uint16_t refresh, uint16_t display) { AppSdkPorts().show_item(item, refresh, display); }

// Hiding an item also stops its blink and display countdowns.
void hide_item(int item) {
    AppSdkPorts().hide_item(item);
    if (item < TT_ICON_COUNT) {
        g_osd_item_countdown[item].refresh.store(TT_STOPPED);
        g_osd_item_countdown[item].display.store(TT_STOPPED);
    }
}

// Quiet while the indoor unit's audio runs on door 0.
void set_talk_volume() {
    bool quiet = calling_door() == 0 && DeviceState.indoor_audio_flag.load() != 0;
    AppSdkPorts().set_speaker_volume(quiet ? 1 : 0);
}

uint8_t viewers_up() {
    uint8_t n = DeviceState.live_viewer_count.load();
    if (n < 255) ++n;
    DeviceState.live_viewer_count.store(n);
    return n;
}

uint8_t viewers_down() {
    uint8_t n = DeviceState.live_viewer_count.load();
    if (n > 0) --n;
    DeviceState.live_viewer_count.store(n);
    return n;
}

void viewer_left() {
    std::lock_guard<std::mutex> lock(g_live_mu);
    SdkPorts &p = AppSdkPorts();
    uint8_t n = viewers_down();
    bool indoor_talk = g_indoor_talk_flag.load() != 0;
    if (n == 1) {
        DeviceState.speaker_active.store(0);
        if (!indoor_talk) hide_item(OSD_ITEM_TALK);
        hide_item(OSD_ITEM_LOCAL);
    } else if (n == 0) {
        TimeTaskSet(TT_LIVE_START_DELAY, TT_STOPPED);
        if (p.mp4_recording()) p.post_mp4_ctrl(0, 1, 0, 0);
        if (!indoor_talk) hide_item(OSD_ITEM_TALK);
        DeviceState.live_flag.store(0);
        p.responed_doorbell(0, 1);
        p.responed_doorbell(1, 1);
        // Its expiry tells the indoor unit and resets the calling door.
        TimeTaskSet(door_talk_slot(calling_door()), kTalkExpiryTicks);
    }
}

uint32_t word(const void *record, int i) { return static_cast<const uint32_t *>(record)[i]; }

void playback_day_query(void *record) {
    SdkPorts &p = AppSdkPorts();
    auto *q = static_cast<P2pDayQueryRecord *>(record);
    printf("Dbg:pb_ts query by day: idx[%d]%d-%d-%d\r\n", q->client, q->year, q->month, q->day);
    DayQuery dq{};
    dq.client = q->client;
    dq.year = q->year;
    dq.month = q->month;
    dq.day = q->day;
    // the block is allocated for an empty day too: only a listing is kept
    if (p.seek_day(&dq) == 0) {
        q->list = dq.result;
    } else {
        q->list = nullptr;
        free(dq.result);
    }
    browse_action(q->client, Media::kKeep, kPlayback, true);
    uint8_t door = calling_door();
    p.post_indoor_cmd(kCmdPlaybackBrowse, door, DeviceState.live_viewer_count.load(), 0);
    TimeTaskSet(door_talk_slot(door), TT_STOPPED);
    g_calling_door.store(0);
    p.audio_path(AUDIO_PATH_CLOUD);
}

void playback_month_query(void *record) {
    auto *q = static_cast<P2pMonthQueryRecord *>(record);
    printf("Dbg:pb query by month: %d-%d\r\n", q->year, q->month);
    browse_action(q->client, Media::kKeep);
    MonthQuery mq{};
    mq.client = q->client;
    mq.year = q->year;
    mq.month = q->month;
    AppSdkPorts().seek_month(&mq);
    q->days = mq.day_bits;
}

void playback_start(const void *record) {
    SdkPorts &p = AppSdkPorts();
    uint32_t client = word(record, 0), start = word(record, 1), end = word(record, 2), from = word(record, 3);
    printf("Dbg:PB StartTS idx:%d %u [%u %u]\r\n", client, from, start, end);
    if (client <= 255) {
        // The one that runs ends first (its end told as it comes), and the
        // new one counts as running before it starts: one that ends at once
        // (a file that does not read) tells its end from its own thread,
        // maybe before the start returns, and that end must come last.
        p.stop_playback();
        browse_action(client, Media::kStart);
        if (p.start_playback(from, start, end, static_cast<uint8_t>(client)) == 0) return;
    }
    browse_action(client, Media::kEnd);
    p.playback_send_finish(static_cast<int>(client));
}

// A phone's stop, pause or resume of its playback (a client that cannot
// have one has none to order).
void playback_order(void (*order)(uint8_t client), uint32_t client) {
    if (client <= 255) order(static_cast<uint8_t>(client));
}

void set_clarity(const void *record) {
    uint32_t v = word(record, 0);
    printf("Dbg:set clarity:%d\r\n", v);
    if (v == 0 || v == 1) {
        g_clarity.store(v);
        printf("Dbg:set clarity:%d OK\r\n", v);
    }
}

void download_start(const void *record) {
    SdkPorts &p = AppSdkPorts();
    uint32_t client = word(record, 0);
    // The record is {client, start, end}, the fragment's layout; the phone's
    // times are UTC, as the card's event names are.
    SsPbFragment frag{client, word(record, 1), word(record, 2)};
    if (p.ss_download_pre(client, &frag) == 0) {
        browse_action(client, Media::kStart, kDownload);
        p.ss_download_set_status(client, 1);
        return;
    }
    // An order, that leaves a download of the client that runs (the reason
    // for a refusal) running.
    browse_action(client, Media::kKeep, kDownload);
    // No event of the card starts then: the phone is told, not left waiting.
    p.download_status(client, SS_DL_STATUS_FAILED);
}

// Events that carry no record of their own beyond what is printed.
bool needs_record(int event) { return event != 16 && event != 17; }

void dispatch_event(int event, void *record) {
    SdkPorts &p = AppSdkPorts();
    switch (event) {
    case 0:
        printf("Dbg:chn[%u] video start\r\n", word(record, 0));
        Kova_VideoStart();
        break;
    case 1:
        printf("Dbg:chn[%u] video stop\r\n", word(record, 0));
        Kova_VideoStop();
        break;
    case 2: printf("Dbg:chn[%u] audio start\r\n", word(record, 0)); break;
    case 3: printf("Dbg:chn[%u] audio stop\r\n", word(record, 0)); break;
    case 4: set_clarity(record); break;
    case 5:
        static_cast<uint32_t *>(record)[0] = g_clarity.load();
        printf("Dbg:query larity:%d\r\n", g_clarity.load());
        break;
    case 6: printf("Dbg:live quality %d -> %d\r\n", word(record, 1), word(record, 2)); break;
    case 7: printf("Dbg:pb idx:%d quality %d -> %d\r\n", word(record, 0), word(record, 1), word(record, 2)); break;
    case 8: playback_month_query(record); break;
    case 9: playback_day_query(record); break;
    case 10: playback_start(record); break;
    case 11:
        printf("Dbg:PB Pause idx:%d\r\n", word(record, 0));
        browse_action(word(record, 0), Media::kPause);
        playback_order(p.pause_playback, word(record, 0));
        break;
    case 12:
        printf("Dbg:PB Resume idx:%d\r\n", word(record, 0));
        browse_action(word(record, 0), Media::kResume);
        playback_order(p.resume_playback, word(record, 0));
        break;
    case 13:
        printf("Dbg:PB idx:%d mute\r\n", word(record, 0));
        p.ss_pb_set_status(word(record, 0), 0);
        break;
    case 14:
        printf("Dbg:PB idx:%d unmute\r\n", word(record, 0));
        p.ss_pb_set_status(word(record, 0), 1);
        break;
    case 15:
        printf("Dbg:PB Stop idx:%d\r\n", word(record, 0));
        browse_action(word(record, 0), Media::kEnd);
        playback_order(p.stop_playback_of, word(record, 0));
        p.ss_pb_stop(word(record, 0));
        break;
    case 16:
        printf("Dbg:enable audio speaker\r\n");
        printf("enable speaker %d \r\n", 1);
        Kova_SpeakerEnable();
        break;
    case 17:
        printf("Dbg:disable audio speaker\r\n");
        printf("enable speaker %d \r\n", 0);
        Kova_SpeakerDisable();
        break;
    case 18: static_cast<uint32_t *>(record)[1] = kCapabilityAnswer; break;
    case 19: download_start(record); break;
    case 20:
    case 21:
    case 22:
    case 23:
        // Stopped or cancelled: no download runs; paused: it holds; resumed:
        // a paused one runs again.
        browse_action(word(record, 0),
                      event == 21   ? Media::kPause
                      : event == 22 ? Media::kResume
                                    : Media::kEnd,
                      kDownload);
        p.ss_download_set_status(word(record, 0), static_cast<uint32_t>(event - 18));
        break;
    case 100:
        printf("Dbg:streaming start type %d\r\n", word(record, 0));
        Kova_StreamStart();
        break;
    case 101:
        printf("Dbg:streaming stop type %d\r\n", word(record, 0));
        Kova_StreamStop();
        break;
    default: break;
    }
}

// The session server's callback types, onto the application's callbacks.
int on_event(TransferEvent event, void *record) { return __KOVA_APP_p2p_event_cb(static_cast<int>(event), record); }
void on_recv_audio(const P2pTalkFrame *frame, int) { IPC_APP_rev_audio_cb(frame, 0); }
void on_recv_video(const void *frame, int) { IPC_APP_rev_video_cb(frame, 0); }

}  // namespace

extern "C" int InitP2PTransfer(uint32_t max_users) {
    bool expected = false;
    if (!g_p2p_started.compare_exchange_strong(expected, true)) {
        printf("Dbg:P2P Is Already Inited\r");
        return -1;
    }
    printf("Dbg:Init P2P With Max Users:%u\r\n", max_users);
    P2pTransferInitParam param;
    std::memset(&param, 0, sizeof param);
    param.on_recv_video_cb = on_recv_video;
    param.on_recv_audio_cb = on_recv_audio;
    param.audio_codec = MEDIA_AUDIO_CODEC_G711U;
    param.audio_sample = kTalkRate;
    param.audio_databits = kTalkBits;
    param.audio_channel = kTalkMono;
    param.on_event_cb = on_event;
    param.max_client_num = max_users;
    param.media_info = g_stream_media_info;
    // A browser that lost its picture asks for a key frame as a new viewer does.
    if (AppSdkPorts().set_key_frame_request) AppSdkPorts().set_key_frame_request(RequestKeyFrames);
    // Playbacks and downloads that end by themselves end the phone's media.
    if (AppSdkPorts().set_playback_end) AppSdkPorts().set_playback_end(playback_ended);
    if (AppSdkPorts().set_download_end) AppSdkPorts().set_download_end(download_ended);
    return AppSdkPorts().tranfser_init(&param);
}

extern "C" int __KOVA_APP_p2p_event_cb(int event, void *record) {
    APP_ERR_AS("__KOVA_APP_p2p_event_cb", "p2p rev event cb=[%d] ", event);
    if (event < 0 || event > 101) return 0;
    if (!record && needs_record(event)) {
        APP_ERR("event %d without its record ignored", event);
        return -1;
    }
    dispatch_event(event, record);
    return 0;
}

extern "C" void IPC_APP_rev_video_cb(const void *, uint32_t) {}

extern "C" void IPC_APP_rev_audio_cb(const void *frame, uint32_t) {
    const auto *f = static_cast<const P2pTalkFrame *>(frame);
    if (!f || !f->data) return;
    PlayTalkAudio(f->data, f->length, kTalkRate, kTalkBits, kTalkMono);
}

extern "C" void PlayTalkAudio(const uint8_t *frame, uint32_t len, uint32_t, uint32_t, uint32_t) {
    SdkPorts &p = AppSdkPorts();
    if (!frame || len == 0 || p.ring_tone_playing()) return;
    int16_t pcm[kTalkChunk];
    for (uint32_t at = 0; at < len; at += kTalkChunk) {
        uint32_t n = len - at < kTalkChunk ? len - at : kTalkChunk;
        uint32_t out_len = 0;
        if (kova_g711_decode(KOVA_G711_ULAW, frame + at, static_cast<int32_t>(n), pcm, &out_len) != 0) return;
        p.send_frame_to_ao(reinterpret_cast<const uint8_t *>(pcm), out_len);
    }
}

extern "C" void Kova_VideoStart(void) {
    std::lock_guard<std::mutex> lock(g_live_mu);
    SdkPorts &p = AppSdkPorts();
    if (DeviceState.live_viewer_count.load() == 0) {
        // Item 4's countdowns are left as they are.
        p.hide_item(OSD_ITEM_LOCAL);
        if (p.video_profile_type() == kRecordingProfile) p.set_video_dynamics(0);
    }
    uint8_t n = viewers_up();
    if (DeviceState.speaker_active.load() && n > 1) show_item(OSD_ITEM_TALK, 25, TT_STOPPED);
    TimeTaskSet(TT_LIVE_START_DELAY, kLiveStartDelayTicks);
    uint8_t door = calling_door();
    p.post_indoor_cmd(kCmdLiveStart, door, 0, 0);
    uint32_t sd = DeviceState.sd_state.load();
    printf("sd state:%u\r\n", sd);
    if (sd == 0 || sd == 5) p.post_indoor_cmd(kCmdCardRequest, 1, 0, 0);
    DeviceState.live_flag.store(1);
    DeviceState.activity_mode.store(0);
    TimeTaskSet(door_talk_slot(door), TT_STOPPED);
    set_talk_volume();
}

extern "C" void Kova_StreamStart(void) {
    std::lock_guard<std::mutex> lock(g_live_mu);
    SdkPorts &p = AppSdkPorts();
    uint8_t n = viewers_up();
    if (DeviceState.speaker_active.load() && n > 1) {
        printf("Attach OSD 4\r\n");
        show_item(OSD_ITEM_TALK, 25, TT_STOPPED);
    }
    TimeTaskSet(TT_LIVE_START_DELAY, TT_STOPPED);
    p.post_indoor_cmd(kCmdLiveStart, calling_door(), 0, 0);
    uint32_t sd = DeviceState.sd_state.load();
    printf("sd state:%u\r\n", sd);
    if (sd == 0) p.post_indoor_cmd(kCmdCardRequest, 1, 0, 0);
    DeviceState.live_flag.store(1);
    DeviceState.activity_mode.store(0);
}

extern "C" void Kova_VideoStop(void) { viewer_left(); }

extern "C" void Kova_StreamStop(void) { viewer_left(); }

extern "C" void Kova_SpeakerEnable(void) {
    std::lock_guard<std::mutex> lock(g_live_mu);
    SdkPorts &p = AppSdkPorts();
    set_talk_volume();
    p.post_indoor_cmd(kCmdSpeakerOn, calling_door(), 0, 0);
    uint8_t talk = g_indoor_talk_flag.load();
    if (!(talk != 1 && DeviceState.live_viewer_count.load() < 2)) {
        printf("Attach OSD 3\r\n");
        show_item(OSD_ITEM_TALK, 50, TT_STOPPED);
    }
    if (talk == 0) p.audio_path(AUDIO_PATH_CLOUD);
    DeviceState.speaker_active.store(1);
}

extern "C" void Kova_SpeakerDisable(void) {
    std::lock_guard<std::mutex> lock(g_live_mu);
    DeviceState.speaker_active.store(0);
    if (g_indoor_talk_flag.load() == 0) {
        hide_item(OSD_ITEM_TALK);
        AppSdkPorts().responed_doorbell(0, 1);
        AppSdkPorts().responed_doorbell(1, 1);
    }
}

extern "C" int PhoneBrowsing(void) {
    std::array<BrowsingClient, kBrowseClients> clients;
    uint64_t orders;
    {
        std::lock_guard<std::mutex> lock(g_browse_mu);
        if (DeviceState.activity_mode.load() != kActivityBrowsing) return 0;
        clients = g_browse;
        orders = g_browse_orders;
    }
    const uint64_t now = board_monotonic_ms();
    for (uint32_t c = 0; c < kBrowseClients; ++c)
        if (client_browses(c, clients[c], now)) return 1;
    std::lock_guard<std::mutex> lock(g_browse_mu);
    // A phone's order meanwhile: it browses.
    if (g_browse_orders != orders) return DeviceState.activity_mode.load() == kActivityBrowsing ? 1 : 0;
    // Only what the phones paused is kept: a resume goes on with it.
    for (BrowsingClient &c : g_browse) {
        BrowsingClient left{};
        for (int k = 0; k < kMediaKinds; ++k) left.media[k].paused = c.media[k].paused;
        c = left;
    }
    // A recording that ran when the phone came runs on.
    uint8_t browsing = kActivityBrowsing;
    const uint8_t next = AppSdkPorts().mp4_recording() ? kActivityRecording : 0;
    if (DeviceState.activity_mode.compare_exchange_strong(browsing, next))
        printf("Dbg:no phone browses the recordings any more\r\n");
    return 0;
}

void SdkLiveResetForTest() {
    g_p2p_started.store(false);
    g_clarity.store(0);
    std::lock_guard<std::mutex> lock(g_browse_mu);
    g_browse.fill(BrowsingClient{});
    g_browse_orders = 0;
}

void SdkLiveBrowseForTest(uint32_t client) { browse_action(client, Media::kKeep, kPlayback, true); }
