// The cloud MQTT application layer: session set-up from the activation
// record, the receive path with its dispatch table, the handlers of this
// layer's protocols, and the publishing calls.
#include "mqc_app.h"

#include <cjson/cJSON.h>
#include <strings.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "cloud_api.h"
#include "cloud_frame.h"
#include "crc_calc.h"
#include "digest_md5.h"
#include "gw_active.h"
#include "gw_cntl.h"
#include "gw_nw_cfg.h"
#include "gw_upgrade.h"
#include "kova/op_ret.h"
#include "log_seq.h"
#include "log_serv.h"
#include "smart_frame.h"
#include "timer_task.h"
#include "thing_config.h"
#include "mem_pool.h"
#include "mqc_app_test_hooks.h"
#include "uni_log.h"
#include "woken_worker.h"
#include "ws_db.h"

namespace {

// A broker's port follows from which URL the activation record holds (see choose_broker); the
// record's port is not consulted.
constexpr uint16_t kTlsPort = 8883;
constexpr uint16_t kPlainPort = 1883;
constexpr uint32_t kProgressTimeoutS = 0;  // the client's default (15 s)
// Bounds the whole printed answer, not the id alone. The wrapping {"ackId":""} takes 12
// characters, so an id without escaped characters may have up to 51: 12 + 51 = 63.
constexpr size_t kAckAnswerMax = 63;
constexpr size_t kDoorBellAnswerMax = 127;
constexpr size_t kLogUrlMax = 127;
constexpr size_t kDevIdMax = 25;

// State of the one cloud session in this process. hand, out_topic and dev_id are written under mu
// and belong together: make_session fills them and clear_locked empties them. The atomics are
// there for readers that do not take mu, such as dispatch and permit_cb on the client's callbacks.
struct Mqc {
    std::mutex mu;  // start-up, release and row appends
    mqtt_hand hand = nullptr;
    std::string out_topic;
    std::string dev_id;
    // Rows are written before the count is raised (release), and the
    // receive path reads only rows below the count it loaded (acquire).
    std::array<mqc_proto_handler, MQC_PROTO_MAX> rows{};
    // Number of filled entries in rows. Appending happens under mu, so a relaxed load is enough
    // for the writer, while dispatch needs the acquire load to see the row contents.
    std::atomic<uint32_t> row_cnt{0};
    std::atomic<mqc_permit_hook> permit{nullptr};
    std::atomic<mqc_extra_rows_hook> extra_rows{nullptr};
    // Created on the first mqc_book_wakeup_topic and kept for later calls; mqc_test_release
    // deletes it.
    log_seq *lowpower = nullptr;
    // Handed to create_mqtt_hand when a session is made, so a change has no effect on a session
    // that already exists.
    uint16_t test_keep_alive = 0;
};

Mqc g_mqc;

// Takes mu, which is not recursive: code that already holds the lock must read g_mqc.hand directly
// or it deadlocks. The result is null before mqc_app_init has made a session and after a release.
mqtt_hand hand() {
    std::lock_guard<std::mutex> lk(g_mqc.mu);
    return g_mqc.hand;
}

bool online() { return mqtt_get_online(hand()) == 1; }

// ---- JSON helpers: a member of the wrong type counts as missing ----------

cJSON *get_str(const cJSON *obj, const char *name) {
    cJSON *m = cJSON_GetObjectItem(obj, name);
    return cJSON_IsString(m) && m->valuestring ? m : nullptr;
}

cJSON *get_num(const cJSON *obj, const char *name) {
    cJSON *m = cJSON_GetObjectItem(obj, name);
    return cJSON_IsNumber(m) ? m : nullptr;
}

cJSON *get_obj(const cJSON *obj, const char *name) {
    cJSON *m = cJSON_GetObjectItem(obj, name);
    return cJSON_IsObject(m) ? m : nullptr;
}

// Copies the text so that cJSON's buffer can be freed here. A failed print gives an empty string,
// which no successful print does, so callers can test empty() for failure.
std::string print(const cJSON *js) {
    char *t = cJSON_PrintUnformatted(js);
    std::string s = t ? t : "";
    cJSON_free(t);
    return s;
}

// ---- Publishing core ------------------------------------------------------

op_ret publish_framed(const char *topic, uint32_t protocol, uint32_t seq, const char *data, uint8_t qos,
                      uint32_t timeout_s, mqtt_pub_cb cb, void *arg) {
    PR_DEBUG("Send MQTT Msg.P:%u N:%u Q:%u", protocol, seq, qos);
    uint8_t *frame = nullptr;
    uint32_t len = 0;
    op_ret r = pack_data_with_cmd(CLOUD_FRAME_MQTT, data, protocol, seq, &frame, &len);
    if (r != OPRT_OK) {
        PR_ERR("pack_data_with_cmd err:%d", r);
        return r;
    }
    r = mqtt_publish_async(hand(), topic, qos, frame, len, timeout_s, cb, arg);
    // The frame is freed whether or not the client accepted it, so mqtt_publish_async must not
    // need the buffer after it returns.
    Free(frame);
    if (r != OPRT_OK) PR_ERR("mqc_pub_async err:%d", r);
    return r;
}

std::string out_topic() {
    std::lock_guard<std::mutex> lk(g_mqc.mu);
    return g_mqc.out_topic;
}

// Publishes to the session's own out topic under a sequence number chosen by the caller. The null
// check here also covers a mqc_rept_data block whose data pointer is null, since rept_data does
// not look inside the block.
op_ret rept(uint32_t protocol, uint32_t seq, const char *data, uint8_t qos, uint32_t timeout_s, mqtt_pub_cb cb,
            void *arg) {
    if (!data) return OPRT_INVALID_PARM;
    if (!online()) return OPRT_MQTT_OFFLINE;
    return publish_framed(out_topic().c_str(), protocol, seq, data, qos, timeout_s, cb, arg);
}

const mqc_rept_data *rept_data(const share_data *blk) {
    return blk && blk->data ? static_cast<const mqc_rept_data *>(blk->data) : nullptr;
}

// ---- Handlers -------------------------------------------------------------

op_ret proto_cmd_5(cJSON *root) {
    PR_DEBUG("Rev DP Cmd");
    cJSON *data = get_obj(root, "data");
    if (!data || !get_obj(data, "dps")) {
        PR_ERR("dps value not in json");
        return OPRT_COM_ERROR;
    }
    // The engine takes the data object; it is detached from the root first.
    cJSON *cmd = cJSON_DetachItemViaPointer(root, data);
    const sf_gw_dev_cmd rec{DP_CMD_MQ, cmd};
    op_ret r = send_gw_dev_cmd(&rec);
    if (r != OPRT_OK) {
        // A refused command was not taken over, and root no longer owns it, so it has to be
        // deleted here.
        cJSON_Delete(cmd);
        PR_ERR("send_gw_dev_cmd error:%d", r);
        return OPRT_COM_ERROR;
    }
    return OPRT_OK;
}

// Disconnects first, then either unregisters or unactivates. The type "reset_factory" in any
// letter case selects gw_unregister; a missing type, one that is not a string, or another text
// selects gw_unactive. Both get 1 here, whereas deny_cb passes 0.
op_ret proto_reset_11(cJSON *root) {
    PR_NOTICE("Rev Remote Reset Cmd");
    mq_disconnect(hand());
    cJSON *type = get_str(root, "type");
    op_ret r;
    if (type && strcasecmp(type->valuestring, "reset_factory") == 0) {
        PR_NOTICE("cmd is reset factory, ungister");
        r = gw_unregister(1);
    } else {
        PR_NOTICE("unactive");
        r = gw_unactive(1);
    }
    if (r != OPRT_OK) {
        PR_ERR("gw reset error:%d", r);
        return OPRT_COM_ERROR;
    }
    return OPRT_OK;
}

// The message is only a trigger: nothing in it is read. app_recv still insists that it carries a
// "data" object.
op_ret proto_timer_13(cJSON *) {
    PR_NOTICE("Rev Timer Update Cmd. Update Timer");
    return cloud_timer_update_req();
}

// Builds an upgrade request from "firmwareType" and the optional "cid". With a cid it is a device
// upgrade, without one a gateway upgrade; that choice also decides whether later cloud messages
// are dropped, because dropped_during_upgrade looks for GW_EXT_GW_UPGRADE alone.
op_ret proto_upgrade_15(cJSON *root) {
    PR_NOTICE("Rev Upgrade Cmd. Begin To Upgrade");
    cJSON *data = get_obj(root, "data");
    if (!data) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    cJSON *tp = get_num(data, "firmwareType");
    if (!tp) {
        PR_ERR("get firmwareType fail");
        return OPRT_JSON_MEMBER_MISSING;
    }
    auto *req = static_cast<gw_upgrd_req *>(Malloc(sizeof(gw_upgrd_req)));
    if (!req) return OPRT_MALLOC_FAILED;
    // Zeroing leaves req->cid an empty string when the message names no cid.
    std::memset(req, 0, sizeof *req);
    req->tp = static_cast<uint8_t>(tp->valueint);
    cJSON *cid = get_str(data, "cid");
    if (cid) std::snprintf(req->cid, sizeof req->cid, "%.25s", cid->valuestring);
    // The state is set before the request is handed over, so it is already in place when the
    // upgrade work begins. The error branch below undoes it.
    set_gw_ext_stat(cid ? GW_EXT_DEV_UPGRADE : GW_EXT_GW_UPGRADE);
    op_ret r = gw_get_upgrd_if(req);
    if (r != OPRT_OK) {
        PR_ERR("gw_get_upgrd_if error:%d", r);
        // The request is freed here only on failure; after success this function no longer owns it
        // and must not touch it.
        Free(req);
        // Back to normal: an upgrade state left behind would drop every
        // later cloud message. A check or a download under way keeps it.
        set_gw_ext_stat(GW_EXT_NORMAL);
        return r;
    }
    return OPRT_OK;
}

// Signal queries waiting for their answer; more are answered by the
// reading under way but not counted further (the answer names no query).
constexpr uint32_t kSigQryMax = 16;
// Raised by ask_sig_qry on the client's thread and emptied by answer_sig_qry on the worker.
std::atomic<uint32_t> g_sig_qry{0};

// On the signal worker: reading the signal runs a shell tool, which may
// take long. Every query that came before the reading ended is answered
// with it.
void answer_sig_qry() {
    // A wake-up can arrive after an earlier run has already taken its query; leaving here avoids a
    // needless reading.
    if (g_sig_qry.load() == 0) return;
    int8_t rssi = 0;
    op_ret r = gw_get_rssi(&rssi);
    if (r != OPRT_OK) PR_ERR("gw_get_rssi error:%d", r);
    char text[80];
    std::snprintf(text, sizeof text, "{\"reqType\":\"sigQry\",\"data\":{\"signal\":%d}}", rssi);
    // The count is taken after the reading, in one atomic step. With 2 queries before the reading
    // and 1 during it, exchange returns 3 and three answers go out. A query arriving after the
    // exchange raises the count from 0 again and its own wake-up brings another run. A failed
    // reading is logged, and the queries are still answered.
    for (uint32_t n = g_sig_qry.exchange(0); n > 0; --n) {
        r = mqc_prot_data_rept(PRO_DEV_LINE_STAT_ANSWER, text, 0, 0, nullptr, nullptr);
        if (r != OPRT_OK) PR_ERR("sigQry answer error:%d", r);
    }
}

// The worker is made on first use and deliberately not destroyed, since a static object's
// destructor could run at exit while its thread is still working.
WokenWorker &sig_worker() {
    static WokenWorker &w = *new WokenWorker("mqc_sig", answer_sig_qry);  // its thread may outlive exit
    return w;
}

// A release waits this long for an answer under way.
constexpr std::chrono::milliseconds kSigStopWait{5000};

// On the MQTT client's thread: the query is handed to the signal worker, so
// keep-alive and the cloud's other orders never wait for the tool.
void ask_sig_qry() {
    uint32_t n = g_sig_qry.load();
    // compare_exchange_weak reloads n when another thread changed the count or when it fails
    // spuriously, so the limit is tested again on each pass and the count never exceeds
    // kSigQryMax.
    do {
        if (n >= kSigQryMax) {
            PR_ERR("sigQry: %u queries wait for the reading under way", n);
            // Leaves the loop but not the function: the worker is woken even when the query is not
            // counted.
            break;
        }
    } while (!g_sig_qry.compare_exchange_weak(n, n + 1));
    sig_worker().wake();
}

// Handles two request types, "sigQry" and "logQry". Unusable requests are logged here and reported
// as OPRT_OK, so dispatch does not log the same message a second time.
op_ret proto_data_req_22(cJSON *root) {
    PR_DEBUG("Rev DP Req");
    cJSON *data = get_obj(root, "data");
    cJSON *req = data ? get_str(data, "reqType") : nullptr;
    if (!req) {
        PR_ERR("can not get reqType");
        return OPRT_OK;
    }
    if (strcmp(req->valuestring, "sigQry") == 0) {
        ask_sig_qry();
    } else if (strcmp(req->valuestring, "logQry") == 0) {
        cJSON *uuid = get_str(data, "uuid");
        if (!uuid) {
            PR_ERR("Param is null.");
            return OPRT_OK;
        }
        PR_NOTICE("rev log query.uuid = %s", uuid->valuestring);
        op_ret r = gw_upload_log(uuid->valuestring, static_cast<uint32_t>(strlen(uuid->valuestring)));
        if (r != OPRT_OK) PR_ERR("gw_upload_log error:%d.", r);
    } else {
        PR_ERR("tmpjson->valuestring invalid %s", req->valuestring);
    }
    return OPRT_OK;
}

// Hands the engine the "cid" and "dpId" arrays. One that is missing or not an array is passed as
// null rather than refused. Both stay owned by root, which app_recv deletes after the handler
// returns.
op_ret proto_query_31(cJSON *root) {
    PR_DEBUG("Rev DP Query");
    cJSON *data = get_obj(root, "data");
    if (!data) return OPRT_INVALID_PARM;
    cJSON *cid = cJSON_GetObjectItem(data, "cid");
    cJSON *ids = cJSON_GetObjectItem(data, "dpId");
    return sf_respone_obj_dp_query(cJSON_IsArray(cid) ? cid : nullptr, cJSON_IsArray(ids) ? ids : nullptr);
}

// Replaces the summer time table: the "dstIntervals" array is printed back to text, stored in the
// control block, written with the activation record and then loaded.
op_ret proto_summer_41(cJSON *root) {
    PR_NOTICE("Rev Set Summer Table Cmd");
    cJSON *data = get_obj(root, "data");
    cJSON *dst = data ? cJSON_GetObjectItem(data, "dstIntervals") : nullptr;
    if (!cJSON_IsArray(dst)) {
        PR_ERR("not found dstIntervals");
        return OPRT_COM_ERROR;
    }
    const std::string text = print(dst);
    gw_cntl *gw = get_gw_cntl();
    if (text.empty() || text.size() >= sizeof gw->gw_ai.s_time_z) return OPRT_OK;  // too long: ignored
    gw_ai ai;
    if (gw->mutex) MutexLock(gw->mutex);
    std::snprintf(gw->gw_ai.s_time_z, sizeof gw->gw_ai.s_time_z, "%s", text.c_str());
    // A copy is taken under the mutex so that the write below works on a consistent record without
    // holding the control block for its whole duration.
    ai = gw->gw_ai;
    if (gw->mutex) MutexUnLock(gw->mutex);
    op_ret r = wd_gw_actv_if_write(&ai);
    // The table is loaded only after a successful write, so a failed write ends here with its own
    // error.
    if (r != OPRT_OK) {
        PR_ERR("wd_gw_actv_if_write error:%d", r);
        return r;
    }
    return gw_load_sum_time_zone_tbl(text.c_str());
}

// ---- Receiving ------------------------------------------------------------

void answer_ack_id(const cJSON *ack) {
    cJSON *js = cJSON_CreateObject();
    if (!js) return;
    cJSON_AddStringToObject(js, "ackId", ack->valuestring);
    const std::string text = print(js);
    cJSON_Delete(js);
    // The cloud matches the whole id: a cut one would answer nothing.
    if (text.empty() || text.size() > kAckAnswerMax) {
        PR_ERR("ackId of %zu characters not answered", strlen(ack->valuestring));
        return;
    }
    op_ret r = mqc_prot_data_rept(PRO_MQ_ACK, text.c_str(), 0, 0, nullptr, nullptr);
    if (r != OPRT_OK) PR_ERR("ackId answer error:%d", r);
}

// Runs the first row whose protocol matches and stops there. Rows registered earlier therefore
// take precedence: a camera row for a protocol replaces this layer's handler for it. The caller
// must have checked that "protocol" is a number, as it is dereferenced unchecked.
void dispatch(cJSON *root, const char *plain) {
    const uint32_t protocol = static_cast<uint32_t>(get_num(root, "protocol")->valueint);
    const uint32_t cnt = g_mqc.row_cnt.load(std::memory_order_acquire);
    // Stays as it is when no row matches, so the log line below shows an error code in both cases;
    // cnt tells how many rows were searched.
    op_ret r = OPRT_COM_ERROR;
    bool found = false;
    for (uint32_t i = 0; i < cnt; ++i) {
        if (g_mqc.rows[i].protocol != protocol) continue;
        found = true;
        r = g_mqc.rows[i].handler(root);
        break;
    }
    if (!found || r != OPRT_OK) {
        PR_ERR("MQ Not Find %u Or Handler Err cnt:%u op_ret:%d", protocol, cnt, r);
        // Logs the decrypted or parsed text rather than root, because a handler may have detached
        // parts of the tree by now.
        PR_ERR("error:%s", masked_text(plain).c_str());
    }
}

// Counts each delivered payload, including those that fail to parse or are dropped during an
// upgrade.
std::atomic<uint32_t> g_recv_count{0};

// While the station's own firmware is downloaded, cloud messages are
// dropped, all but the remote reset: a removal or factory reset is never
// lost to a download (the reset stops the download; no flash is written
// until the indoor unit orders the burn).
bool dropped_during_upgrade(const cJSON *root) {
    // An upgrade of a device behind the gateway uses another state and so drops nothing.
    if (get_gw_ext_stat() != GW_EXT_GW_UPGRADE) return false;
    // root is null when the text was not valid JSON. During a gateway upgrade such a message
    // counts as dropped rather than as a parse error.
    const cJSON *protocol = root ? get_num(root, "protocol") : nullptr;
    if (protocol && protocol->valueint == PRO_GW_RESET) {
        PR_NOTICE("remote reset during the upgrade: carried out");
        return false;
    }
    PR_NOTICE("gateway at upgrade status");
    return true;
}

// Receive callback of the client: unpacks the frame, parses the JSON, checks the three required
// members and dispatches. It owns plain and root and frees both at the end; a handler that wants
// to keep part of the tree must detach it, as proto_cmd_5 does.
void app_recv(const uint8_t *payload, uint32_t len) {
    ++g_recv_count;
    char *plain = nullptr;
    op_ret r = parse_data_with_cmd(CLOUD_FRAME_MQTT, payload, len, &plain);
    if (r != OPRT_OK) {
        PR_ERR("parse_data_with_cmd error:%d", r);
        return;
    }
    cJSON *root = cJSON_Parse(plain);
    if (dropped_during_upgrade(root)) {
        // nothing of it is acted on
    } else if (!root) {
        PR_ERR("parse error data is %s", masked_text(plain).c_str());
    } else if (!get_num(root, "protocol") || !get_num(root, "t") || !get_obj(root, "data")) {
        PR_ERR("param is no correct");
    } else {
        // The acknowledgement goes out before the handler runs and does not depend on its result.
        // The order matters for a remote reset, whose handler disconnects: afterwards
        // mqc_prot_data_rept would find the client offline.
        if (const cJSON *ack = get_str(root, "ackId")) answer_ack_id(ack);
        dispatch(root, plain);
    }
    cJSON_Delete(root);
    Free(plain);
}

// ---- Client callbacks -----------------------------------------------------

void conn_cb() {
    PR_NOTICE("mqtt connected success");
    sf_dp_sync_start();
    gw_mqtt_stat_notify(1);
}

void disconn_cb() {
    PR_NOTICE("mqtt is disconnected");
    gw_mqtt_stat_notify(0);
}

// Tells the client whether it may connect: 1 for yes, -1 for no. The camera's hook is asked first
// and any nonzero result refuses; then a network status of 0 refuses as well.
int permit_cb() {
    if (mqc_permit_hook p = g_mqc.permit.load()) {
        int r = p();
        if (r != 0) {
            PR_NOTICE("iot_permit_mqtt_connect_cb called ret:%d", r);
            return -1;
        }
    }
    const uint8_t s = get_gw_nw_status();
    if (s == 0) {
        PR_DEBUG("get_gw_nw_status:%d", s);
        return -1;
    }
    return 1;
}

// Refusals count from 3 on: only the cloud's answer that the device was
// deleted or unactivated resets it; a failed question leaves it as it is
// and the client keeps trying.
void deny_cb(uint8_t cnt) {
    PR_ERR("mqtt connect deny times:%u", cnt);
    // The first and second refusals are ignored; from the third on, each one asks the cloud.
    if (cnt < 3) return;
    uint32_t status = 0;
    op_ret r = http_gw_get_delete_status(&status);
    // Both branches require a successful request, so a status value is not acted on when the
    // question itself failed.
    if (r == OPRT_OK && status == 2) {
        PR_NOTICE("gateway is unregistered");
        gw_unregister(0);
    } else if (r == OPRT_OK && status == 1) {
        PR_NOTICE("gateway is unactived");
        gw_unactive(0);
    } else {
        PR_ERR("gateway get delete status ret:%d status:%u", r, status);
    }
}

// Sets the user name before a connection. The id and handle are copied together under mu so they
// belong to the same session, and the client is called after the lock is dropped.
void pre_conn_cb() {
    std::string id;
    mqtt_hand h;
    {
        std::lock_guard<std::mutex> lk(g_mqc.mu);
        id = g_mqc.dev_id;
        h = g_mqc.hand;
    }
    PR_DEBUG("TLS Mode is NOT TLS_DISABLE:%d .set username = gwid", 1);
    mqtt_client_set_auth(h, id.c_str(), nullptr);
}

// ---- Start-up -------------------------------------------------------------

// Hex digits 8..23 of MD5(secKey): the broker password, built here and
// never stored or logged.
std::string broker_password(const char *sec_key) {
    uni_md5_ctx ctx;
    uint8_t d[16];
    uni_md5_init(&ctx);
    uni_md5_update(&ctx, reinterpret_cast<const uint8_t *>(sec_key), static_cast<uint32_t>(strlen(sec_key)));
    uni_md5_final(&ctx, d);
    char hex[17];
    // Digest bytes 4 to 11 are hex digits 8 to 23. Each step writes two digits and a terminator
    // that the next step overwrites; the last one, at i = 7, fills hex[14] and hex[15] and puts
    // the terminator in hex[16], the final element.
    for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[4 + i]);
    return std::string(hex, 16);
}

