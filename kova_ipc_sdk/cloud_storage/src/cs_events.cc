// Cloud-storage events: six open events with their own lock, opened by the
// cloud (protocol 307) or the calls below, started and ended by the reader
// thread, and reported to the cloud through the report worker. An event's
// length runs on the monotonic clock from its start: a step of the wall
// clock neither ends nor stretches it; the times it is reported with are
// UTC, its end its start plus the time it ran.
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cs_codec.h"
#include "cs_state.h"
#include "uni_log.h"
#include "uni_time.h"
#include "uni_work_queue.h"

namespace kova_cs {

namespace {

struct Event {
    uint32_t id = 0xFFFFFFFFu;
    uint32_t status = CS_EVENT_FREE;
    uint32_t type = CS_EVENT_TYPE_NONE;
    uint32_t start = 0;  // UTC, reported
    uint32_t end = 0;    // UTC, as planned (reported with a cloud event's start)
    uint64_t mono_start_ms = 0, mono_end_ms = 0;  // when it began and ends
    uint32_t report = 0;  // 0 never, 1 when it starts, 2 when it ends
    char text[kEventTextSize] = "";
};

std::mutex g_mu;
Event g_ev[CS_EVENT_MAX];
uint32_t g_next_id = 1;
std::atomic<kova_ipc_motion_snapshot_cb> g_snapshot{nullptr};

void free_entry(Event &e) {
    e.status = CS_EVENT_FREE;
    e.type = CS_EVENT_TYPE_NONE;
    e.report = 0;
    e.text[0] = '\0';
}

uint64_t mono_ms() { return board_monotonic_ms(); }

void send_reports(std::vector<std::string> &texts) {
    for (std::string &t : texts) queue_report(std::move(t));
}

// The end-of-event text, ended now: its start plus the time it ran.
std::string end_text(const Event &e) {
    char t[kEventTextSize];
    const uint64_t ran_s = (mono_ms() - e.mono_start_ms) / 1000;
    event_end_text(t, sizeof t, e.start, e.start + static_cast<uint32_t>(ran_s), e.type);
    return t;
}

// Frees an entry with the report it is owed: its end (report kind 2), or
// for a cloud event never started, its start text (every order is
// reported).
void end_entry(Event &e, std::vector<std::string> &out) {
    if (e.report == 2) out.push_back(end_text(e));
    if (e.report == 1 && e.status == CS_EVENT_WAITING) out.emplace_back(e.text);
    free_entry(e);
}

// The entry that gives way when the list is full: the one that ends first.
int entry_to_end() {
    int k = 0;
    for (int i = 1; i < CS_EVENT_MAX; ++i)
        if (g_ev[i].mono_end_ms < g_ev[k].mono_end_ms) k = i;
    return k;
}

// Takes a free entry (making one when the list is full: the event that ends
// first is ended now and reported as it would be; its id in *ended).
int add_locked(uint32_t type, uint32_t start, uint32_t duration_s, const char *text, std::vector<std::string> &out,
               uint32_t *ended) {
    const uint32_t end = start + duration_s;
    bool full = true;
    for (const Event &e : g_ev) full = full && e.status != CS_EVENT_FREE;
    if (full) {
        Event &g = g_ev[entry_to_end()];
        *ended = g.id;
        PR_ERR("event list full: event id %u (%u-%u) ends now for a new one", g.id, g.start, g.end);
        end_entry(g, out);
    }
    for (int i = 0; i < CS_EVENT_MAX; ++i) {
        Event &e = g_ev[i];
        if (e.status != CS_EVENT_FREE) continue;
        if (type == CS_EVENT_TYPE_IOT) {
            std::snprintf(e.text, sizeof e.text, "%s", text);
            e.report = 1;
        } else {
            e.report = type == 16 ? 0 : 2;
        }
        e.status = CS_EVENT_WAITING;
        e.type = type;
        e.start = start;
        e.end = end;
        e.mono_start_ms = mono_ms();
        e.mono_end_ms = e.mono_start_ms + uint64_t{duration_s} * 1000;
        e.id = g_next_id++;
        PR_NOTICE("new event index %d, id: %u, added: type %u,notify type %u[%u-%u]", i, e.id, type, e.report, start,
                  end);
        return static_cast<int>(e.id);
    }
    return -1;
}

// -1 when a cloud event has no (or too long a) source. A stale event never
// keeps a new one out: a full list makes room (error record full_rec with
// the id of the event ended).
int add_event(uint32_t type, uint32_t start, uint32_t duration_s, const char *source, uint8_t full_rec) {
    char text[kEventTextSize] = "";
    if (type == CS_EVENT_TYPE_IOT) {
        if (source == nullptr) {
            PR_ERR("no data for iot event");
            return -1;
        }
        if (event_start_text(text, sizeof text, start, start + duration_s, type, source) < 0) {
            PR_ERR("event source of %zu characters does not fit the report", std::strlen(source));
            return -1;
        }
    }
    std::vector<std::string> out;
    uint32_t ended = 0;
    int id = -1;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        id = add_locked(type, start, duration_s, text, out, &ended);
    }
    if (ended != 0) err_int(full_rec, static_cast<int32_t>(ended));
    send_reports(out);
    return id;
}

bool storage_ok(const char *what, int *err) {
    State &s = st();
    if (!s.enabled) {
        PR_ERR("cloud storage is disabled now");
        *err = OPRT_CS_DISABLED;
        return false;
    }
    if (s.storage_type > CS_STORAGE_EVENT) {
        PR_ERR("cloud storage type error %u (%s)", s.storage_type.load(), what);
        *err = OPRT_CS_DISABLED;
        return false;
    }
    return true;
}

// Sent with a copy of the configuration: an order change never waits for
// an upload.
op_ret upload_picture(const uint8_t *enc, uint32_t len, uint32_t t) {
    char name[24];
    std::snprintf(name, sizeof name, "%u.jpg", t);
    cloud_storage_cfg cfg;
    {
        std::lock_guard<std::mutex> lk(st().upload_lock);
        cfg = st().cfg;
    }
    return backend().put(&cfg, name, "media/jpeg", enc, len);
}

// Encrypts and uploads a picture: 0, or the error of either step (*enc_err
// tells which).
op_ret encrypt_and_upload(const uint8_t *pic, uint32_t size, uint32_t t, bool *enc_err) {
    uint8_t *enc = nullptr;
    uint32_t len = 0;
    const op_ret r = backend().encrypt_pic(pic, size, &enc, &len);
    *enc_err = r != OPRT_OK;
    if (r != OPRT_OK) {
        std::free(enc);
        return r;
    }
    const op_ret u = upload_picture(enc, len, t);
    std::free(enc);
    return u;
}

}  // namespace

