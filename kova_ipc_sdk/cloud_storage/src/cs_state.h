// State shared by the uploader, the orders and media key, and the events of
// cloud storage, and the table of what they need from the layers below (the
// real one calls object storage and the camera cloud APIs; tests install
// their own).
#ifndef KOVA_CS_STATE_H
#define KOVA_CS_STATE_H

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "aes_codec.h"
#include "board/board.h"
#include "cloud_storage.h"
#include "cs_codec.h"
#include "kova/media_types.h"
#include "kova/op_ret.h"
#include "kova_cloud_storage.h"
#include "log_seq.h"

struct cJSON;
struct httpc_cut;

namespace kova_cs {

struct Backend {
    op_ret (*get_config)(cloud_storage_cfg *cfg);       // kind "MediaStor"
    op_ret (*get_restriction)(cloud_storage_cfg *cfg);  // slice_len
    op_ret (*require_ca)(const char *host, uint32_t ca_type);
    // One PUT of the cloud-storage media path.
    op_ret (*put)(cloud_storage_cfg *cfg, const char *name, const char *content_type, const uint8_t *data,
                  uint32_t size);
    // kind 0 group start, 1 group stop, 2 event report; *result (may be
    // null) belongs to the caller. A failure's refusal goes to refusal
    // (may be null): the cloud's errorCode, "HTTP <status>", or empty when
    // no answer came.
    op_ret (*notify)(int kind, const char *msg, cJSON **result, char *refusal, size_t refusal_size);
    // The encrypted picture format under the cached picture key.
    op_ret (*encrypt_pic)(const uint8_t *pic, uint32_t size, uint8_t **out, uint32_t *out_len);
    // A picture notification with the trigger's "ext" (one jpeg unit).
    op_ret (*notify_picture)(const uint8_t *pic, uint32_t size, const char *extra);
    op_ret (*skill_enable)(int kind, const void *value);
};
const Backend *real_backend();
const Backend &backend();

// Fixed IV of every slice frame: the cloud decrypts slices with the same 16
// bytes, so it never changes.
extern const uint8_t kMediaIv[16];

// Ages of the configuration are measured on the monotonic clock, in
// seconds counted from 1 so that 0 stays "never".
inline uint32_t age_stamp() { return static_cast<uint32_t>(board_monotonic_ms() / 1000) + 1; }
inline bool aged(uint32_t stamp, uint32_t secs) { return stamp == 0 || age_stamp() - stamp >= secs; }

struct State {
    std::atomic<uint32_t> inited{0};
    // Guards the configuration: an upload sends with a copy taken under it.
    std::mutex upload_lock;
    // As the cloud heard it: 0 none yet, 2 a group started, 4 every group
    // started was stopped.
    std::atomic<uint32_t> upload_state{0};
    std::atomic<uint32_t> enabled{0};
    // Continuous until a configuration says otherwise: a first read that fails
    // is then tried again every few seconds, not after an hour.
    std::atomic<uint32_t> storage_type{CS_STORAGE_CONTINUOUS};
    cloud_storage_cfg cfg{};  // under upload_lock
    StreamMediaInfo media{};
    // Monotonic stamps (age_stamp), 0 for never.
    std::atomic<uint32_t> last_cfg_time{0};
    std::atomic<uint32_t> last_fail_time{0};
    std::atomic<uint32_t> pre_record_s{2};
    // The credential's expiration (posix seconds), 0 when unknown.
    std::atomic<uint32_t> cred_expires{0};
    std::atomic<uint32_t> event_limit_s{300};
    uint32_t slice_s = 0;
    uint8_t key[17] = {};   // the media key (the upload worker only, after init)
    char key_md5[33] = "0000";
    CloudStorageCryptoCbs cbs{};
    aes_hw_ctx hw{};  // a hardware cipher, used when it reports ready (the upload worker's)
    bool have_thread = false;
    // Order changes and cloud triggers queued or running on the work queue;
    // uninit waits for them before it releases what they use.
    std::atomic<int> pending_work{0};
};

State &st();

// Held by a queued work item for its whole run.
struct PendingWork {
    PendingWork() { ++st().pending_work; }
    ~PendingWork() { --st().pending_work; }
    PendingWork(const PendingWork &) = delete;
    PendingWork &operator=(const PendingWork &) = delete;
};

// ---- log sequence "cloud_storage" ----
void rec_int(uint8_t n, int32_t v);
void rec_time(uint8_t n, uint32_t t);
void rec_str(uint8_t n, const char *s);
void err_int(uint8_t n, int32_t v);
void err_none(uint8_t n);
void err_time(uint8_t n, uint32_t t);
void release_seq();

// ---- orders and media key ----
op_ret update_config();  // the thread's and the order's refresh
// On a failure *refusal (may be null) tells what a try again may bring.
int start_notify(uint32_t start, uint32_t slice_s, const char *key_md5, char key_out[17],
                 StartRefusal *refusal = nullptr);
op_ret stop_notify(uint32_t start, uint32_t end);
op_ret update_md5_encrypt_key(const uint8_t key[16], char md5_out[33]);
op_ret check_md5_encrypt_key(uint8_t key_out[16], char md5_out[33]);
uint32_t get_storage_slice_duration(const StreamMediaInfo &m);
void order_change_callback(const char *action, const char *store_mode);

// ---- uploads ----
// Everything sent to the cloud for slices and events goes through two
// workers with queues of their own (cs_uploads.cc): nothing that reads the
// ring, starts or ends an event or takes an order waits for the cloud.
// Starts them, with the stops of groups an earlier run left open first;
// buffer_bytes is the slice buffer's capacity (the queue's bound counts in
// it).
void uploads_begin(size_t buffer_bytes);
// What is queued is sent until the monotonic time until_ms; then what is
// still waiting for the cloud is cut and the rest dropped (logged; stops
// stay stored and go at the next start).
void uploads_end(uint64_t until_ms);
// The cut of every call cloud storage makes to the cloud: the workers and
// the queued order and picture work bind to it (httpc_cut_bind), and it
// fires when cloud storage stops, so that stopping waits for no time-out.
httpc_cut *storage_cut();
// Binds the calling thread to the cut while it lives.
struct CutBinding {
    CutBinding();
    ~CutBinding();
    CutBinding(const CutBinding &) = delete;
    CutBinding &operator=(const CutBinding &) = delete;
};
bool uploads_idle();
// In this order for a group: its start, its slices (plain records:
// uploaded encrypted under the key the start's answer settled), its stop.
void queue_group_start(uint32_t start);
void queue_slice(uint32_t group, std::string name, std::vector<uint8_t> plain, uint32_t end);
void queue_group_stop(uint32_t start);
// True once the start of the group was refused for good and the group
// given up (its slices and stop are dropped): the reader opens a fresh one.
bool group_given_up(uint32_t start);
void queue_report(std::string text);
// A configuration refresh, on the upload worker.
void request_config();

// ---- events ----
void events_reset();
int event_list_empty();
int event_waiting_to_start();
void start_event_if_needed();
// Ends the events whose time (on the monotonic clock) is up.
void stop_event_if_needed();
void force_all_event_stop();
void iot_event_trigger_callback(const char *action, int duration, const char *ext);

}  // namespace kova_cs

#endif