struct Session {
    std::string url;
    uint16_t port;
    int tls;
};

// Prefers the TLS address: with both set, the result is mqs_url, port 8883 and tls 1; mq_url is
// used only when mqs_url is empty. False means neither is set, and s is left alone.
bool choose_broker(const gw_ai &ai, Session &s) {
    if (ai.mqs_url[0]) s = {ai.mqs_url, kTlsPort, 1};
    else if (ai.mq_url[0]) s = {ai.mq_url, kPlainPort, 0};
    else return false;
    return true;
}

struct Row {
    uint32_t protocol;
    mqc_proto_cb cb;
};

// Rows that mqc_app_init appends after the camera's. Together with any registered earlier they
// must fit in MQC_PROTO_MAX, or append_row refuses the excess.
const Row kRows[] = {{PRO_CMD, proto_cmd_5},
                     {PRO_GW_RESET, proto_reset_11},
                     {PRO_TIMER_UG_INF, proto_timer_13},
                     {PRO_UPGD_REQ, proto_upgrade_15},
                     {PRO_DEV_LINE_STAT, proto_data_req_22},
                     {PRO_QUERY_DP, proto_query_31},
                     {PRO_SUMMER_TABLE, proto_summer_41},
                     {PRO_LOG_SERV, log_serv_handle_mqtt_req},
                     {PRO_THING_CONFIG, thing_config_mqc_handle}};

