/*
 * Swaps the SDK's function table for recorders: install() resets the state and replaces
 * AppSdkPorts(), the code under test then calls through it, and restore() puts the real table
 * back. Most entries append one line of text to a shared list, which tests search by prefix, and
 * return what the test put in the answers. Callbacks handed in through the table are kept, so that
 * a test or the playback recorders can fire them. One mutex guards the list, the stored callbacks
 * and the running playback, while the picture tickets are atomics outside it. The mutex is not
 * recursive, so a recorder calls note() before it takes the lock itself.
 */
#include "sdk_recorder.h"

#include "app_record.h"
#include "kova_ipc_p2p.h"
#include "kova_stream_storage.h"
#include "kova/media_types.h"
#include "video/app_video.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace rec {
namespace {

// Never destroyed: detached threads of the code under test may record late.
std::mutex &g_mu = *new std::mutex;
std::vector<std::string> &g_calls = *new std::vector<std::string>;
Answers g_answers;
Download g_download;
MediaEnds g_media_ends;
// The automatic picture's tickets, as the encoder keeps them.
std::atomic<uint64_t> g_picture_requests{0};
// Equal to the requests when no picture is outstanding; behind them while one is awaited.
std::atomic<uint64_t> g_picture_written{0};

// The attribute has the compiler check the arguments against the format as it does for printf:
// argument 1 is the format, the checked ones begin at 2.
void note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void note(const char *fmt, ...) {
    // Longer text is cut to 511 characters and the terminator. Formatting is done before the lock,
    // which then covers only the append.
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> lk(g_mu);
    g_calls.emplace_back(buf);
}

// Hands out a copy, so a recorder holds no lock while it acts on the answers, and fields taken
// from one copy belong together.
Answers answers_now() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_answers;
}

// The client whose playback runs (-1: none).
int g_playing = -1;

// Told without the lock: the glue's callback may record calls.
void tell_playback_end(uint8_t client) {
    void (*ended)(uint8_t);
    {
        std::lock_guard<std::mutex> lk(g_mu);
        ended = g_media_ends.playback;
    }
    // Null until set_playback_end has been called after install(); an end before that is told to
    // nobody.
    if (ended) ended(client);
}

// Takes the client and clears it in one locked step, so two stops at once cannot both tell the
// same end. It is cleared before the callback runs, so a callback that stops playback again finds
// none running.
void end_running_playback() {
    int client;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        client = g_playing;
        g_playing = -1;
    }
    if (client >= 0) tell_playback_end(static_cast<uint8_t>(client));
}

