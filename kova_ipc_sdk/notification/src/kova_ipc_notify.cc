// The event notification calls of the camera SDK's public API.
#include "kova_ipc_notify.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "mem_pool.h"
#include "notification.h"
#include "notify_codec.h"
#include "held_ring_store.h"
#include "ring_time.h"
#include "notification_test_hooks.h"
#include "notify_state.h"
#include "smart_frame.h"
#include "board/board.h"
#include "uni_log.h"
#include "uni_time.h"

extern "C" const char NotificationName[NOTIFICATION_NAME_NUM][NOTIFICATION_NAME_LEN] = {
    "ipc_motion",      "ipc_doorbell",  "ipc_dev_link",     "ipc_passby",          "ipc_linger",  "ipc_leave_msg",
    "ipc_connected",   "ipc_unconnected", "ipc_refuse",     "ipc_human",           "ipc_cat",     "ipc_car",
    "ipc_baby_cry",    "ipc_bang",      "ipc_face",         "ipc_antibreak",       "",            "ipc_io_alarm",
    "ipc_low_battery", "ipc_doorbell_to_154", "cover",      "ipc_full_battery",    "ipc_io_alarm_2"};

using namespace kova_notify;

namespace {

// Serialises picture notifications from the allocation of the upload
// message to its release (uploads and retries included).
std::mutex notify_mutex;

constexpr uint32_t kThrottleS = 60;
constexpr uint32_t kRefusalsPerRecord = 5;
constexpr int kMotionAttempts = 2;
constexpr int kDoorbellAttempts = 3;
constexpr int kGenericAttempts = 3;
// The MQTT layer's "no acknowledgement in time".
constexpr op_ret kNotAcknowledged = -926;

// The time of the last call (refused calls count too, so calls closer than
// 60 s apart are refused for as long as they keep coming) and the refusals
// in a row.
struct Throttle {
    std::atomic<uint32_t> last{0};
    std::atomic<uint32_t> refused{0};
};
Throttle g_motion, g_generic;

// True when the call is refused; every fifth refusal in a row is recorded.
// The spacing of notifications is a duration: seconds on the monotonic
// clock, which a time-set does not move.
uint32_t mono_s() { return static_cast<uint32_t>(board_monotonic_ms() / 1000); }

bool throttled(Throttle &t, uint32_t now, uint8_t record) {
    // last holds the second of the last call plus one: 0 is "never called",
    // so the first call after start passes whatever the monotonic clock reads.
    const uint32_t stamp = t.last.exchange(now + 1);
    const uint32_t last = stamp - 1;
    const uint32_t apart = now > last ? now - last : last - now;
    if (stamp == 0 || apart >= kThrottleS) {
        t.refused = 0;
        return false;
    }
    if (t.refused.fetch_add(1) + 1 >= kRefusalsPerRecord) {
        t.refused = 0;
        err_str(record, "too_fast");
    }
    return true;
}

const char *content_text(uint32_t type) {
    static const char *const kText[] = {"media", "jpeg", "png", "pcm"};
    return type <= NOTIFICATION_CONTENT_PCM ? kText[type] : nullptr;
}

const char *picture_text(uint32_t type) {
    return type == NOTIFICATION_CONTENT_JPEG || type == NOTIFICATION_CONTENT_PNG ? content_text(type) : nullptr;
}

struct MsgFree {
    void operator()(NotificationUploadMsg *m) const { notification_message_free(m); }
};
using UploadMsg = std::unique_ptr<NotificationUploadMsg, MsgFree>;

UploadMsg alloc_msg(int32_t files) {
    NotificationUploadMsg *m = nullptr;
    if (notification_message_malloc(files, &m) == 0) return UploadMsg();
    return UploadMsg(m);
}

void clear_msg(NotificationUploadMsg *m) {
    m->count = 0;
    std::memset(m->bucket, 0, sizeof m->bucket);
    std::memset(m->file, 0, static_cast<size_t>(m->capacity) * sizeof(NotificationUploadFile));
}

std::string bounded(const char *s, size_t cap) { return std::string(s, strnlen(s, cap)); }

// ---- Notifications held through an outage ------------------------------------------------

// A doorbell or motion notification whose MQTT part did not go: what is
// left goes once the link is back, with the event's own time. A doorbell
// picture that could not be stored yet is kept and stored then.
struct Held {
    bool doorbell = false;
    uint32_t time = 0;             // the event's time (UTC)
    std::string etype, suffix;     // doorbell announcement
    bool announced = false;        // protocol 43 went (or is MQTT's to deliver)
    bool picture = false;          // a stored picture is referenced
    notify_storage st{};           // doorbell: the stored picture's storage
    std::vector<uint8_t> pic;      // doorbell: the picture not stored yet
    uint32_t pic_file = 0;         // doorbell: that picture put on storage instead (memory short)
    UploadMsg files;               // motion: the stored file list
    uint32_t kept = 0;             // doorbell not rung yet: its record on storage (0 none)
    bool unkept = false;           // its record could not be written: written again later
    // When it was held, on the clock and the monotonic clock: a ring held
    // while the clock is set goes with its time as the clock reads it then.
    // A ring kept through a restart has its time from the clock of before.
    uint64_t held_utc_ms = 0, held_mono_ms = 0;
    bool time_of_this_clock = true;
    // Its time was read while the clock was not known (counting from 1970):
    // its record keeps no time, and a restart rings it with an estimate.
    bool time_unknown = false;
    bool estimated = false;  // its time is such an estimate
    // Seconds an estimated time lies before the moment it was read, taken
    // off once the clock is known (a reading in the first second after a
    // start, 0, has none to give).
    uint32_t estimate_back_s = 0;
    uint64_t pressed_mono_ms = 0;  // a ring waits for the time from here, bounded
    // Since when the broker has been up while the ring waited for the time
    // (0: not seen up): the wait is bounded only while the ring could go,
    // so an outage longer than the bound does not send it with the old time.
    uint64_t up_mono_ms = 0;
    uint64_t seq = 0;  // its place in the queue (holds counted from 1)
    // The press's time as the caller gave it, before a clock set moved it:
    // a picture that follows its ring finds the ring by it.
    uint32_t pressed = 0;
};

// A ring not out yet is kept on storage with its picture, so that it rings
// after a restart; its record goes once it rang or was given up.
HeldRingRecord record_of(const Held &h) {
    HeldRingRecord r;
    r.time = h.time;
    r.time_unknown = h.time_unknown;
    r.kind = h.etype == "ac_doorbell" ? 1 : 0;
    r.picture_type = h.suffix == "png" ? 2 : h.suffix == "jpeg" ? 1 : 0;
    if (r.picture_type != 0) r.picture = h.pic;
    HeldRingRecord spilled;
    if (r.picture_type != 0 && h.pic.empty() && h.pic_file != 0 && held_picture_load(h.pic_file, &spilled))
        r.picture = std::move(spilled.picture);
    return r;
}
void keep(Held &h) {
    if (!h.doorbell || h.announced || h.kept != 0) return;
    h.kept = held_ring_store_save(record_of(h));
    h.unkept = h.kept == 0 && held_ring_store_enabled();
    if (h.unkept)
        PR_ERR("doorbell press of %u held in memory only: its record is written again once storage takes it", h.time);
}
void unkeep(Held &h) {
    held_ring_store_remove(h.kept);
    h.kept = 0;
    held_picture_remove(h.pic_file);
    h.pic_file = 0;
}

// The announcement is out: acknowledged, or sent and MQTT's to deliver.
bool bell_out(op_ret r) { return r == OPRT_OK || r == NOTIFY_BELL_SENT; }

// Counts the starts (a restart forgets what the one before waited for):
// an outcome of an announcement made before it leaves the records alone.
std::atomic<uint32_t> g_run{1};

// Addresses (DP 154) out and not acknowledged yet: MQTT holds them in
// memory only, so a restart waits a while for them.
std::atomic<uint32_t> g_addresses_out{0};
// What a press's address is made from, to sign it anew.
struct AddressOut {
    notify_storage st;
    uint32_t time;
    uint32_t run;
};
void hold_address_again(const AddressOut &a);  // below, with the held queue
void address_outcome(op_ret r, void *arg) {
    auto *a = static_cast<AddressOut *>(arg);
    if (r == OPRT_DP_CONN_REPLACED) {
        // The connection it went on died before the broker acknowledged it,
        // and the address, valid for a minute from its signing, may be old
        // by the time a new connection takes it: it is signed and published
        // anew, once on each new connection until acknowledged.
        PR_WARN("doorbell address of %u not acknowledged before its connection ended: signed anew", a->time);
        if (a->run == g_run.load()) hold_address_again(*a);  // counted held before it leaves the addresses out
    } else if (r != OPRT_OK) {
        PR_WARN("doorbell address not acknowledged (%d): the broker has it or drops it", r);
    }
    g_addresses_out.fetch_sub(1);
    delete a;
}
// The press's address, published once on a connection (see
// snapshot_send_once), counted until its outcome.
op_ret send_address_once(const notify_storage &st, uint32_t wait_s, uint32_t time) {
    g_addresses_out.fetch_add(1);
    auto *a = new AddressOut{st, time, g_run.load()};
    const op_ret r = snapshot_send_once(NOTIFY_DP_DOORBELL, st, wait_s, time, address_outcome, a);
    if (!bell_out(r)) {  // never went out: no outcome comes
        g_addresses_out.fetch_sub(1);
        delete a;
    }
    return r;
}


// The record of a ring that went out, removed once the broker has the ring.
struct RingOut {
    uint32_t run, record;
    uint32_t pressed;  // the press's time as its caller gave it
};

// The rings out and not acknowledged yet whose records are kept: a
// picture that comes for one is written into its record.
std::mutex rings_out_mu;
std::vector<RingOut> rings_out;

void ring_out_forget(uint32_t record) {
    std::lock_guard<std::mutex> lk(rings_out_mu);
    rings_out.erase(std::remove_if(rings_out.begin(), rings_out.end(), [&](const RingOut &o) { return o.record == record; }),
                    rings_out.end());
}

// The record of the press's ring out and not acknowledged yet (0: none).
uint32_t ring_out_record(uint32_t pressed) {
    std::lock_guard<std::mutex> lk(rings_out_mu);
    for (const RingOut &o : rings_out)
        if (o.pressed == pressed && o.run == g_run.load()) return o.record;
    return 0;
}

// Records of rings the broker has are removed on a thread of this layer:
// the MQTT client's thread that tells of the acknowledgement waits on no
// storage (a removal syncs the folder and waits behind record writes).
class RecordRemover {
public:
    ~RecordRemover() {
        {
            std::lock_guard<std::mutex> lk(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        if (worker_.joinable()) worker_.join();
    }
    void post(uint32_t record) {
        std::lock_guard<std::mutex> lk(mu_);
        if (stop_) return;
        todo_.push_back(record);
        if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
        cv_.notify_all();
    }
    // No removal waits or runs.
    bool idle() {
        std::lock_guard<std::mutex> lk(mu_);
        return todo_.empty() && !busy_;
    }
    // Returns once every removal posted before is done (a start reads the
    // records only after them).
    void drain() {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [&] { return stop_ || (todo_.empty() && !busy_); });
    }

private:
    void run() {
        std::unique_lock<std::mutex> lk(mu_);
        for (;;) {
            cv_.wait(lk, [&] { return stop_ || !todo_.empty(); });
            if (todo_.empty()) return;  // stopping, nothing left
            const uint32_t record = todo_.front();
            todo_.pop_front();
            busy_ = true;
            lk.unlock();
            held_ring_store_remove(record);
            lk.lock();
            busy_ = false;
            cv_.notify_all();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<uint32_t> todo_;
    bool stop_ = false;
    bool busy_ = false;
    std::thread worker_;
};

RecordRemover &record_remover() {
    static RecordRemover r;
    return r;
}

// A ring that went out stays on storage until the broker acknowledged it
// (or answered what went after it: it has the ring, only its
// acknowledgement was lost), so that a power cut before then rings it
// after the restart; once the broker has it, a restart does not ring it
// again.
void ring_outcome(op_ret r, void *arg) {
    auto *out = static_cast<RingOut *>(arg);
    if (out->run == g_run.load()) {
        if (r != OPRT_OK) PR_WARN("doorbell ring whose record is %u: the broker has it, its acknowledgement was lost", out->record);
        // Its removal is posted before it leaves the rings out: a restart
        // that waits for both sees one or the other until it is done.
        record_remover().post(out->record);
        ring_out_forget(out->record);
    }
    delete out;
}

// Announces a ring; unless the caller waits for the acknowledgement, it is
// only sent (MQTT delivers it): a broker that does not acknowledge holds
// up neither the caller nor the rings behind it. record: the ring's record
// on storage (0 none), removed once the broker has the ring; it stays when
// the ring did not go out.
op_ret announce_ring(const char *etype, uint32_t time, const char *suffix, bool wait, uint32_t record, uint32_t pressed) {
    const notify_backend &be = backend();
    RingOut *out = record != 0 ? new RingOut{g_run.load(), record, pressed} : nullptr;
    if (out) {
        std::lock_guard<std::mutex> lk(rings_out_mu);
        rings_out.push_back(*out);
    }
    const notify_bell_done done = out ? ring_outcome : nullptr;
    const op_ret r = !wait && be.door_bell_send ? be.door_bell_send(etype, time, suffix, done, out)
                                                : be.door_bell(etype, time, suffix, done, out);
    if (out && !bell_out(r)) {  // never went out: no outcome comes
        ring_out_forget(record);
        delete out;
    }
    return r;
}

// The broker connection as the backend tells it: 1 up, 0 down, -1 unknown.
int link_state() {
    const notify_backend &be = backend();
    return be.online ? be.online() : -1;
}

// A few motion notices are kept, oldest first; a short outage loses none.
constexpr size_t kHeldMax = 4;
// A press's picture is kept until it is stored, however many are held,
// for at most a day after its press: in memory while the pictures there
// stay within 16 MiB, beyond that on storage (within the bounds of the
// held-rings store), given up only when storage is full too. A press not
// rung yet keeps its picture on storage with its record as well.
constexpr uint64_t kPictureKeepMs = 24ull * 3600 * 1000;
constexpr size_t kHeldPictureBytesMax = 16u << 20;
// Presses whose records a start reads back (the newest).
constexpr size_t kRingsKeptMax = 64;
// Retry pauses: growing from the first to the cap, with up to a second of
// jitter. A retry while the link is down fails without network traffic; a
// picture held for object storage is tried again at least every 10 s.
constexpr uint32_t kRetryFirstMs = 2000;
constexpr uint32_t kRetryMaxMs = 9000;
// How often a pause looks at the broker connection: held notifications go
// as soon as it is back.
constexpr uint32_t kLinkLookMs = 250;

// Rings go out in the order of their presses: a ring held for the link
// goes before any later one (taken by a press around its look at the held
// rings and its announcement).
std::mutex ring_mutex;

class HeldQueue {
public:
    HeldQueue() { rings_.rings = true; }
    ~HeldQueue() { stop_workers(); }
    // Holds a notification; when four motion notices are held already the
    // oldest of them gives way. A press is never dropped for a later one:
    // its ring and its picture stay (the picture within its age and the
    // memory bound); with 64 rings held, a further ring is held in
    // memory only (not kept on storage).
    // `now`: the held ones are sent at once (a picture to store beside its
    // ring, a ring behind an earlier held one), not after a pause.
    void hold(Held h, bool now = false) {
        const bool ring = h.doorbell && !h.announced;
        bool room = true;
        if (ring && h.kept == 0) {
            std::lock_guard<std::mutex> lk(mu_);
            room = rings_held_locked() < kRingsKeptMax;
        }
        if (room) keep(h);
        else PR_WARN("held rings full: the doorbell press of %u is held in memory only", h.time);
        if (!h.pic.empty() && !spill_if_short(h)) {
            // Storage full too: its picture is given up (its ring is not).
            err_str(10, "held_drop");
            if (!ring) {
                unkeep(h);
                return;
            }
            h.pic = std::vector<uint8_t>();
        }
        h.held_utc_ms = uni_time_get_posix_ms();
        h.held_mono_ms = board_monotonic_ms();
        if (h.pressed_mono_ms == 0) h.pressed_mono_ms = h.held_mono_ms;
        std::lock_guard<std::mutex> lk(mu_);
        if (!h.doorbell && motions_locked() >= kHeldMax && !drop_oldest_locked()) {
            record_drop(h);
            return;
        }
        if (h.doorbell && h.announced)
            PR_NOTICE("doorbell picture of %u goes up beside its ring", h.time);
        else
            PR_NOTICE("%s notification of %u held until the cloud link is back", h.doorbell ? "doorbell" : "motion", h.time);
        h.seq = ++seq_;
        held_.push_back(std::move(h));
        bound_pictures_locked();
        start_workers_locked();
        for (Lane *l : {&rings_, &rest_}) {
            l->delay_ms = kRetryFirstMs;
            if (now && (ring || !l->rings)) l->now = true;
        }
        wake_lanes();
    }
    // True when a held ring has not gone yet (one being sent again counts:
    // a new press waits behind it without waiting for its outcome).
    bool ring_waiting() {
        std::lock_guard<std::mutex> lk(mu_);
        return ring_held_locked();
    }
    // Sends the held notifications: first every ring not out yet, in order,
    // until one fails; then the pictures and data points, oldest first, up
    // to the first ring not out yet, each going on past another's failure.
    // True when none is left. The one being sent stays counted until its
    // outcome is known.
    bool flush() {
        bool ok = flush_rings();
        if (ok) ok = flush_rest();
        return ok && size() == 0;
    }
    size_t size() {
        std::lock_guard<std::mutex> lk(mu_);
        return count_locked();
    }
    // The last outcome of a held ring that did not go.
    op_ret ring_failure() const { return ring_failure_.load(); }
    void clear() {
        std::lock_guard<std::mutex> rings_lk(rings_.flush_mu);
        std::lock_guard<std::mutex> flush_lk(rest_.flush_mu);
        std::lock_guard<std::mutex> send_lk(notify_mutex);  // no send of the worker's runs on
        std::lock_guard<std::mutex> lk(mu_);
        for (Held &h : held_) unkeep(h);
        held_.clear();
    }
    // What a restart does to the memory: the worker ends, the held ones are
    // forgotten (their records stay on storage).
    void forget() {
        ++g_run;
        {
            std::lock_guard<std::mutex> lk(rings_out_mu);
            rings_out.clear();
        }
        stop_workers();
        std::lock_guard<std::mutex> rings_lk(rings_.flush_mu);
        std::lock_guard<std::mutex> flush_lk(rest_.flush_mu);
        std::lock_guard<std::mutex> lk(mu_);
        held_.clear();
        stop_ = false;
        for (Lane *l : {&rings_, &rest_}) {
            l->now = false;
            l->delay_ms = kRetryFirstMs;
        }
    }
    // The held ones go now, not after the pause under way.
    void hurry() {
        std::lock_guard<std::mutex> lk(mu_);
        for (Lane *l : {&rings_, &rest_}) l->now = true;
        wake_lanes();
    }
    void set_automatic(bool on) {
        std::lock_guard<std::mutex> lk(mu_);
        automatic_ = on;
        wake_lanes();
    }
    // The picture of a press that rang without one. A ring still held
    // takes it with it (its record on storage too, so that a restart rings
    // it with the picture); else the picture goes up on its own under the
    // name the ring carried: the press's time, or the time a clock set
    // gave the ring when it went.
    void picture_for(uint32_t pressed, const char *suffix, const uint8_t *data, uint32_t size) {
        uint32_t kept = 0;
        HeldRingRecord record;
        uint32_t time = pressed;
        bool found = false;
        {
            std::lock_guard<std::mutex> lk(mu_);
            auto it = std::find_if(held_.begin(), held_.end(), [&](const Held &h) {
                return h.doorbell && h.etype == "doorbell" && h.pressed == pressed && !h.picture && h.pic.empty() &&
                       h.pic_file == 0;
            });
            if (it != held_.end()) {
                found = true;
                it->suffix = suffix;
                it->pic.assign(data, data + size);
                PR_NOTICE("doorbell picture of %u goes with its held ring", it->time);
                if (!it->announced && it->kept != 0) {
                    kept = it->kept;
                    record = record_of(*it);
                }
                if (it->announced) {
                    rest_.now = true;
                    wake_lanes();
                }
            } else {
                for (const auto &r : rung_)
                    if (r.first == pressed) time = r.second;
            }
        }
        if (kept != 0) {
            if (!held_ring_store_replace(kept, record))
                PR_WARN("record of the doorbell press of %u not written again with its picture", record.time);
            return;
        }
        // A ring out and not acknowledged yet: its record takes the picture,
        // so that a power cut before the broker has the ring rings it after
        // the restart with its picture.
        if (const uint32_t out = ring_out_record(pressed)) {
            const uint8_t type = std::strcmp(suffix, "png") == 0 ? 2 : 1;
            if (held_ring_store_add_picture(out, type, std::vector<uint8_t>(data, data + size)))
                PR_NOTICE("doorbell picture of %u kept with its ring's record until the broker has the ring", time);
        }
        if (found) return;
        Held h;
        h.doorbell = true;
        h.time = time;
        h.etype = "doorbell";
        h.suffix = suffix;
        h.announced = true;
        h.pressed = pressed;
        h.pic.assign(data, data + size);
        hold(std::move(h), true);
    }

private:
    // Puts the picture on storage when those in memory would take more than
    // their bound with it; false when it had to go there and storage did
    // not take it (logged).
    bool spill_if_short(Held &h) {
        if (!h.doorbell) return true;  // a motion notice's (four at most, small) stays in memory
        {
            std::lock_guard<std::mutex> lk(mu_);
            size_t bytes = h.pic.size();
            for (const Held &o : held_) bytes += o.pic.size();
            if (bytes <= kHeldPictureBytesMax) return true;
        }
        HeldRingRecord r = record_of(h);
        r.picture = h.pic;
        if (r.picture_type == 0) return false;
        const uint32_t id = held_picture_save(r);
        if (id == 0) {
            PR_ERR("doorbell picture of %u given up: memory short and storage full", h.time);
            return false;
        }
        PR_NOTICE("doorbell picture of %u kept on storage: memory short", h.time);
        h.pic_file = id;
        h.pic = std::vector<uint8_t>();
        return true;
    }
    // The held rings that went, by their press's time as given and the
    // time they carried (the last few).
    void note_rung_locked(uint32_t pressed, uint32_t time) {
        rung_.emplace_back(pressed, time);
        if (rung_.size() > kRungMax) rung_.pop_front();
    }
    static constexpr size_t kRungMax = 16;
    std::deque<std::pair<uint32_t, uint32_t>> rung_;

    // Rings not out yet go on a lane of their own, never behind an upload
    // or a data point of the other lane; pictures and data points wait
    // for their rings.
    struct Lane {
        bool rings = false;
        std::mutex flush_mu;  // one flush of the lane at a time
        std::thread worker;
        uint32_t delay_ms = kRetryFirstMs;
        bool now = false;
    };
    bool ring_held_locked() const { return rings_held_locked() > 0; }
    size_t rings_held_locked() const {
        return static_cast<size_t>(
            std::count_if(held_.begin(), held_.end(), [](const Held &h) { return h.doorbell && !h.announced; }));
    }
    // Work for the lane: a ring not out yet, or anything else.
    bool pending_locked(const Lane &l) const {
        if (l.rings) return ring_held_locked();
        for (const Held &h : held_)
            if (!(h.doorbell && !h.announced)) return true;
        return false;
    }
    void start_workers_locked() {
        if (!automatic_) return;
        for (Lane *l : {&rings_, &rest_})
            if (!l->worker.joinable()) l->worker = std::thread([this, l] { run(*l); });
    }
    void stop_workers() {
        {
            std::lock_guard<std::mutex> lk(mu_);
            stop_ = true;
        }
        wake_lanes();
        for (Lane *l : {&rings_, &rest_})
            if (l->worker.joinable()) l->worker.join();
    }
    // Announces the held rings in order, until one fails. A ring stays in
    // the queue while it is sent (its place kept; the other lane leaves a
    // ring not out alone). True when none failed.
    bool flush_rings() {
        std::lock_guard<std::mutex> flush_lk(rings_.flush_mu);
        keep_again();
        for (;;) {
            Held ring;
            HeldRingRecord moved;  // its record again, when a clock set moved its time
            // Asked outside the lock: the connection's state may take a while.
            const int link = ring_time_known() ? 1 : link_state();
            bool ask_time = false;  // past its wait with no time: asked for below
            {
                std::lock_guard<std::mutex> lk(mu_);
                auto it = std::find_if(held_.begin(), held_.end(), [](const Held &h) { return h.doorbell && !h.announced; });
                if (it == held_.end()) return true;
                // A ring of this clock waits for the time to be known.
                if (it->time_of_this_clock && !ring_time_known() && waits_for_time(*it, link)) return false;
                ask_time = it->time_of_this_clock && !ring_time_known();
            }
            // It never goes with a time counted from the start. The request
            // shares nothing with the senders: no upload or data point of
            // the other lane, nor a new press, waits for its answer.
            if (ask_time && !ring_time_fetch()) return false;
            {
                std::lock_guard<std::mutex> lk(mu_);
                auto it = std::find_if(held_.begin(), held_.end(), [](const Held &h) { return h.doorbell && !h.announced; });
                if (it == held_.end()) return true;
                if (it->time_of_this_clock && !ring_time_known()) return false;  // unknown again meanwhile
                const uint32_t before = it->time;
                correct_time(*it);
                if (it->time != before && it->kept != 0) {
                    moved = record_of(*it);
                    ring.kept = it->kept;
                }
                ring.etype = it->etype;
                ring.time = it->time;
                ring.suffix = it->suffix;
                ring.seq = it->seq;
                ring.estimated = it->estimated;
                ring.pressed = it->pressed;
            }
            if (ring.kept != 0) rekeep(ring.seq, ring.kept, moved);
            uint32_t record = 0;  // its record: removed once the broker has the ring
            {
                std::lock_guard<std::mutex> lk(mu_);
                auto it = std::find_if(held_.begin(), held_.end(), [&](const Held &h) { return h.seq == ring.seq; });
                if (it != held_.end()) record = it->kept;
            }
            const op_ret a = announce_ring(ring.etype.c_str(), ring.time, ring.suffix.c_str(), false, record, ring.pressed);
            if (!bell_out(a)) {
                ring_failure_.store(a);
                return false;
            }
            PR_NOTICE("held doorbell of %u announced%s%s", ring.time, a == OPRT_OK ? "" : " (not acknowledged yet)",
                      ring.estimated ? ", an estimated time: when this start read it, after the press" : "");
            {
                std::lock_guard<std::mutex> lk(mu_);
                note_rung_locked(ring.pressed, ring.time);
                auto it = std::find_if(held_.begin(), held_.end(), [&](const Held &h) { return h.seq == ring.seq; });
                if (it == held_.end()) continue;  // dropped meanwhile for newer ones: it rang all the same
                it->announced = true;
                // Its record is the announcement's now: it goes once the
                // broker has the ring.
                it->kept = 0;
                // Its picture and data point go now.
                rest_.now = true;
                wake_lanes();
            }
        }
    }
    // Writes the records of the rings whose record could not be written,
    // oldest first, until storage refuses one again.
    void keep_again() {
        std::vector<std::pair<uint64_t, HeldRingRecord>> todo;
        {
            std::lock_guard<std::mutex> lk(mu_);
            for (const Held &h : held_)
                if (h.doorbell && !h.announced && h.unkept) todo.emplace_back(h.seq, record_of(h));
        }
        for (const auto &t : todo) {
            const uint32_t id = held_ring_store_save(t.second);
            if (id == 0) return;
            bool taken = false;
            {
                std::lock_guard<std::mutex> lk(mu_);
                auto it = std::find_if(held_.begin(), held_.end(), [&](const Held &h) { return h.seq == t.first; });
                if (it != held_.end() && !it->announced && it->kept == 0) {
                    it->kept = id;
                    it->unkept = false;
                    taken = true;
                }
            }
            if (taken) PR_NOTICE("doorbell press of %u kept on storage now", t.second.time);
            else held_ring_store_remove(id);
        }
    }
    // Keeps the ring's record again with its time moved by a clock set, so
    // that a restart rings it with that time; the old record goes once the
    // new one is there.
    void rekeep(uint64_t seq, uint32_t old, const HeldRingRecord &r) {
        const uint32_t id = held_ring_store_save(r);
        if (id == 0) return;  // the old one stays
        bool taken = false;
        {
            std::lock_guard<std::mutex> lk(mu_);
            auto it = std::find_if(held_.begin(), held_.end(), [&](const Held &h) { return h.seq == seq; });
            if (it != held_.end() && it->kept == old) {
                it->kept = id;
                taken = true;
            }
        }
        held_ring_store_remove(taken ? old : id);
    }
    // The pictures and data points, oldest first, up to the first ring
    // not out yet.
    bool flush_rest() {
        std::lock_guard<std::mutex> flush_lk(rest_.flush_mu);  // one flush at a time: one in flight
        // A motion notice past its wait with no time: the time is asked for
        // before the senders' lock is taken, so that no new press or notice
        // waits for the cloud's answer.
        if (motion_asks_time()) ring_time_fetch();
        std::lock_guard<std::mutex> send_lk(notify_mutex);
        return pass();
    }
    // True when the first motion notice still to be stored is past its wait
    // for the time with the time unknown (what comes after it waits for it).
    bool motion_asks_time() {
        if (ring_time_known()) return false;
        const int link = link_state();
        std::lock_guard<std::mutex> lk(mu_);
        for (Held &h : held_) {
            if (h.doorbell && !h.announced) return false;
            if (h.doorbell || h.files || !h.time_unknown) continue;
            if (!waits_for_time(h, link)) return true;
        }
        return false;
    }
    // True while a notification of this clock, read while the time was not
    // known, is still to wait for it: while the broker is down it could not
    // go anyway, and the bound counts from when it is up (the time follows
    // it). link: the broker's state, 1 once the time is known.
    static bool waits_for_time(Held &h, int link) {
        if (link == 0) {
            h.up_mono_ms = 0;
            return true;
        }
        if (h.up_mono_ms == 0) h.up_mono_ms = board_monotonic_ms();
        return !ring_time_ready(std::max(h.pressed_mono_ms, h.up_mono_ms));
    }
    // A ring held while the clock was set goes with its time as the clock
    // reads it now; so does a motion notice.
    static void correct_time(Held &h) {
        // Asked first: a clock set from here on leaves the time unknown (the
        // safe side: a restart then estimates it again).
        const bool known = ring_time_known();
        const uint32_t held_at = static_cast<uint32_t>(h.held_utc_ms / 1000);
        if (h.time_of_this_clock) h.time += uni_time_posix_as_now(h.held_utc_ms, h.held_mono_ms) - held_at;
        h.held_utc_ms = uni_time_get_posix_ms();
        h.held_mono_ms = board_monotonic_ms();
        if (known) h.time_unknown = false;
        // Taken off once the clock is known, or earlier when the reading
        // holds it (the step added later keeps it).
        if (h.estimate_back_s != 0 && (known || h.time >= h.estimate_back_s)) {
            h.time -= std::min(h.time, h.estimate_back_s);
            h.estimate_back_s = 0;
        }
    }
    size_t count_locked() const { return held_.size() + (in_flight_ && !flight_dropped_ ? 1 : 0); }
    size_t motions_locked() const {
        return static_cast<size_t>(std::count_if(held_.begin(), held_.end(), [](const Held &h) { return !h.doorbell; })) +
               (in_flight_ && !flight_dropped_ && flight_motion_ ? 1 : 0);
    }
    // A press's picture not stored within a day of its press is given up.
    // A ring not out yet stays whatever its picture.
    void bound_pictures_locked() {
        const uint64_t now = board_monotonic_ms();
        for (size_t i = 0; i < held_.size();) {
            Held &h = held_[i];
            if (!(h.doorbell && h.announced && now - h.pressed_mono_ms > kPictureKeepMs)) {
                ++i;
                continue;
            }
            PR_WARN("doorbell picture of %u given up: not stored within a day", h.time);
            record_drop(h);
            held_.erase(held_.begin() + static_cast<long>(i));
            if (in_flight_ && flight_at_ > i) --flight_at_;
        }
    }
    static void record_drop(Held &h) {
        unkeep(h);
        PR_WARN("held notifications full: the oldest (%s of %u) is dropped", h.doorbell ? "doorbell" : "motion", h.time);
        err_str(h.doorbell ? 10 : 1, "held_drop");
    }
    // Drops the oldest motion notice (a press's ring or picture is never
    // dropped for a later notification); false when none is held. The one
    // in flight sits before held_[flight_at_]: when it is the oldest it is
    // given up unless the send under way goes (then nothing was lost).
    bool drop_oldest_locked() {
        const bool flying = in_flight_ && !flight_dropped_ && flight_motion_;
        for (size_t i = 0; i <= held_.size(); ++i) {
            if (flying && i == flight_at_) {
                flight_dropped_ = true;
                return true;
            }
            if (i == held_.size()) break;
            if (held_[i].doorbell) continue;
            record_drop(held_[i]);
            held_.erase(held_.begin() + static_cast<long>(i));
            if (flying && flight_at_ > i) --flight_at_;
            return true;
        }
        return false;
    }
    // One pass over the pictures and data points, up to the first ring not
    // out yet (what follows it waits for it). Each notification's steps go
    // on their own: a step that fails (or waits long for an answer) holds
    // up no other notification, which goes on in the same pass; a picture
    // still to be stored goes before a data point still to be sent. Each
    // notification is tried at most once per step in a pass. False when a
    // step failed.
    bool pass() {
        bool waited = false;  // a motion notice waits for the time: passed over
        bool failed = false;
        std::vector<uint64_t> tried;  // notifications whose step failed in this pass
        for (;;) {
            // Asked outside the lock: the connection's state may take a while.
            const int link = ring_time_known() ? 1 : link_state();
            size_t at = 0;
            {
                std::lock_guard<std::mutex> lk(mu_);
                bound_pictures_locked();
                size_t pick = held_.size(), first = held_.size();
                for (size_t i = 0; i < held_.size(); ++i) {
                    Held &h = held_[i];
                    if (h.doorbell && !h.announced) break;
                    if (std::find(tried.begin(), tried.end(), h.seq) != tried.end()) continue;
                    // Its picture is named and its data point sent with its
                    // time as the known clock reads it.
                    if (!h.doorbell && h.time_unknown && !ring_time_known() && waits_for_time(h, link)) {
                        waited = true;
                        continue;
                    }
                    if (first == held_.size()) first = i;
                    if (!stored(h)) {
                        pick = i;
                        break;
                    }
                }
                if (pick == held_.size()) pick = first;
                if (pick == held_.size()) return !failed && !waited;
                at = pick;
                Held &h = held_[at];
                if (!h.doorbell) correct_time(h);
                flight_ = std::move(held_[at]);
                held_.erase(held_.begin() + static_cast<long>(at));
                flight_at_ = at;
                in_flight_ = true;
                flight_dropped_ = false;
                flight_motion_ = !flight_.doorbell;
            }
            const Step step = send_step(flight_);
            std::lock_guard<std::mutex> lk(mu_);
            in_flight_ = false;
            at = flight_at_;
            if (flight_dropped_) {
                // Newer ones filled the queue while it was sent: it goes,
                // unless nothing of it was left.
                if (step != Step::kDone) record_drop(flight_);
            } else if (step != Step::kDone) {
                if (step == Step::kFailed) {
                    tried.push_back(flight_.seq);
                    failed = true;
                }
                held_.insert(held_.begin() + static_cast<long>(std::min(at, held_.size())), std::move(flight_));
            }
            flight_ = Held();
        }
    }
    // Its picture is stored (or it has none to store).
    static bool stored(const Held &h) {
        if (h.doorbell) return h.picture || (h.pic.empty() && h.pic_file == 0);
        return static_cast<bool>(h.files);
    }
    // Allocates the file list of a motion picture not stored yet and stores
    // it (encrypted) under its time; false when that failed.
    static bool store_motion(Held &h) {
        if (h.time_unknown) {
            // Past its wait with no time yet (asked for before the senders'
            // lock was taken): its picture is never named with a time
            // counted from the start.
            if (!ring_time_known()) return false;
            correct_time(h);
        }
        UploadMsg msg = alloc_msg(1);
        if (!msg || notification_content_upload_from_buffer(h.time, h.suffix.c_str(), h.pic.data(),
                                                            static_cast<uint32_t>(h.pic.size()), 1, msg.get()) != OPRT_OK)
            return false;
        h.files = std::move(msg);
        h.picture = true;
        h.pic = std::vector<uint8_t>();
        PR_NOTICE("held motion picture of %u stored", h.time);
        return true;
    }
    enum class Step { kDone, kProgress, kFailed };
    // Called with notify_mutex held, for a ring that is out: one step, the
    // picture stored (kProgress), or else the data point sent (kDone).
    static Step send_step(Held &h) {
        if (h.doorbell && !h.picture && (!h.pic.empty() || h.pic_file != 0)) {
            // One kept on storage is read back for its upload.
            HeldRingRecord spilled;
            if (h.pic.empty() && !held_picture_load(h.pic_file, &spilled)) {
                err_str(10, "held_drop");
                held_picture_remove(h.pic_file);
                h.pic_file = 0;
                return Step::kProgress;  // given up: no address to send
            }
            const std::vector<uint8_t> &pic = h.pic.empty() ? spilled.picture : h.pic;
            UploadMsg msg = alloc_msg(1);
            if (!msg) return Step::kFailed;
            if (notification_content_upload_from_buffer(h.time, h.suffix.c_str(), pic.data(),
                                                        static_cast<uint32_t>(pic.size()), 0, msg.get()) != OPRT_OK)
                return Step::kFailed;
            h.picture = true;
            h.st = last_storage();
            h.pic = std::vector<uint8_t>();
            held_picture_remove(h.pic_file);
            h.pic_file = 0;
            PR_NOTICE("held doorbell picture of %u stored", h.time);
            return Step::kProgress;
        }
        if (!h.doorbell && !h.files) return store_motion(h) ? Step::kProgress : Step::kFailed;
        op_ret r = OPRT_OK;
        // A press's address is published once on a connection: once out,
        // MQTT delivers it on that connection; it is signed anew for the
        // next one when that one ends first, and tried again when it never
        // went out.
        if (h.doorbell && h.picture) r = send_address_once(h.st, 0, h.time);
        else if (!h.doorbell) r = notification_message_upload_with_time(NOTIFY_DP_MOTION, h.files.get(), NOTIFY_DP_TIMEOUT_S, h.time);
        if (!bell_out(r)) return Step::kFailed;
        PR_NOTICE("held %s notification of %u sent", h.doorbell ? "doorbell" : "motion", h.time);
        return Step::kDone;
    }
    void run(Lane &l) {
        std::unique_lock<std::mutex> lk(mu_);
        // The connection was seen down since the last round: its return
        // ends the pause at once.
        bool down_seen = false;
        while (!stop_) {
            if (!pending_locked(l) || !automatic_) {
                cv_.wait(lk, [&] { return stop_ || (pending_locked(l) && automatic_); });
                continue;
            }
            if (!l.now) {
                const uint32_t wait = l.delay_ms + uni_system_random_u32() % 1000;
                // A new held notification starts the pauses again from the first.
                const uint32_t seen_delay = l.delay_ms = std::min(l.delay_ms * 2, kRetryMaxMs);
                const uint64_t end = board_monotonic_ms() + wait;
                while (!stop_ && automatic_ && !l.now && l.delay_ms == seen_delay) {
                    lk.unlock();
                    const int link = link_state();
                    lk.lock();
                    if (link == 0) down_seen = true;
                    if (link == 1 && down_seen) {
                        PR_NOTICE("the cloud link is back: held notifications go now");
                        break;
                    }
                    if (stop_ || !automatic_ || l.now || l.delay_ms != seen_delay) break;
                    const uint64_t now = board_monotonic_ms();
                    if (now >= end) break;
                    const uint64_t look = link < 0 ? end - now : std::min<uint64_t>(end - now, kLinkLookMs);
                    // Woken by what ends the pause (wake_lanes).
                    const uint32_t seen = __atomic_load_n(&word_, __ATOMIC_SEQ_CST);
                    lk.unlock();
                    board_wait_ms(&word_, seen, static_cast<uint32_t>(look));
                    lk.lock();
                }
            }
            if (stop_) break;
            if (!automatic_) continue;
            down_seen = false;
            l.now = false;
            lk.unlock();
            const bool ok = l.rings ? flush_rings() : flush_rest();
            lk.lock();
            if (ok) l.delay_ms = kRetryFirstMs;
        }
    }

    // Ends the lanes' waits: the one for work (cv_) and the pause (word_).
    void wake_lanes() {
        cv_.notify_all();
        board_wake(&word_);
    }

    std::mutex mu_;
    std::condition_variable cv_;
    uint32_t word_ = 0;
    std::deque<Held> held_;
    // The one taken out while it is sent, from its place in the queue;
    // dropped when newer ones filled the queue meanwhile and its send fails.
    Held flight_;
    size_t flight_at_ = 0;
    bool in_flight_ = false, flight_dropped_ = false, flight_motion_ = false;
    Lane rings_, rest_;
    uint64_t seq_ = 0;
    bool automatic_ = true;
    std::atomic<op_ret> ring_failure_{OPRT_COM_ERROR};
    bool stop_ = false;
};

HeldQueue &held() {
    static HeldQueue q;
    return q;
}

void hold_address_again(const AddressOut &a) {
    Held h;
    h.doorbell = true;
    h.announced = true;  // its ring went: the address alone goes
    h.picture = true;
    h.st = a.st;
    h.time = a.time;
    h.pressed = a.time;
    held().hold(std::move(h), true);
}

Held held_doorbell(const char *etype, uint32_t time, const char *suffix, bool announced, bool time_unknown = false) {
    Held h;
    h.doorbell = true;
    h.time = time;
    h.time_unknown = time_unknown;
    h.etype = etype;
    h.suffix = suffix ? suffix : "";
    h.announced = announced;
    h.pressed = time;
    return h;
}

op_ret check_generic(const NotificationMessage *msg) {
    if (msg->unit_count < 1 || msg->unit_count > NOTIFICATION_UNIT_MAX) {
        PR_ERR("unit count %u is invalid", msg->unit_count);
        err_str(20, "count_err");
        return OPRT_INVALID_PARM;
    }
    if (msg->name >= NOTIFICATION_NAME_NUM) {
        PR_ERR("name %u is invalid", msg->name);
        err_str(20, "name_err");
        return OPRT_INVALID_PARM;
    }
    for (uint32_t i = 0; i < msg->unit_count; ++i) {
        if (msg->unit[i].type > NOTIFICATION_CONTENT_PCM) {
            PR_ERR("type is invalid.%u", msg->unit[i].type);
            err_str(20, "type_err");
            return OPRT_INVALID_PARM;
        }
    }
    return OPRT_OK;
}

}  // namespace

void notify_throttle_reset() {
    for (Throttle *t : {&g_motion, &g_generic}) {
        t->last = 0;
        t->refused = 0;
    }
}

extern "C" op_ret kova_ipc_notify_motion_detect(const uint8_t *data, uint32_t size, uint32_t type) {
    if (data == nullptr || size == 0) {
        PR_ERR("invalid input");
        err_str(1, "snap_null");
        return OPRT_INVALID_PARM;
    }
    if (size > NOTIFY_MOTION_PIC_MAX) {
        PR_ERR("notification content len is too big, 150KB max");
        err_str(1, "snap_large");
        return OPRT_INVALID_PARM;
    }
    const char *suffix = picture_text(type);
    if (suffix == nullptr) {
        PR_ERR("unsupported notify data type %u", type);
        err_int(1, static_cast<int32_t>(type));
        return OPRT_INVALID_PARM;
    }
    PR_NOTICE("size:%u type: %u", size, type);
    rec_int(2, static_cast<int32_t>(size));
    // Asked before the time is read: a clock set in between leaves the
    // notice counted as seen on an unknown clock (the safe side).
    const bool time_unknown = !ring_time_known();
    const uint32_t now = uni_time_get_posix();
    if (throttled(g_motion, mono_s(), 1)) {
        PR_NOTICE("notify EVENT_ADD_SPACE_TIME hasn't reach,should return");
        return OPRT_COM_ERROR;
    }
    if (time_unknown) {
        // With no time known yet the notice and its picture are held until
        // it is (bounded, as a ring), and go with its time as the clock
        // reads it then: neither the picture's name nor the data point
        // carries a time counted from 1970.
        PR_NOTICE("the time is not known yet: the motion notice waits for it");
        rec_time(3, now);
        Held h;
        h.time = now;
        h.time_unknown = true;
        h.suffix = suffix;
        h.pic.assign(data, data + size);
        held().hold(std::move(h));
        return kNotAcknowledged;
    }
    std::lock_guard<std::mutex> lk(notify_mutex);
    UploadMsg msg = alloc_msg(1);
    if (!msg) {
        PR_ERR("malloc notification message failed");
        err_str(1, "malloc_err");
        return OPRT_COM_ERROR;
    }
    rec_time(3, now);
    op_ret r = OPRT_COM_ERROR;
    bool stored = false;
    for (int attempt = 0; attempt < kMotionAttempts; ++attempt) {
        clear_msg(msg.get());
        r = notification_content_upload_from_buffer(now, suffix, data, size, 1, msg.get());
        stored = r == OPRT_OK;
        if (r == OPRT_OK) r = notification_message_upload_with_time(NOTIFY_DP_MOTION, msg.get(), NOTIFY_DP_TIMEOUT_S, 0);
        if (r == OPRT_OK) return OPRT_OK;
    }
    err_str(1, "upload_err");
    if (stored) {
        // The picture is stored; its DP goes when the link is back.
        Held h;
        h.time = now;
        h.picture = true;
        h.files = std::move(msg);
        held().hold(std::move(h));
    }
    return r;
}

extern "C" op_ret kova_ipc_notify_door_bell_press_generic(uint32_t kind, const uint8_t *data, uint32_t size,
                                                          uint32_t type) {
    return kova_ipc_notify_door_bell_press_at(kind, data, size, type, 0);
}

namespace {

// A press: its ring, then its picture stored and its address sent, in the
// caller's thread; or, `beside`, the picture handed to the held queue's
// worker, stored once the ring went, so that the call returns once the
// ring went (or was held).
op_ret door_bell_press(uint32_t kind, const uint8_t *data, uint32_t size, uint32_t type, uint32_t pressed,
                       bool beside) {
    if (kind > 1) {
        PR_ERR("invalid input");
        err_str(10, "doorbell_err");
        return OPRT_INVALID_PARM;
    }
    const char *suffix = picture_text(type);
    if (kind == 0 && suffix == nullptr) {
        PR_ERR("unsupported notify data type %u", type);
        err_str(10, "type_err");
        return OPRT_INVALID_PARM;
    }
    const char *etype = kind == 0 ? "doorbell" : "ac_doorbell";
    PR_NOTICE("size:%u type %u", size, type);
    rec_int(11, static_cast<int32_t>(size));
    // Asked before the press's time is read: a clock set in between leaves
    // the press counted as taken on an unknown clock (the safe side).
    const bool time_unknown = !ring_time_known();
    // The ring and its picture carry the time of the press.
    const uint32_t now = pressed != 0 ? pressed : uni_time_get_posix();
    rec_time(14, now);
    // The press is announced first, picture or not: the phone rings at once.
    // When the link is down the announcement is held, and the picture is
    // still stored (object storage does not need the broker). One that went
    // out is MQTT's to deliver, acknowledged in time or not: it is never
    // published a second time.
    std::unique_lock<std::mutex> ring_lk(ring_mutex);
    op_ret announce = OPRT_COM_ERROR;
    const bool behind = held().ring_waiting();
    // With no time known yet the ring and its picture are held until it is
    // (bounded), and go with the press's time as the clock reads it then.
    const bool wait_time = time_unknown;
    uint32_t kept = 0;  // the press's record on storage, written before its ring goes
    if (behind) {
        PR_NOTICE("an earlier ring is held: this one goes after it");
        announce = held().ring_failure();
    } else if (wait_time) {
        PR_NOTICE("the time is not known yet: the ring waits for it");
        announce = kNotAcknowledged;
    } else {
        // The press is on storage before its ring goes, until the broker
        // has the ring: a power cut meanwhile rings it after the restart.
        Held press = held_doorbell(etype, now, suffix, false);
        if (kind == 0 && data != nullptr && size != 0 && size <= kHeldRingPictureMax) press.pic.assign(data, data + size);
        kept = held_ring_store_save(record_of(press));
        announce = announce_ring(etype, now, suffix ? suffix : "", !beside, kept, now);
    }
    ring_lk.unlock();
    const bool announced = bell_out(announce);
    // A ring not out is held with the record written for it; one that went
    // out leaves the record to its announcement.
    const uint32_t held_record = announced ? 0 : kept;
    auto held_press = [&](bool with_announced) {
        Held h = held_doorbell(etype, now, suffix, with_announced, time_unknown);
        h.kept = held_record;
        return h;
    };
    if (announce == OPRT_OK) {
        PR_NOTICE("send mq done");
    } else if (announced) {
        PR_NOTICE("mq sent, not acknowledged yet: MQTT delivers it");
        announce = kNotAcknowledged;  // not known to be delivered yet
    } else if (!wait_time) {
        err_str(10, "mq43_err");
    }
    if (kind == 1 || data == nullptr || size == 0) {
        if (!announced) held().hold(held_press(false), behind);
        // Rung before its picture was there: the picture follows.
        if (kind == 1 || beside) return announce;
        PR_ERR("invalid input: the press has no picture");
        err_str(10, "snap_err");
        return OPRT_INVALID_PARM;
    }
    if (beside || wait_time) {
        Held h = held_press(announced);
        h.pic.assign(data, data + size);
        held().hold(std::move(h), true);
        return announce;
    }
    std::unique_lock<std::mutex> lk(notify_mutex);
    UploadMsg msg = alloc_msg(1);
    op_ret r = OPRT_COM_ERROR;
    for (int attempt = 0; msg && attempt < kDoorbellAttempts; ++attempt) {
        clear_msg(msg.get());
        r = notification_content_upload_from_buffer(now, suffix, data, size, 0, msg.get());
        if (r == OPRT_OK) break;
    }
    if (r != OPRT_OK) {
        if (!msg) PR_ERR("malloc notification message failed");
        err_str(10, msg ? "upload_err" : "malloc_msg_err");
        lk.unlock();
        // The picture is kept with the press and stored when it can be.
        Held h = held_press(announced);
        h.pic.assign(data, data + size);
        held().hold(std::move(h), behind);
        return announced ? r : announce;
    }
    PR_NOTICE("send snap done");
    Held h = held_press(announced);
    h.picture = true;
    h.st = last_storage();
    if (!announced) {
        lk.unlock();
        held().hold(std::move(h), behind);
        return announce;
    }
    // Published once; held to be sent again only when it never went out.
    r = send_address_once(h.st, NOTIFY_DP_TIMEOUT_S, 0);
    lk.unlock();
    if (r == NOTIFY_BELL_SENT) {
        PR_NOTICE("dp sent, not acknowledged yet: MQTT delivers it");
        return kNotAcknowledged;
    }
    if (r != OPRT_OK) {
        err_str(10, "up_msg_err");
        held().hold(std::move(h));
        return r;
    }
    PR_NOTICE("send dp done");
    return OPRT_OK;
}

}  // namespace

extern "C" op_ret kova_ipc_notify_door_bell_press_at(uint32_t kind, const uint8_t *data, uint32_t size, uint32_t type,
                                                     uint32_t pressed) {
    return door_bell_press(kind, data, size, type, pressed, false);
}

extern "C" op_ret kova_ipc_notify_door_bell_ring_at(uint32_t kind, const uint8_t *data, uint32_t size, uint32_t type,
                                                    uint32_t pressed) {
    return door_bell_press(kind, data, size, type, pressed, true);
}

extern "C" op_ret kova_ipc_notify_door_bell_picture_at(const uint8_t *data, uint32_t size, uint32_t type,
                                                      uint32_t pressed) {
    const char *suffix = picture_text(type);
    if (data == nullptr || size == 0 || suffix == nullptr || pressed == 0) {
        PR_ERR("invalid input");
        err_str(10, "snap_err");
        return OPRT_INVALID_PARM;
    }
    // With its ring when that one is held still; else behind any ring held
    // now: pictures and data points never go before a ring held before them.
    held().picture_for(pressed, suffix, data, size);
    return OPRT_OK;
}

extern "C" void kova_ipc_notify_keep_rings(const char *dir) {
    record_remover().drain();
    held_ring_store_set_dir(dir ? dir : "");
    held_picture_clear();
    auto all = held_ring_store_load(kRingsKeptMax);
    // Presses whose time is estimated below take a second each, in their
    // order, the last one the second this start read them (the presses
    // came before the power cut): two rings of one time would announce one
    // picture name, the later picture over the earlier.
    const uint32_t read_at = uni_time_get_posix();
    uint32_t estimated_left = static_cast<uint32_t>(
        std::count_if(all.begin(), all.end(), [](const auto &k) { return k.second.time_unknown; }));
    for (auto &kept : all) {
        const HeldRingRecord &r = kept.second;
        static const char *const kSuffix[] = {"", "jpeg", "png"};
        Held h = held_doorbell(r.kind == 1 ? "ac_doorbell" : "doorbell", r.time, kSuffix[r.picture_type], false);
        h.pic = r.picture;
        h.kept = kept.first;
        if (r.time_unknown) {
            // Pressed while the clock counted from 1970 in a run before: that
            // time can never be put right. The press came before the power
            // cut, so before this start read its record; that moment is the
            // latest the press can have been, and the only bound the station
            // has (nothing tells how long the earlier run had been up). It
            // rings with that moment (a second earlier for each press kept
            // after it) once the clock knows it, waiting for the time as a
            // fresh press does.
            h.time = read_at;
            h.estimate_back_s = --estimated_left;
            h.time_unknown = true;
            h.estimated = true;
            PR_NOTICE("doorbell press kept through a restart was taken before the time was known: "
                      "it rings once the time is known, with an estimate (when this start read it)");
        } else {
            h.time_of_this_clock = false;
            PR_NOTICE("doorbell press of %u kept through a restart rings late, with its own time", r.time);
        }
        held().hold(std::move(h));
    }
}

namespace {

// Nothing of a press is left only in memory, nor kept on storage for a
// ring the broker may have already: every held notification went, every
// ring and address out was acknowledged, and the records of the rings
// acknowledged are removed.
// Asked in the order things pass from one to the next (a held one's
// address is counted before it leaves the queue; a ring's removal is
// posted before it leaves the rings out), so that none slips between two
// looks.
bool notify_settled() {
    if (held().size() != 0 || g_addresses_out.load() != 0) return false;
    {
        std::lock_guard<std::mutex> lk(rings_out_mu);
        if (std::any_of(rings_out.begin(), rings_out.end(), [](const RingOut &o) { return o.run == g_run.load(); }))
            return false;
    }
    return record_remover().idle();
}

}  // namespace

extern "C" int kova_ipc_notify_settle(uint32_t wait_ms) {
    constexpr uint64_t kLookMs = 20;
    const uint64_t end = board_monotonic_ms() + wait_ms;
    held().hurry();
    for (;;) {
        if (notify_settled()) return 1;
        if (link_state() == 0) {
            // Nothing goes without the broker: what is kept on storage rings
            // after the restart.
            PR_WARN("the cloud link is down: door reports not out yet wait for the restart (%u held)",
                    static_cast<unsigned>(held().size()));
            return 0;
        }
        const uint64_t now = board_monotonic_ms();
        if (now >= end) {
            PR_WARN("door reports not out within %u ms of the restart order (%u held, %u addresses unacknowledged)",
                    wait_ms, static_cast<unsigned>(held().size()), g_addresses_out.load());
            return 0;
        }
        board_sleep_ms(static_cast<uint32_t>(std::min(kLookMs, end - now)));
    }
}

extern "C" op_ret kova_ipc_notify_generic(const NotificationMessage *msg) {
    if (msg == nullptr) {
        PR_ERR("param is null");
        err_str(20, "notify_null");
        return OPRT_COM_ERROR;
    }
    op_ret r = check_generic(msg);
    if (r != OPRT_OK) return r;
    const uint32_t now = uni_time_get_posix();
    if (msg->name == 0 && throttled(g_generic, mono_s(), 20)) {
        PR_NOTICE("EVENT_ADD_SPACE_TIME hasn't reaching");
        return OPRT_COM_ERROR;
    }
    std::lock_guard<std::mutex> lk(notify_mutex);
    UploadMsg up = alloc_msg(static_cast<int32_t>(msg->unit_count));
    if (!up) {
        PR_ERR("notification_message_malloc failed");
        err_str(20, "malloc_err");
        return OPRT_COM_ERROR;
    }
    rec_time(22, now);
    bool last_failed = false;
    for (uint32_t i = 0; i < msg->unit_count; ++i) {
        const NotificationUnit &u = msg->unit[i];
        const std::string key = bounded(u.key, sizeof u.key);
        for (int attempt = 0; attempt < kGenericAttempts; ++attempt) {
            r = notification_content_upload_from_buffer_generic(now, content_text(u.type), u.data, u.size,
                                                                key.c_str(), up.get());
            if (r == OPRT_OK) break;
        }
        last_failed = r != OPRT_OK;
        if (last_failed) err_str(20, "upload_err");
    }
    if (last_failed) return r;
    const std::string type = bounded(msg->type, sizeof msg->type), with = bounded(msg->with, sizeof msg->with);
    r = notification_message_upload_generic(NOTIFY_DP_GENERIC, up.get(), NOTIFY_DP_TIMEOUT_S, NotificationName[msg->name],
                                            with.c_str(), type.c_str(), msg->extra);
    if (r != OPRT_OK) err_str(20, "up_msg_err");
    return r;
}

extern "C" op_ret kova_ipc_notify_with_event(const uint8_t *data, uint32_t size, uint32_t type, uint32_t name) {
    if (data == nullptr || size == 0) {
        PR_ERR("param error, buffer error");
        err_str(21, "snap_err");
        return OPRT_INVALID_PARM;
    }
    if (type > NOTIFICATION_CONTENT_PCM) {
        PR_ERR("param error, type error");
        err_str(21, "type_err");
        return OPRT_INVALID_PARM;
    }
    if (name >= NOTIFICATION_NAME_NUM) {
        PR_ERR("param error, name error");
        err_str(21, "name_err");
        return OPRT_INVALID_PARM;
    }
    auto *msg = static_cast<NotificationMessage *>(Malloc(sizeof(NotificationMessage)));
    if (msg == nullptr) {
        PR_ERR("NOTIFYCATION MALLOC FAILED");
        err_str(21, "malloc_err");
        return OPRT_MALLOC_FAILED;
    }
    std::memset(msg, 0, sizeof *msg);
    msg->unit_count = 1;
    msg->name = name;
    std::strcpy(msg->type, "image");
    std::strcpy(msg->with, "resources");
    msg->unit[0].data = data;
    msg->unit[0].size = size;
    msg->unit[0].type = type;
    const op_ret r = kova_ipc_notify_generic(msg);
    Free(msg);
    return r;
}

extern "C" op_ret kova_ipc_notify_with_padding(NotificationMessage *msg, const NotificationPadding *padding) {
    if (msg == nullptr) return OPRT_INVALID_PARM;
    if (padding == nullptr) return kova_ipc_notify_generic(msg);
    std::string fragment;
    try {
        fragment = padding_fragment(msg->extra, *padding);
    } catch (const std::bad_alloc &) {
        PR_ERR("malloc padding failed");
        return OPRT_MALLOC_FAILED;
    }
    const char *previous = msg->extra;
    msg->extra = fragment.c_str();
    const op_ret r = kova_ipc_notify_generic(msg);
    msg->extra = previous;
    return r;
}

// ---- Test hooks ---------------------------------------------------------------------------

extern "C" void notify_test_set_held_retry(int automatic) { held().set_automatic(automatic != 0); }
extern "C" int notify_test_retry_held(void) { return held().flush() ? 0 : -1; }
extern "C" uint32_t notify_test_held_count(void) { return static_cast<uint32_t>(held().size()); }
extern "C" void notify_test_clear_held(void) { held().clear(); }
extern "C" void notify_test_restart(void) { held().forget(); }
extern "C" void notify_test_hold_store(uint32_t ms, void (*locked)(void)) { held_ring_store_test_hold(ms, locked); }