// Clears the session's part of the control block; the caller releases the
// returned handle without holding the lock (its task may be waiting for it).
mqtt_hand clear_locked(uint32_t rows_before) {
    mqtt_hand h = g_mqc.hand;
    g_mqc.hand = nullptr;
    g_mqc.out_topic.clear();
    g_mqc.dev_id.clear();
    g_mqc.row_cnt.store(rows_before, std::memory_order_release);
    return h;
}

// Creates the client and fills the session fields. The caller holds mu. Nothing in g_mqc changes
// until create_mqtt_hand has succeeded, so a failed call can simply be repeated.
op_ret make_session(const gw_cntl *gw) {
    Session s{};
    // The URLs are copied into strings while their lock is held, so s stays valid after the
    // unlock. This lock is taken inside mu; taking the two in the opposite order elsewhere could
    // deadlock.
    gw_cloud_urls_lock();
    const bool chosen = choose_broker(gw->gw_ai, s);
    gw_cloud_urls_unlock();
    if (!chosen) {
        PR_ERR("mqtt url is null");
        return OPRT_COM_ERROR;
    }
    PR_NOTICE("MQTT Protocol URL:%s Port:%u", s.url.c_str(), s.port);
    // strnlen keeps the read inside the field even when the id fills it without a terminator.
    const std::string id(gw->gw_if.id, strnlen(gw->gw_if.id, sizeof gw->gw_if.id));
    const std::string in_topic = "smart/device/in/" + id;
    const std::string password = broker_password(gw->gw_ai.key);
    const char *hosts[] = {s.url.c_str()};
    const mqtt_texts texts{in_topic.c_str(), id.c_str(), id.c_str(), password.c_str()};
    mqtt_hand h = nullptr;
    op_ret r = create_mqtt_hand(hosts, 1, s.port, s.tls, &texts, g_mqc.test_keep_alive, app_recv, &h);
    if (r != OPRT_OK) {
        PR_ERR("create_mqtt_hand error:%d", r);
        return r;
    }
    g_mqc.hand = h;
    g_mqc.dev_id = id;
    // The callbacks are registered before mqtt_client_start runs in mqc_app_init, so the first
    // connection attempt already goes through permit_cb and pre_conn_cb.
    mqtt_client_reg_cbs(h, conn_cb, disconn_cb, deny_cb, permit_cb, pre_conn_cb);
    mqtt_add_topic_without_subcribe(h, ("/av/d/" + id).c_str());
    g_mqc.out_topic = "smart/device/out/" + id;
    PR_DEBUG("mqtt send topic:%s", g_mqc.out_topic.c_str());
    return OPRT_OK;
}

