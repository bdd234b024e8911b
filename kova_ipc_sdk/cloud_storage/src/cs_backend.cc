// The real table of the layers below, and the "cloud_storage" log sequence.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "cloud_storage.h"
#include "cloud_storage_cs_test_hooks.h"
#include "cs_state.h"
#include "ipc_cloud_api.h"
#include "kova_ipc_notify.h"
#include "log_serv.h"
#include "mem_pool.h"
#include "kova_ipc_skill.h"
#include "uni_log.h"

namespace kova_cs {

// Chosen once for every slice the station uploads; the cloud side holds the
// same bytes.
const uint8_t kMediaIv[16] = {0x6b, 0x6f, 0x76, 0x61, 0x2d, 0x63, 0x73, 0x2d,
                              0x69, 0x76, 0x2d, 0x30, 0x30, 0x30, 0x31, 0x21};

namespace {

op_ret real_get_config(cloud_storage_cfg *cfg) { return cloud_get_storage_config(cfg, 1); }
op_ret real_put(cloud_storage_cfg *cfg, const char *name, const char *ct, const uint8_t *data, uint32_t size) {
    return cloud_put_data_to_file(cfg, "https", CLOUD_PATH_MEDIA, name, ct, data, size);
}
op_ret real_encrypt_pic(const uint8_t *pic, uint32_t size, uint8_t **out, uint32_t *out_len) {
    return cloud_encrypt_pic_with_random_iv(pic, size, out, out_len, nullptr);
}
// Zero-initialising the message leaves each field not set here at zero. The picture is passed by
// pointer, not copied here, so pic and extra must stay valid until the call returns.
op_ret real_notify_picture(const uint8_t *pic, uint32_t size, const char *extra) {
    NotificationMessage m{};
    m.unit_count = 1;
    m.name = CS_EVENT_TYPE_IOT;
    m.extra = extra;
    std::snprintf(m.type, sizeof m.type, "image");
    std::snprintf(m.with, sizeof m.with, "resources");
    m.unit[0].data = pic;
    m.unit[0].size = size;
    m.unit[0].type = NOTIFICATION_CONTENT_JPEG;
    return kova_ipc_notify_generic(&m);
}

// Filled by position, so the entries must keep the order of Backend's members.
const Backend kReal = {real_get_config,
                       cloud_get_storage_restriction_config,
                       cloud_require_new_ca,
                       real_put,
                       http_ipc_cloud_storage_event_notify_ex,
                       real_encrypt_pic,
                       real_notify_picture,
                       kova_ipc_skill_enable};
// Not null at any time: the setter below turns null back into kReal, so backend() dereferences it
// without a check.
const Backend *g_backend = &kReal;

// Guards the creation and release of g_seq.
std::mutex g_seq_mu;
log_seq *g_seq = nullptr;

// The text is allocated by make_log_seq_string and owned here, so it is freed once it has been
// handed to the upload.
void error_log_seq_cb(log_seq *ls, uint32_t, uint8_t) {
    char *text = nullptr;
    if (make_log_seq_string(ls, &text) != OPRT_OK || text == nullptr) {
        PR_ERR("err log is NULL");
        return;
    }
    log_serv_upload_custom_seq_log(text);
    Free(text);
}

// Creates the sequence on first use. A failed creation leaves g_seq null, so that record is
// dropped by put() and the next one tries again.
log_seq *seq() {
    std::lock_guard<std::mutex> lk(g_seq_mu);
    if (g_seq == nullptr) {
        const op_ret r = create_log_seq("cloud_storage", error_log_seq_cb, &g_seq);
        if (r != OPRT_OK) {
            PR_ERR("create log seq for cloud storage fail..%d", r);
            g_seq = nullptr;
        }
    }
    return g_seq;
}

// Clearing the whole record first means a record without a value, as err_none() sends, carries
// zeros and not stack contents.
log_seq_rec make(uint8_t n, uint8_t type) {
    log_seq_rec r;
    std::memset(&r, 0, sizeof r);
    r.seq = n;
    r.type = type;
    return r;
}
// Error records sent, as numbers, for the tests.
std::mutex g_errors_mu;
// Filled by put() and emptied by cloud_storage_cs_error_records(); it stops growing at 4096
// entries, so a long run without a reader keeps the oldest ones.
std::vector<uint8_t> g_errors;

// An error is noted for the tests before the sequence is fetched, so it counts even when the
// sequence could not be created. The inner block releases g_errors_mu before seq() takes g_seq_mu,
// so the two locks are not nested. The sequence is reset after an error record, while plain
// records go on collecting in it.
void put(const log_seq_rec &r, bool error) {
    if (error) {
        std::lock_guard<std::mutex> lk(g_errors_mu);
        if (g_errors.size() < 4096) g_errors.push_back(r.seq);
    }
    log_seq *ls = seq();
    if (ls == nullptr) return;
    if (error) {
        insert_error_log_seq(ls, &r);
        reset_log_seq(ls);
    } else {
        insert_log_seq(ls, &r);
    }
}

}  // namespace

const Backend *real_backend() { return &kReal; }
const Backend &backend() { return *g_backend; }

// Constructed on the first call, which C++ makes safe when several threads arrive together.
State &st() {
    static State s;
    return s;
}

void rec_int(uint8_t n, int32_t v) {
    log_seq_rec r = make(n, LS_TP_INT);
    r.val.i = v;
    put(r, false);
}
void rec_time(uint8_t n, uint32_t t) {
    log_seq_rec r = make(n, LS_TP_TIME);
    r.val.time = t;
    put(r, false);
}
// Longer text is cut without notice: "CAMERA_STORAGE_ORDER_UNNORMAL" is logged as
// "CAMERA_STORAGE_O". Null is logged as an empty string.
void rec_str(uint8_t n, const char *s) {
    log_seq_rec r = make(n, LS_TP_STR);
    std::snprintf(r.val.str, 17, "%s", s ? s : "");  // at most 16 characters
    put(r, false);
}
void err_int(uint8_t n, int32_t v) {
    log_seq_rec r = make(n, LS_TP_INT);
    r.val.i = v;
    put(r, true);
}
void err_none(uint8_t n) { put(make(n, LS_TP_NONE), true); }
void err_time(uint8_t n, uint32_t t) {
    log_seq_rec r = make(n, LS_TP_TIME);
    r.val.time = t;
    put(r, true);
}
// Clearing the pointer lets the next record create a fresh sequence through seq().
void release_seq() {
    std::lock_guard<std::mutex> lk(g_seq_mu);
    if (g_seq != nullptr) delete_log_seq(g_seq);
    g_seq = nullptr;
}

}  // namespace kova_cs

extern "C" void cloud_storage_cs_set_backend(const kova_cs::Backend *b) {
    kova_cs::g_backend = b ? b : &kova_cs::kReal;
}

// The list is emptied even when max is smaller than its length: with five numbers stored and max
// 3, three are returned and the other two are dropped.
extern "C" size_t cloud_storage_cs_error_records(uint8_t *out, size_t max) {
    std::lock_guard<std::mutex> lk(kova_cs::g_errors_mu);
    const size_t n = std::min(max, kova_cs::g_errors.size());
    std::copy(kova_cs::g_errors.begin(), kova_cs::g_errors.begin() + static_cast<long>(n), out);
    kova_cs::g_errors.clear();
    return n;
}