void events_reset() {
    std::lock_guard<std::mutex> lk(g_mu);
    for (Event &e : g_ev) {
        e = Event{};
    }
}

int event_list_empty() {
    std::lock_guard<std::mutex> lk(g_mu);
    for (const Event &e : g_ev)
        if (e.status != CS_EVENT_FREE) return 0;
    return 1;
}

int event_waiting_to_start() {
    std::lock_guard<std::mutex> lk(g_mu);
    int waiting = 0;
    for (const Event &e : g_ev) {
        if (e.status == CS_EVENT_STARTED) return 0;
        if (e.status == CS_EVENT_WAITING) waiting = 1;
    }
    return waiting;
}

void start_event_if_needed() {
    std::vector<std::string> out;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        for (Event &e : g_ev) {
            if (e.status != CS_EVENT_WAITING) continue;
            e.status = CS_EVENT_STARTED;
            if (e.report == 1) out.emplace_back(e.text);
            break;
        }
    }
    send_reports(out);
}

void stop_event_if_needed() {
    std::vector<std::string> out;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        const uint64_t now = mono_ms();
        for (int i = 0; i < CS_EVENT_MAX; ++i) {
            Event &e = g_ev[i];
            if ((e.status != CS_EVENT_STARTED && e.status != CS_EVENT_WAITING) || e.mono_end_ms > now) continue;
            end_entry(e, out);
            PR_NOTICE("event index %d stop", i);
        }
    }
    send_reports(out);
}

void force_all_event_stop() {
    std::vector<std::string> out;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        for (int i = 0; i < CS_EVENT_MAX; ++i) {
            Event &e = g_ev[i];
            if (e.status == CS_EVENT_FREE) continue;
            end_entry(e, out);
            PR_NOTICE("force event %d stop done", i);
        }
    }
    send_reports(out);
}