// Needs mu held, which keeps two writers from choosing the same index. Duplicates of a protocol
// are accepted, but dispatch will reach only the first.
op_ret append_row(uint32_t protocol, mqc_proto_cb handler) {
    const uint32_t n = g_mqc.row_cnt.load(std::memory_order_relaxed);
    if (n >= MQC_PROTO_MAX) {
        PR_ERR("cannot register cbs. reach max %d", MQC_PROTO_MAX);
        return OPRT_INVALID_PARM;
    }
    g_mqc.rows[n] = {protocol, handler};
    // The row must be complete before this store: a reader that sees n + 1 is then certain to see
    // the row at index n too.
    g_mqc.row_cnt.store(n + 1, std::memory_order_release);
    return OPRT_OK;
}

}  // namespace

// ---- Public calls -----------------------------------------------------------

extern "C" void mqc_set_camera_hooks(mqc_permit_hook permit, mqc_extra_rows_hook extra_rows) {
    g_mqc.permit = permit;
    g_mqc.extra_rows = extra_rows;
}

// Makes the session under mu, fills the dispatch table without it, and starts the client last so
// that the table is complete before messages arrive. A repeated call with a session in place
// returns OPRT_OK and changes nothing.
extern "C" op_ret mqc_app_init(void *) {
    gw_cntl *gw = get_gw_cntl();
    if (gw->gw_wsm.stat < 2) {
        PR_ERR("mqtt start fail, dev not actived. %d", gw->gw_wsm.stat);
        return OPRT_COM_ERROR;
    }
    mqc_extra_rows_hook extra = nullptr;
    uint32_t rows_before = 0;
    {
        std::lock_guard<std::mutex> lk(g_mqc.mu);
        if (g_mqc.hand) {
            PR_NOTICE("mqc app is already inited");
            return OPRT_OK;
        }
        // Remembered so that a failed start can take back the rows added below while keeping those
        // registered before this call. Otherwise each retry would add them again until the table
        // is full.
        rows_before = g_mqc.row_cnt.load();
        op_ret r = make_session(gw);
        if (r != OPRT_OK) return r;
        extra = g_mqc.extra_rows.load();
    }
    // The camera's rows come first, then this layer's own.
    if (extra) extra();
    for (const Row &row : kRows) mqc_app_register_cb(row.protocol, row.cb);
    mqtt_hand h = hand();
    op_ret r = mqtt_client_start(h, "mq_cntl_task");
    if (r != OPRT_OK) {
        PR_ERR("mqtt_client_start error:%d", r);
        std::unique_lock<std::mutex> lk(g_mqc.mu);
        h = clear_locked(rows_before);
        // The lock is dropped before the release: the client's callbacks take mu, so releasing
        // under it could leave both sides waiting.
        lk.unlock();
        release_mqtt_hand(h);
    }
    return r;
}