// The lambdas capture nothing, so whatever one call leaves for a later one lives in the globals
// above.
SdkPorts recorders() {
    SdkPorts p{};
    p.init_sdk = [](const IpcSdkInitParam *) {
        note("init_sdk");
        return 0;
    };
    p.start_sdk = [](int mode, const char *token) {
        // A null token is noted as [-], an empty one as [], so a test can tell them apart.
        note("start_sdk %d [%s]", mode, token ? token : "-");
        return 0;
    };
    p.set_log_attr = [](int level) {
        note("set_log_attr %d", level);
        return 0;
    };
    p.sdk_banner = [] { return "banner"; };
    p.get_service_time_force = [](uint32_t *utc, int32_t *zone) {
        note("get_service_time_force");
        // One copy serves the time, the zone and the result. Both outputs are filled even when the
        // result set by the test is a failure.
        Answers a = answers_now();
        *utc = a.utc;
        *zone = a.zone;
        return a.service_time;
    };
    p.upload_skills = [] {
        note("upload_skills");
        return 0;
    };
    p.firmware_upgrade_start = [](const fw_ug *fw, ug_data_cb d, ug_notify_cb n, void *arg) {
        note("firmware_upgrade_start %s", fw->sw_ver);
        // Locked only now because note() has taken and released the same mutex. The callbacks are
        // kept whatever upgrade_start answers, and a later start replaces them.
        std::lock_guard<std::mutex> lk(g_mu);
        g_download = Download{d, n, arg};
        return g_answers.upgrade_start;
    };
    p.upgrade_progress_report = [](uint32_t percent) {
        note("upgrade_progress_report %u", percent);
        return 0;
    };
    p.firmware_not_burned = [] { note("firmware_not_burned"); };
    p.notify_door_bell_press = [](uint32_t kind, const uint8_t *, uint32_t size, uint32_t type, uint32_t) {
        note("notify_door_bell_press %u %u %u", kind, size, type);
        return answers_now().notify;
    };
    p.notify_door_bell_picture = [](const uint8_t *, uint32_t size, uint32_t type, uint32_t) {
        note("notify_door_bell_picture %u %u", size, type);
        return answers_now().notify;
    };
    p.notify_motion_detect = [](const uint8_t *, uint32_t size, uint32_t type) {
        note("notify_motion_detect %u %u", size, type);
        return answers_now().notify;
    };
    p.tranfser_init = [](const P2pTransferInitParam *param) {
        note("tranfser_init %u %u %u %u %u", param->max_client_num, param->audio_codec, param->audio_sample,
             param->audio_databits, param->audio_channel);
        return 0;
    };
    p.set_key_frame_request = [](void (*request)(void)) {
        // Tells by address which function was wired in: any other non-null one shows as "other".
        note("set_key_frame_request %s", request == RequestKeyFrames ? "RequestKeyFrames" : request ? "other" : "null");
    };
    p.set_playback_end = [](void (*ended)(uint8_t)) {
        note("set_playback_end %s", ended ? "set" : "null");
        std::lock_guard<std::mutex> lk(g_mu);
        g_media_ends.playback = ended;
    };
    p.set_download_end = [](void (*ended)(uint32_t)) {
        note("set_download_end %s", ended ? "set" : "null");
        std::lock_guard<std::mutex> lk(g_mu);
        g_media_ends.download = ended;
    };
    p.video_msg_init = [](const StreamMediaInfo *, uint32_t type, uint32_t duration) {
        note("video_msg_init %u %u", type, duration);
        return 0;
    };
    p.ss_pb_set_status = [](uint32_t slot, uint32_t status) {
        note("ss_pb_set_status %u %u", slot, status);
        return 0;
    };
    p.ss_pb_stop = [](uint32_t slot) {
        note("ss_pb_stop %u", slot);
        return 0;
    };
    p.ss_download_pre = [](uint32_t slot, const SsPbFragment *r) {
        note("ss_download_pre %u %u %u", slot, r->start, r->end);
        return answers_now().download_pre;
    };
    p.ss_download_set_status = [](uint32_t slot, uint32_t status) {
        note("ss_download_set_status %u %u", slot, status);
        return 0;
    };
    p.download_status = [](uint32_t client, int status) {
        note("download_status %u %d", client, status);
        return 0;
    };
    p.playback_send_finish = [](int client) {
        note("playback_send_finish %d", client);
        return 0;
    };
    // A query, not noted: bit c set while client c's session is open.
    p.p2p_client_connected = [](uint32_t client) {
        // The range test comes first because shifting a 32-bit value by 32 or more is undefined.
        // With connected_clients 5 (binary 101), clients 0 and 2 answer 1, clients 1 and 40 answer
        // 0.
        return client < 32 && (answers_now().connected_clients >> client) & 1u ? 1 : 0;
    };
    p.init_cloud_storage = [] {
        note("init_cloud_storage");
        return 0;
    };
    p.init_media_info = [] { note("init_media_info"); };
    p.init_ring_buffer = [] {
        note("init_ring_buffer");
        return 0;
    };
    p.init_stream_storage = [](const char *path) {
        note("init_stream_storage %s", path);
        return 0;
    };
    p.post_indoor_cmd = [](uint8_t cmd, uint8_t a1, uint8_t a2, uint8_t a3) {
        note("post_indoor_cmd %u %u %u %u", cmd, a1, a2, a3);
        return 0;
    };
    p.send_indoor_status = [](uint8_t cmd, uint8_t a1, uint8_t a2, uint8_t a3) {
        note("send_indoor_status %u %u %u %u", cmd, a1, a2, a3);
        return 0;
    };
    p.set_indicator_event = [](int event) { note("set_indicator_event %d", event); };
    p.send_server_time = [] {
        note("send_server_time");
        return 0;
    };
    p.show_item = [](int item, uint16_t refresh, uint16_t display) {
        note("show_item %d %u %u", item, refresh, display);
        return 0;
    };
    p.hide_item = [](int item) {
        note("hide_item %d", item);
        return 0;
    };
    p.set_speaker_volume = [](uint8_t quiet) { note("set_speaker_volume %u", quiet); };
    p.audio_path = [](int path) {
        note("audio_path %d", path);
        return 0;
    };
    p.send_frame_to_ao = [](const uint8_t *, uint32_t len) {
        note("send_frame_to_ao %u", len);
        return 0;
    };
    // Answers without a note, as do the profile, ticket and recording queries below, so asking
    // them leaves no trace in calls().
    p.ring_tone_playing = [] { return answers_now().ring_tone; };
    p.video_profile_type = [] { return answers_now().profile_type; };
    p.set_video_dynamics = [](int type) {
        note("set_video_dynamics %d", type);
        return 0;
    };
    p.capture_picture = [](uint16_t kind) {
        note("capture_picture %u", kind);
        // Kinds other than 0 are noted but take no ticket.
        if (kind != 0) return;
        // The ticket is taken before the write, so that write_picture() covers this request too:
        // from 4 asked and 4 written to 5 and 5. With picture_at_once off it stays at 5 and 4
        // until the test writes.
        g_picture_requests.fetch_add(1);
        if (answers_now().picture_at_once) write_picture();
    };
    p.picture_requests = [] { return g_picture_requests.load(); };
    p.picture_written = [] { return g_picture_written.load(); };
    p.post_mp4_ctrl = [](uint8_t o, uint8_t f, uint8_t d, uint8_t x) {
        note("post_mp4_ctrl %u %u %u %u", o, f, d, x);
        return 0;
    };
    p.mp4_recording = [] { return answers_now().recording; };
    p.seek_month = [](MonthQuery *q) {
        note("seek_month %u %u %u", q->client, q->year, q->month);
        q->day_bits = answers_now().month_days;
    };
    p.seek_day = [](DayQuery *q) {
        note("seek_day %u %u %u %u", q->client, q->year, q->month, q->day);
        // as the index does: a block (count 0 when nothing is listed) whatever the answer
        q->result = static_cast<uint8_t *>(calloc(1, 4));
        // The block in q->result is handed over even with the default answer of -1; nothing here
        // keeps or frees it.
        return answers_now().seek_day;
    };
    // As the station's playback: one at a time, a start stops the one that
    // runs, and every end of one is told to the end callback.
    p.start_playback = [](uint32_t from, uint32_t start, uint32_t end, uint8_t client) {
        note("start_playback %u %u %u %u", from, start, end, client);
        // Comes before the answer is looked at, so a refused start also ends the old playback.
        // With client 1 playing and start_playback set to -1, a start for client 2 tells client
        // 1's end, returns -1 and leaves nothing running.
        end_running_playback();
        const Answers a = answers_now();
        if (a.start_playback != 0) return a.start_playback;
        if (a.playback_ends_at_once) {
            // The callback runs inside the start. g_playing stays at -1, so a later stop does not
            // tell this end a second time.
            tell_playback_end(client);
        } else {
            std::lock_guard<std::mutex> lk(g_mu);
            g_playing = client;
        }
        return 0;
    };
    p.stop_playback = [] {
        note("stop_playback");
        end_running_playback();
    };
    p.stop_playback_of = [](uint8_t client) {
        note("stop_playback_of %u", client);
        bool its_own;
        {
            std::lock_guard<std::mutex> lk(g_mu);
            // With none running g_playing is -1, which no client number from 0 to 255 equals.
            its_own = g_playing == client;
        }
        // Called after the block has released the mutex, since it locks again. A stop for a client
        // that is not playing is noted and ends nothing.
        if (its_own) end_running_playback();
    };
    p.pause_playback = [](uint8_t client) { note("pause_playback %u", client); };
    p.resume_playback = [](uint8_t client) { note("resume_playback %u", client); };
    p.load_channel_names = [] { note("load_channel_names"); };
    p.report_initial_dps = [] { note("report_initial_dps"); };
    p.responed_doorbell = [](int door, int state) { note("responed_doorbell %d %d", door, state); };
    // The thread's function is dropped and never run; the caller is only told that the start
    // succeeded.
    p.start_thread = [](void *(*)(void *)) {
        note("start_thread");
        return 0;
    };
    // The noted text begins with "reboot", not with the entry's name, so tests must search for
    // that.
    p.restart_board = [](const char *reason) { note("reboot %s", reason); };
    return p;
}

}  // namespace