namespace {

struct Trigger {
    std::string action, ext;
    int duration = 0;
    uint32_t start = 0;  // the event's second, once opened
    PendingWork pending;
};

// The order's picture and what goes with it. The camera may take seconds
// to write it, so this runs on a queue of its own: the SDK's shared queue
// (storage orders, timer logs, the next cloud order) never waits for a
// picture.
void picture_work(void *arg) {
    std::unique_ptr<Trigger> w(static_cast<Trigger *>(arg));
    CutBinding cut;
    const bool want_event = w->action != "pic";
    const bool want_note = w->action != "record";
    kova_ipc_motion_snapshot_cb snap = g_snapshot.load();
    std::vector<uint8_t> pic(CS_EVENT_PIC_MAX);
    uint32_t size = CS_EVENT_PIC_MAX;
    const bool have_pic =
        snap != nullptr && snap(pic.data(), &size) == 0 && size != 0 && size <= CS_EVENT_PIC_MAX;
    if (!have_pic) {
        PR_ERR("fail to get snap or oversize %u", snap ? size : 0);
        // reported to the cloud (an error record); a recording goes on
        // without its picture, a picture alone cannot
        err_int(46, static_cast<int32_t>(snap ? size : 0));
        if (!want_event) return;
    }
    if (want_note && have_pic) {
        const std::string extra = "\"ext\":" + w->ext;
        backend().notify_picture(pic.data(), size, extra.c_str());
    }
    if (want_event && have_pic) {
        bool enc_err = false;
        encrypt_and_upload(pic.data(), size, w->start, &enc_err);
        if (!enc_err) rec_int(48, 0);
    }
    err_none(49);
}

// The queue the orders' pictures wait on, made at the first order and kept.
std::mutex g_pic_queue_mu;
work_queue *g_pic_queue = nullptr;

op_ret add_picture_work(Trigger *w) {
    work_queue *q = nullptr;
    {
        std::lock_guard<std::mutex> lk(g_pic_queue_mu);
        if (g_pic_queue == nullptr && CreateWorkQueue(&g_pic_queue, 4096, 3, 2) != OPRT_OK) g_pic_queue = nullptr;
        q = g_pic_queue;
    }
    return q != nullptr ? AddWorkItem(q, picture_work, w) : OPRT_MALLOC_FAILED;
}

// The trigger's work, off the MQTT client's thread: the picture
// notification publishes a QoS-1 data point whose acknowledgement only that
// thread reads. The recording starts here, at the order; the picture
// follows on its own queue.
void trigger_work(void *arg) {
    std::unique_ptr<Trigger> w(static_cast<Trigger *>(arg));
    const bool want_event = w->action != "pic";
    if (want_event) {
        int err = 0;
        if (!storage_ok("trigger", &err)) {
            err_int(43, err);  // the refusal, reported to the cloud
            return;
        }
        // the recording starts at the order, not once its picture is there
        w->start = uni_time_get_posix();
        if (add_event(CS_EVENT_TYPE_IOT, w->start, static_cast<uint32_t>(w->duration), w->ext.c_str(), 47) < 0) {
            PR_ERR("fail to add event");
            err_none(47);
            return;
        }
    }
    if (add_picture_work(w.get()) != OPRT_OK) {
        PR_ERR("order picture not queued");
        err_int(46, 0);
        return;
    }
    w.release();
}

}  // namespace

void iot_event_trigger_callback(const char *action, int duration, const char *ext) {
    if (action == nullptr || ext == nullptr) {
        PR_ERR("null input");
        return;
    }
    rec_str(40, action);
    State &s = st();
    if (!s.inited) {
        PR_ERR("not inited, just return");
        err_none(41);
        return;
    }
    if (duration > CS_TRIGGER_DURATION_MAX || duration <= 0) {
        PR_ERR("duration too big %d", duration);
        err_int(42, duration);
        return;
    }
    if (!s.enabled) {
        PR_ERR("cloud storage is disabled now");
        err_none(44);
        return;
    }
    PR_NOTICE("receive cloud storage event trigger via mqtt action %s durantion %d", action, duration);
    if (std::strcmp(action, "pic") != 0 && std::strcmp(action, "record") != 0 && std::strcmp(action, "pic_v") != 0) {
        PR_ERR("unsupported action");
        err_none(39);  // the refusal, reported to the cloud
        return;
    }
    // An "ext" that cannot fit the report is refused here, before any work.
    char probe[kEventTextSize];
    if (event_start_text(probe, sizeof probe, 0xFFFFFFFFu, 0xFFFFFFFFu, CS_EVENT_TYPE_IOT, ext) < 0) {
        PR_ERR("ext of %zu characters too long", std::strlen(ext));
        err_int(39, static_cast<int32_t>(std::strlen(ext)));
        return;
    }
    auto w = std::make_unique<Trigger>();
    w->action = action;
    w->ext = ext;
    w->duration = duration;
    if (ko_work_queue_add(trigger_work, w.get()) != OPRT_OK) {
        PR_ERR("fail to malloc buffer");
        err_none(45);
        return;
    }
    w.release();
}

}  // namespace kova_cs