extern "C" op_ret mqc_app_register_cb(uint32_t protocol, mqc_proto_cb handler) {
    if (!handler) return OPRT_INVALID_PARM;
    std::lock_guard<std::mutex> lk(g_mqc.mu);
    return append_row(protocol, handler);
}

extern "C" int get_mqc_conn_stat(void) { return online() ? 1 : 0; }

extern "C" op_ret mqc_prot_data_rept(uint32_t protocol, const char *data, uint8_t qos, uint32_t timeout_s,
                                     mqtt_pub_cb cb, void *arg) {
    if (!data) return OPRT_INVALID_PARM;
    // rept repeats this test, but its arguments are evaluated first; checking here keeps
    // sf_get_serial_no from being called for a publication that is refused as offline.
    if (!online()) return OPRT_MQTT_OFFLINE;
    return rept(protocol, sf_get_serial_no(), data, qos, timeout_s, cb, arg);
}

extern "C" op_ret mqc_prot_data_rept_seq(uint32_t protocol, const char *data) {
    return mqc_prot_data_rept(protocol, data, 0, 0, nullptr, nullptr);
}

// Publishes a prepared report at QoS 1 under the serial number stored in the block, not a fresh
// one, so a block sent again keeps its number.
extern "C" op_ret mqc_dp_rept_async(share_data *blk, uint32_t timeout_s, mqtt_pub_cb cb, void *arg) {
    const mqc_rept_data *d = rept_data(blk);
    if (!d) return OPRT_INVALID_PARM;
    return rept(PRO_DATA_PUSH, d->serial_no, d->data, 1, timeout_s, cb, arg);
}

