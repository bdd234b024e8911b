// The real lower layers of the notification module.
#include "notify_backend.h"

#include "cloud_storage.h"
#include "kova_iot_api.h"
#include "mqc_app.h"
#include "notification.h"
#include "notify_storage.h"
#include "smart_frame.h"
#include "uni_log.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>

namespace {

op_ret raw_dp(uint8_t dp_id, const uint8_t *data, uint32_t len, uint32_t timeout_s, const char *time_text) {
    if (time_text == nullptr) return dev_report_dp_raw_sync(nullptr, dp_id, data, len, timeout_s);
    return dev_report_dp_raw_sync_with_time(nullptr, dp_id, data, len, timeout_s, time_text);
}

// The waiter and the completion share the record: whichever finishes last
// frees it.
struct BellWait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    op_ret result = OPRT_COM_ERROR;
    notify_bell_done then = nullptr;  // the caller's, told the outcome too
    void *then_arg = nullptr;
};

void bell_done(op_ret r, void *arg) {
    auto *sp = static_cast<std::shared_ptr<BellWait> *>(arg);
    if ((*sp)->then) (*sp)->then(r, (*sp)->then_arg);
    {
        std::lock_guard<std::mutex> lk((*sp)->mu);
        (*sp)->done = true;
        (*sp)->result = r;
    }
    (*sp)->cv.notify_all();
    delete sp;
}

// The press is published once: kept by MQTT until the broker acknowledges
// it, sent again with DUP after a reconnection. The caller waits for the
// acknowledgement as long as a data point gets; a late one changes
// nothing, the announcement is out.
op_ret door_bell(const char *etype, uint32_t time, const char *suffix, notify_bell_done done, void *done_arg) {
    auto w = std::make_shared<BellWait>();
    w->then = done;
    w->then_arg = done_arg;
    auto *arg = new std::shared_ptr<BellWait>(w);
    const op_ret r = mqc_door_bell_press_async(etype, time, suffix, MQTT_QOS1_UNTIL_ACKED, bell_done, arg);
    if (r != OPRT_OK) {
        delete arg;  // refused: it never went out, and the completion never comes
        return r;
    }
    std::unique_lock<std::mutex> lk(w->mu);
    if (!w->cv.wait_for(lk, std::chrono::seconds(NOTIFY_DP_TIMEOUT_S), [&] { return w->done; })) return NOTIFY_BELL_SENT;
    return w->result;
}

struct BellSent {
    notify_bell_done done;
    void *arg;
};

void bell_sent_done(op_ret r, void *arg) {
    auto *s = static_cast<BellSent *>(arg);
    if (r != OPRT_OK) PR_WARN("doorbell announcement not acknowledged (%d): the broker has it or drops it", r);
    if (s->done) s->done(r, s->arg);
    delete s;
}

// The press is published once, as above; nobody waits for its
// acknowledgement, so that a broker that does not acknowledge holds up
// nothing behind it. The caller hears of the acknowledgement through done.
op_ret door_bell_send(const char *etype, uint32_t time, const char *suffix, notify_bell_done done, void *arg) {
    auto *s = new BellSent{done, arg};
    const op_ret r = mqc_door_bell_press_async(etype, time, suffix, MQTT_QOS1_UNTIL_ACKED, bell_sent_done, s);
    if (r != OPRT_OK) delete s;  // refused: the completion never comes
    return r;
}

// The data point is published once on a connection; the caller waits for
// its acknowledgement at most wait_s. An outcome other than the
// acknowledgement still says it went out (the broker has it, the session
// was released with it, or its connection ended first: done hears which).
op_ret raw_dp_send(uint8_t dp_id, const uint8_t *data, uint32_t len, const char *time_text, uint32_t wait_s,
                   notify_bell_done done, void *done_arg) {
    auto w = std::make_shared<BellWait>();
    w->then = done;
    w->then_arg = done_arg;
    auto *arg = new std::shared_ptr<BellWait>(w);
    const op_ret r = sf_raw_dp_report_send(nullptr, dp_id, data, len, time_text, bell_done, arg);
    if (r != OPRT_OK) {
        delete arg;  // never went out: the completion never comes
        return r;
    }
    std::unique_lock<std::mutex> lk(w->mu);
    if (!w->cv.wait_for(lk, std::chrono::seconds(wait_s), [&] { return w->done; })) return NOTIFY_BELL_SENT;
    return w->result == OPRT_OK ? OPRT_OK : NOTIFY_BELL_SENT;
}

int online() { return get_mqc_conn_stat() == 1 ? 1 : 0; }

// The detection configuration's request, read into a configuration of its
// own (the held one stays the senders'): its answer carries the time.
op_ret ask_time() {
    std::unique_ptr<cloud_storage_cfg> cfg(new (std::nothrow) cloud_storage_cfg());
    if (!cfg) return OPRT_MALLOC_FAILED;
    return cloud_get_detect_storage_config(cfg.get());
}

const notify_backend kReal = {notify_storage_get_config, notify_storage_require_ca, notify_storage_put,
                              notify_storage_encrypt,    raw_dp,                    door_bell,
                              online,                    door_bell_send,            ask_time,
                              raw_dp_send};

}  // namespace

extern "C" const notify_backend *notify_real_backend(void) { return &kReal; }