using namespace kova_cs;

extern "C" void kova_ipc_cloud_storage_set_snapshot_cb(kova_ipc_motion_snapshot_cb cb) { g_snapshot = cb; }

extern "C" int kova_ipc_cloud_storage_event_add(const uint8_t *pic, uint32_t size, uint32_t type, uint32_t duration_s) {
    State &s = st();
    if (!s.inited) {
        PR_ERR("cloud storage not inited");
        return -1;
    }
    if (pic == nullptr || size == 0 || size > CS_EVENT_PIC_MAX || type >= CS_EVENT_TYPE_NONE) {
        PR_ERR("invalid input snapshot_size %u type %u(%d)", size, type, CS_EVENT_TYPE_NONE);
        return -1;
    }
    const uint32_t limit = s.event_limit_s;
    if (duration_s > limit) {
        PR_NOTICE("change duration from %u to %u because of order config", duration_s, limit);
        duration_s = limit;
    }
    int err = 0;
    if (!storage_ok("add", &err)) return -1;
    const uint32_t t = uni_time_get_posix();
    rec_time(50, t);
    uint8_t *enc = nullptr;
    uint32_t len = 0;
    const op_ret e = backend().encrypt_pic(pic, size, &enc, &len);
    if (e != OPRT_OK) {
        std::free(enc);
        err_int(53, e);
        return -1;
    }
    const int id = add_event(type, t, duration_s, nullptr, 51);
    if (id < 0) {
        std::free(enc);
        PR_ERR("fail to add event");
        err_none(51);
        return -1;
    }
    const op_ret u = upload_picture(enc, len, t);
    std::free(enc);
    if (u != OPRT_OK) err_int(52, u);
    PR_NOTICE("add event start done, event_id %d time %u-%u", id, t, t + duration_s);
    return id;
}

extern "C" op_ret kova_ipc_cloud_storage_event_start(const uint8_t *pic, uint32_t size, uint32_t type) {
    PR_NOTICE("start event type %u, size %u", type, size);
    if (pic == nullptr || size == 0 || size > CS_EVENT_PIC_MAX) {
        PR_ERR("invalid input snapshot_size %u", size);
        return OPRT_INVALID_PARM;
    }
    if (type > 1) {
        PR_ERR("kova_ipc_cloud_storage_event_start support only type md and doorbell, use "
               "kova_ipc_cloud_storage_event_add instead");
        return OPRT_INVALID_PARM;
    }
    State &s = st();
    if (!s.inited) return OPRT_COM_ERROR;
    int err = 0;
    if (!storage_ok("start", &err)) return err;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        for (const Event &e : g_ev) {
            if (e.type == type && e.status == CS_EVENT_STARTED) {
                PR_ERR("event type %u on going now, stop it first", type);
                err_none(56);
                return OPRT_CS_DISABLED;
            }
        }
    }
    const uint32_t now = uni_time_get_posix();
    rec_time(55, now);
    if (add_event(type, now, s.event_limit_s, nullptr, 57) < 0) {
        PR_ERR("fail to add event");
        err_none(57);
        return OPRT_CS_DISABLED;
    }
    PR_NOTICE("new event added to list, time %u", now);
    bool enc_err = false;
    const op_ret r = encrypt_and_upload(pic, size, now, &enc_err);
    if (r != OPRT_OK && !enc_err) err_int(58, r);
    PR_NOTICE("new event start done, time %u-%u", now, now + s.event_limit_s.load());
    return r;
}

extern "C" int kova_ipc_cloud_storage_get_event_status(uint32_t type) {
    if (!st().inited) {
        PR_ERR("cloud storage not inited");
        return 3;
    }
    std::lock_guard<std::mutex> lk(g_mu);
    for (const Event &e : g_ev)
        if (e.type == type) return static_cast<int>(e.status);
    return 0;
}