// Same protocol and block layout as mqc_dp_rept_async, but at QoS 0 and without a completion.
extern "C" op_ret mqc_obj_dp_query(share_data *blk) {
    const mqc_rept_data *d = rept_data(blk);
    if (!d) return OPRT_INVALID_PARM;
    return rept(PRO_DATA_PUSH, d->serial_no, d->data, 0, 0, nullptr, nullptr);
}

extern "C" op_ret mqc_send_mqtt_msg_with_topic(const char *topic, uint32_t protocol, const char *data) {
    if (!topic || !data) return OPRT_INVALID_PARM;
    if (!online()) return OPRT_MQTT_OFFLINE;
    return publish_framed(topic, protocol, sf_get_serial_no(), data, 1, 0, nullptr, nullptr);
}

// dev_id has to be given but is not part of what is sent; data goes out unchanged under
// PRO_RTC_REQ.
extern "C" op_ret mqc_p2p_data_rept_v41(const char *dev_id, const char *data, uint32_t) {
    if (!dev_id || !data) {
        PR_ERR("input failed");
        return OPRT_COM_ERROR;
    }
    return mqc_prot_data_rept(PRO_RTC_REQ, data, 0, 0, nullptr, nullptr);
}

namespace {
// The waiter and the completion share the record: whichever finishes last
// frees it.
struct SyncWait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    op_ret result = OPRT_COM_ERROR;
};

// Completion for publish_and_wait; arg is a heap-allocated shared_ptr that this call takes over.
// The result and done are set under the lock, so the waiter cannot miss them between its test and
// its sleep.
void sync_done(op_ret r, void *arg) {
    auto *sp = static_cast<std::shared_ptr<SyncWait> *>(arg);
    {
        std::lock_guard<std::mutex> lk((*sp)->mu);
        (*sp)->done = true;
        (*sp)->result = r;
    }
    (*sp)->cv.notify_all();
    // Deleted after notify_all, because this reference may be the last one keeping cv alive once
    // the waiter has returned.
    delete sp;
}

// Publishes at QoS 1 through publish (given the completion) and waits for
// the completion: 0 on the PUBACK, -926 when none came in time; the
// publication's own error when it was refused.
template <typename Publish>
op_ret publish_and_wait(Publish publish) {
    auto w = std::make_shared<SyncWait>();
    // The completion gets its own reference. Exactly one side deletes it: sync_done when the
    // publication was accepted, the branch below when it was refused.
    auto *arg = new std::shared_ptr<SyncWait>(w);
    const op_ret r = publish(sync_done, arg);
    if (r != OPRT_OK) {
        delete arg;  // refused: the completion is never called
        return r;
    }
    std::unique_lock<std::mutex> lk(w->mu);
    // The wait has no limit of its own and relies on the client calling the completion for each
    // accepted publication, with an error on timeout. A call from the thread that delivers
    // completions would therefore block forever. The predicate covers a completion that came
    // before the wait and spurious wake-ups.
    w->cv.wait(lk, [&] { return w->done; });
    return w->result;
}