// Returns a copy, so a test can walk it while other threads go on recording.
std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_calls;
}

// Empties the list only; answers, callbacks, tickets and a running playback stay as they are.
void clear() {
    std::lock_guard<std::mutex> lk(g_mu);
    g_calls.clear();
}

// A plain prefix match: "stop_playback" also counts the "stop_playback_of" lines, and an empty
// prefix counts all of them.
size_t count(const std::string &prefix) {
    size_t n = 0;
    for (const std::string &c : calls())
        if (c.rfind(prefix, 0) == 0) ++n;
    return n;
}

std::vector<std::string> only(const std::vector<std::string> &prefixes) {
    std::vector<std::string> out;
    for (const std::string &c : calls())
        for (const std::string &p : prefixes)
            if (c.rfind(p, 0) == 0) {
                out.push_back(c);
                // A call that matches several prefixes is listed once.
                break;
            }
    return out;
}

// A matching call already in the list satisfies the wait at once; to wait for a new one, call
// clear() before triggering it.
bool wait_for(const std::string &prefix, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (count(prefix) > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last look catches a call recorded during the final sleep, and gives a timeout of 0 its
    // single check.
    return count(prefix) > 0;
}

// Changes count from the next recorder call on. install() resets the answers to their defaults, so
// set them after it.
Answers &answers() { return g_answers; }

// Copies the ticket number instead of adding one, so a single write answers all outstanding
// requests: 3 asked and 1 written becomes 3 and 3.
void write_picture() { g_picture_written.store(g_picture_requests.load()); }

void install() {
    {
        std::lock_guard<std::mutex> lk(g_mu);
        g_answers = Answers{};
        g_download = Download{};
        g_media_ends = MediaEnds{};
        // Forgets a playback left by an earlier test without telling its end.
        g_playing = -1;
    }
    g_picture_requests.store(0);
    g_picture_written.store(0);
    // Outside the block above because clear() takes the mutex itself. The table is swapped last,
    // so the new recorders start from fresh state.
    clear();
    AppSdkPorts() = recorders();
}

// Leaves the recorded state alone, so calls() can still be read afterwards.
void restore() { AppSdkPorts() = SdkRealPorts(); }

// The test gets a copy and fires the callbacks with no lock held, so they may record calls
// themselves. Each is null until the glue has set it since install().
MediaEnds media_ends() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_media_ends;
}

Download last_download() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_download;
}

}  // namespace rec