extern "C" int kova_ipc_cloud_storage_get_event_status_by_id(int event_id) {
    if (event_id == -1) return 3;
    std::lock_guard<std::mutex> lk(g_mu);
    for (const Event &e : g_ev)
        if (e.id == static_cast<uint32_t>(event_id)) return static_cast<int>(e.status);
    return 0;
}

extern "C" op_ret kova_ipc_cloud_storage_event_delete(int event_id) {
    PR_NOTICE("delete event %d", event_id);
    if (!st().inited) return OPRT_COM_ERROR;
    rec_int(54, event_id);
    if (event_id != -1) {
        const uint64_t now = mono_ms();
        std::lock_guard<std::mutex> lk(g_mu);
        for (Event &e : g_ev)
            if (e.id == static_cast<uint32_t>(event_id) && e.status != CS_EVENT_FREE) e.mono_end_ms = now;
    }
    PR_NOTICE("delete event done");
    return OPRT_OK;
}

extern "C" op_ret kova_ipc_cloud_storage_event_stop(void) {
    PR_NOTICE("stop event MD");
    if (!st().inited) return OPRT_COM_ERROR;
    const uint64_t now = mono_ms();
    {
        std::lock_guard<std::mutex> lk(g_mu);
        for (uint32_t type = 0; type <= 1; ++type) {
            for (Event &e : g_ev) {
                if (e.type == type && (e.status == CS_EVENT_STARTED || e.status == CS_EVENT_WAITING)) {
                    e.mono_end_ms = now;
                    break;
                }
            }
        }
    }
    for (int i = 0; i <= 300; ++i) {
        bool open = false;
        {
            std::lock_guard<std::mutex> lk(g_mu);
            for (const Event &e : g_ev) open = open || e.type == 0 || e.type == 1;
        }
        if (!open) {
            PR_NOTICE("stop event done");
            return OPRT_OK;
        }
        uni_system_sleep(100);
    }
    PR_ERR("stop event timeout, force return");
    err_none(59);
    return OPRT_COM_ERROR;
}

extern "C" op_ret kova_ipc_cloud_storage_event_notify(int event_id, uint32_t type) {
    if (!st().inited) return OPRT_COM_ERROR;
    int err = 0;
    if (!storage_ok("notify", &err)) return err;
    if (type >= CS_EVENT_TYPE_NONE) {
        PR_ERR("invalid event type");
        return OPRT_INVALID_PARM;
    }
    PR_NOTICE("event notify for type %u id %d", type, event_id);
    std::string text;
    if (event_id != -1) {
        const uint32_t now = uni_time_get_posix();
        std::lock_guard<std::mutex> lk(g_mu);
        for (const Event &e : g_ev) {
            if (e.id == static_cast<uint32_t>(event_id) && e.status != CS_EVENT_FREE) {
                char t[kEventTextSize];
                event_end_text(t, sizeof t, e.start, now, type);
                text = t;
                break;
            }
        }
    }
    if (!text.empty()) {
        cJSON *result = nullptr;
        const op_ret r = backend().notify(2, text.c_str(), &result, nullptr, 0);
        cJSON_Delete(result);
        if (r != OPRT_OK) {
            PR_ERR("fail to add event");
            return OPRT_CS_DISABLED;
        }
    }
    PR_NOTICE("event notify done");
    return OPRT_OK;
}

extern "C" op_ret kova_ipc_cloud_storage_set_event_type(int event_id, uint32_t type) {
    if (!st().inited) return OPRT_COM_ERROR;
    int err = 0;
    if (!storage_ok("set type", &err)) return err;
    if (type == 16 || type >= CS_EVENT_TYPE_NONE) {
        PR_ERR("invalid event type");
        return OPRT_INVALID_PARM;
    }
    PR_NOTICE("event[%d] type set to %u", event_id, type);
    op_ret r = OPRT_INVALID_PARM;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        for (Event &e : g_ev) {
            if (e.id == static_cast<uint32_t>(event_id) &&
                (e.status == CS_EVENT_STARTED || e.status == CS_EVENT_WAITING)) {
                e.type = type;
                if (e.report == 0) e.report = 2;
                r = OPRT_OK;
                break;
            }
        }
    }
    PR_NOTICE("event type set done, ret:%d", r);
    return r;
}