// Protocol 43 at QoS 1; cb hears whether the broker acknowledged it.
op_ret door_bell_async(const char *etype, uint32_t time, const char *suffix, uint32_t timeout_s, mqtt_pub_cb cb,
                       void *arg) {
    if (!etype || !suffix) return OPRT_INVALID_PARM;
    uint32_t crc = 0;
    gw_local_key_crc(&crc);
    char edata[24], file[48], tm[16];
    // The CRC in unpadded hex is followed directly by the time in decimal: CRC 0x1a2b and time
    // 1700 give "1a2b1700". The longest result is 8 + 10 characters, which fits.
    std::snprintf(edata, sizeof edata, "%x%u", crc, time);
    // A file name that would be cut is refused. With a ten-digit time, the suffix may have up to
    // 36 characters: 10 + 1 + 36 = 47, plus the terminator makes 48.
    if (std::snprintf(file, sizeof file, "%u.%s", time, suffix) >= static_cast<int>(sizeof file))
        return OPRT_INVALID_PARM;
    std::snprintf(tm, sizeof tm, "%u", time);
    std::string id;
    {
        std::lock_guard<std::mutex> lk(g_mqc.mu);
        id = g_mqc.dev_id.substr(0, kDevIdMax);
    }
    cJSON *js = cJSON_CreateObject();
    if (!js) return OPRT_MALLOC_FAILED;
    cJSON_AddStringToObject(js, "etype", etype);
    cJSON_AddStringToObject(js, "edata", edata);
    cJSON_AddStringToObject(js, "devId", id.c_str());
    cJSON_AddStringToObject(js, "filename", file);
    cJSON_AddStringToObject(js, "time", tm);
    const std::string text = print(js);
    cJSON_Delete(js);
    if (text.empty()) return OPRT_MALLOC_FAILED;
    return mqc_prot_data_rept(PRO_DOOR_BELL, text.c_str(), 1, timeout_s, cb, arg);
}
}  // namespace

extern "C" op_ret mqc_door_bell_press_sync(const char *etype, uint32_t time, const char *suffix, uint32_t timeout_s) {
    // The press counts as sent once the broker has it: a publication on a
    // connection that silently died is never reported as done.
    return publish_and_wait(
        [&](mqtt_pub_cb cb, void *arg) { return door_bell_async(etype, time, suffix, timeout_s, cb, arg); });
}

extern "C" op_ret mqc_door_bell_press_async(const char *etype, uint32_t time, const char *suffix, uint32_t timeout_s,
                                            mqtt_pub_cb cb, void *arg) {
    return door_bell_async(etype, time, suffix, timeout_s, cb, arg);
}

extern "C" op_ret mqc_door_bell_press_generic(const char *etype, uint32_t time, const char *suffix) {
    return mqc_door_bell_press_sync(etype, time, suffix, 0);
}

// Sends the caller's text unchanged as the answer, under sequence number 0 and at QoS 1. It is
// parsed only to make sure it is a JSON object; an array, a bare value or invalid text is refused,
// as is anything over 127 characters.
extern "C" op_ret mqc_door_bell_answer(const char *text) {
    if (!text || strlen(text) > kDoorBellAnswerMax) return OPRT_INVALID_PARM;
    cJSON *js = cJSON_Parse(text);
    const bool obj = cJSON_IsObject(js);
    cJSON_Delete(js);
    if (!obj) return OPRT_INVALID_PARM;  // it becomes a member of the frame as it is
    return rept(PRO_DOOR_BELL_ANSWER, 0, text, 1, 0, nullptr, nullptr);
}

// Tells the cloud where a log was stored. path and file are joined with a slash, so "logs/a" and
// "b.gz" give "logs/a/b.gz"; the joined text may have at most 127 characters. A null suffix is
// sent as an empty string.
extern "C" op_ret mqc_log_notify(const char *uuid, const char *bucket, const char *path, const char *file,
                                 const char *suffix) {
    if (!uuid || !bucket || !path || !file) {
        PR_ERR("Param is null.");
        return OPRT_INVALID_PARM;
    }
    const std::string url = std::string(path) + "/" + file;
    if (url.size() > kLogUrlMax) return OPRT_INVALID_PARM;
    std::string id;
    {
        std::lock_guard<std::mutex> lk(g_mqc.mu);
        id = g_mqc.dev_id;
    }
    cJSON *js = cJSON_CreateObject();
    if (!js) return OPRT_MALLOC_FAILED;
    cJSON_AddTrueToObject(js, "success");
    cJSON_AddStringToObject(js, "devId", id.c_str());
    cJSON_AddStringToObject(js, "logUrl", url.c_str());
    cJSON_AddStringToObject(js, "logSuf", suffix ? suffix : "");
    cJSON_AddStringToObject(js, "uuid", uuid);
    cJSON_AddStringToObject(js, "bucket", bucket);
    const std::string text = print(js);
    cJSON_Delete(js);
    PR_DEBUG("resp:%s", masked_text(text.c_str()).c_str());
    op_ret r = mqc_prot_data_rept(PRO_LOG_NOTIFY, text.c_str(), 0, 0, nullptr, nullptr);
    if (r != OPRT_OK) PR_ERR("mqc_prot_data_rept fails %d", r);
    return r;
}

namespace {
void progress_done(op_ret r, void *) {
    if (r != OPRT_OK) PR_ERR("report upgrade status through mqtt timeout..%d", r);
}
}  // namespace

// Reports upgrade progress from 0 to 100. Unlike the calls that go through publish_framed, it
// sends the printed JSON as it is, with the protocol number as a member of the text and no
// sequence number.
extern "C" op_ret mqc_upgd_progress_rept_v41(uint32_t percent, const char *dev_id, uint8_t cloud_tp) {
    if (percent > 100) {
        PR_ERR("input invalid:%u", percent);
        return OPRT_INVALID_PARM;
    }
    if (!online()) return OPRT_MQTT_OFFLINE;
    cJSON *js = cJSON_CreateObject();
    cJSON *data = cJSON_CreateObject();
    if (!js || !data) {
        // Either allocation may have succeeded alone; cJSON_Delete ignores null, so both can be
        // passed without a test.
        cJSON_Delete(js);
        cJSON_Delete(data);
        return OPRT_MALLOC_FAILED;
    }
    char pct[8];
    std::snprintf(pct, sizeof pct, "%u", percent);
    cJSON_AddNumberToObject(js, "protocol", PRO_UPGE_PUSH);
    // The percentage is sent as a string, "42" rather than 42, whereas firmwareType is a number.
    cJSON_AddStringToObject(data, "progress", pct);
    cJSON_AddNumberToObject(data, "firmwareType", cloud_tp);
    if (dev_id) cJSON_AddStringToObject(data, "cid", dev_id);
    // js owns data from here on, so the single cJSON_Delete below frees both.
    cJSON_AddItemToObject(js, "data", data);
    const std::string text = print(js);
    cJSON_Delete(js);
    return mqtt_publish_async(hand(), out_topic().c_str(), 1, reinterpret_cast<const uint8_t *>(text.data()),
                              static_cast<uint32_t>(text.size()), kProgressTimeoutS, progress_done, nullptr);
}

// Publishes the caller's bytes as given, without a frame, protocol or sequence number. When the
// call is refused as offline, cb is not called.
extern "C" op_ret mqc_custom_pub_async(const uint8_t *data, uint32_t len, const char *topic, uint8_t qos,
                                       uint32_t timeout_s, mqtt_pub_cb cb, void *arg) {
    if (!online()) {
        PR_ERR("mqc is offline");
        return OPRT_MQTT_OFFLINE;
    }
    return mqtt_publish_async(hand(), topic, qos, data, len, timeout_s, cb, arg);
}

extern "C" op_ret mqc_custom_pub_sync(const uint8_t *data, uint32_t len, const char *topic, uint8_t qos,
                                      uint32_t timeout_s) {
    if (qos != 1) return OPRT_INVALID_PARM;  // QoS 0 has no completion to wait for
    return publish_and_wait(
        [&](mqtt_pub_cb cb, void *arg) { return mqc_custom_pub_async(data, len, topic, qos, timeout_s, cb, arg); });
}

// Writes the 9-byte wake-up data: five fixed bytes and the local key's CRC. size is the buffer's
// capacity on entry and the length written on return; on an error neither buf nor size is changed.
extern "C" op_ret mqc_get_wakeup_data(uint8_t *buf, uint32_t *size) {
    if (!buf || !size) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    if (*size < 9) {
        PR_ERR("the size of arr is too small  %u < 9", *size);
        return OPRT_INVALID_PARM;
    }
    uint32_t crc = 0;
    gw_local_key_crc(&crc);
    // The first byte is the character '0' (0x30), while 7, 0 and 1 are plain byte values.
    const uint8_t head[5] = {'0', 7, 0, 1, 'w'};
    std::memcpy(buf, head, sizeof head);
    // Most significant byte first, whatever the processor's byte order: a CRC of 0x11223344 puts
    // 0x11 in buf[5] (shift 24) and 0x44 in buf[8] (shift 0).
    for (int i = 0; i < 4; ++i) buf[5 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    *size = 9;
    return OPRT_OK;
}

extern "C" op_ret mqc_book_wakeup_topic(void) {
    if (!online()) return OPRT_MQTT_OFFLINE;
    std::string id;
    mqtt_hand h;
    {
        std::lock_guard<std::mutex> lk(g_mqc.mu);
        // Checked and created under mu so that two callers cannot both create the sequence. A
        // failure is logged and does not stop the topic from being booked.
        if (!g_mqc.lowpower) {
            op_ret r = create_log_seq("lowpower", log_serv_handle_err_log_seq_cb, &g_mqc.lowpower);
            if (r != OPRT_OK) PR_ERR("create log seq <http> fail..%d", r);
        }
        id = g_mqc.dev_id;
        h = g_mqc.hand;
    }
    return mqtt_book_wakeup_topic(h, ("d/w/" + id).c_str());
}

extern "C" int mqc_get_socket_fd(void) {
    if (!online()) return -1;
    return mqtt_get_socket_fd(hand());
}

// Needs a session but not a live connection, unlike mqc_book_wakeup_topic, so it can be called
// while the client is still connecting.
extern "C" op_ret mqc_book_additional_topic(const char *topic) {
    if (!topic) return OPRT_INVALID_PARM;
    mqtt_hand h = hand();
    if (!h) return OPRT_MQTT_OFFLINE;
    return mqtt_book_additional_topic(h, topic);
}

// ---- Test hooks ---------------------------------------------------------------

void mqc_test_set_keep_alive(uint16_t seconds) {
    std::lock_guard<std::mutex> lk(g_mqc.mu);
    g_mqc.test_keep_alive = seconds;
}

mqtt_hand mqc_test_hand(void) { return hand(); }

uint32_t mqc_test_recv_count(void) { return g_recv_count.load(); }

// Returns the layer to its state before start-up, apart from the test keep-alive and the receive
// count. Rows registered before mqc_app_init are dropped too and must be registered again.
void mqc_test_release(void) {
    // The signal worker is stopped first because its answers are published through the handle that
    // is released below. Clearing the query count afterwards keeps old queries from being answered
    // in a later session.
    sig_worker().stop(kSigStopWait);
    g_sig_qry.store(0);
    std::unique_lock<std::mutex> lk(g_mqc.mu);
    mqtt_hand h = clear_locked(0);
    if (g_mqc.lowpower) delete_log_seq(g_mqc.lowpower);
    g_mqc.lowpower = nullptr;
    g_mqc.permit = nullptr;
    g_mqc.extra_rows = nullptr;
    // Unlocked before the release for the reason given at clear_locked: the client's task may be
    // waiting for mu in a callback.
    lk.unlock();
    release_mqtt_hand(h);
}
