// A cloud for cloud storage inside the test: configurations, the group
// messages with the key hand-out a cloud makes, PUTs kept in memory (failed
// or held on request), pictures and reports.
#pragma once

#include "cloud_storage.h"
#include "cloud_storage_cs_test_hooks.h"
#include "cs_codec.h"
#include "cs_state.h"

#include <cjson/cJSON.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace cs_test {

// bytes is a copy of the body as it was uploaded, so slices are still encrypted here and a test
// opens them with the group's key.
struct Put {
    std::string name, content_type, bytes;
};
// Kind 0 is a group start and 1 a group stop; msg is the JSON text as sent.
struct Note {
    int kind;
    std::string msg;
};

// mu guards the fields, which the tests and the station's threads both use; cv tells of changes to
// held and hold_puts. Tests set the switches under mu, and the fake functions below read them at
// each call.
struct FakeCloud {
    std::mutex mu;
    std::condition_variable cv;
    std::string mode = "alltime";
    uint32_t event_limit = 300;
    // Handed out as the slice length by fake_restriction.
    int32_t mtu = 10;
    bool restriction_ok = true;
    std::deque<int> cfg_errors;  // next configuration answers that fail
    int cfg_calls = 0;
    std::string key = "fakecloudkey0001";
    std::vector<Put> puts;
    // Each PUT that gets this far takes one entry, and 0 lets it through: {-5, -5} fails two, and
    // the third is stored.
    std::deque<int> put_fail;
    bool hold_puts = false;
    // PUTs now inside the wait of fake_put; a test waits for 1 to know that an upload hangs.
    int held = 0;
    std::vector<Note> notes;
    std::deque<std::string> start_replies;  // forced "result" texts
    std::vector<std::pair<std::string, std::string>> pictures;  // extra, jpeg
    // each configuration hands out a credential of its own; PUTs with one
    // revoked are refused (403)
    int tokens = 0;
    std::vector<std::string> revoked;
    std::string expiration = "2099-01-01T00:00:00Z";
    int refused = 0;
    // The cloud's API unreachable: group messages and reports fail unheard.
    bool api_down = false;
    // Group starts answered with this refusal (an errorCode, or "HTTP
    // <status>" for an answer without one) while it is set; counted.
    std::string refuse_starts;
    int starts_refused = 0;
    // What the cloud took, in order: "start <t>", "put <name>", "stop <t>".
    std::vector<std::string> timeline;

    // key and tokens keep their values. Counting on means that no token from before the reset is
    // handed out again; a key changed by one test stays for the next.
    void reset() {
        std::lock_guard<std::mutex> lk(mu);
        mode = "alltime";
        event_limit = 300;
        mtu = 10;
        restriction_ok = true;
        cfg_errors.clear();
        cfg_calls = 0;
        puts.clear();
        put_fail.clear();
        hold_puts = false;
        held = 0;
        notes.clear();
        start_replies.clear();
        pictures.clear();
        revoked.clear();
        expiration = "2099-01-01T00:00:00Z";
        refused = 0;
        api_down = false;
        refuse_starts.clear();
        starts_refused = 0;
        timeline.clear();
    }
    void release_puts() {
        {
            // The inner block gives the lock back before the notify, so that a woken PUT need not
            // wait for it.
            std::lock_guard<std::mutex> lk(mu);
            hold_puts = false;
        }
        cv.notify_all();
    }
    // Gives a copy, so the caller can go through it while the station adds more. It takes mu
    // itself and must not be called with mu held, since the mutex is not recursive.
    std::vector<Note> notes_of(int kind) {
        std::lock_guard<std::mutex> lk(mu);
        std::vector<Note> v;
        for (const Note &n : notes)
            if (n.kind == kind) v.push_back(n);
        return v;
    }
    std::vector<std::pair<std::string, std::string>> pictures_sent() {
        std::lock_guard<std::mutex> lk(mu);
        return pictures;
    }
    std::vector<Put> puts_of(const std::string &ct) {
        std::lock_guard<std::mutex> lk(mu);
        std::vector<Put> v;
        for (const Put &p : puts)
            if (p.content_type == ct) v.push_back(p);
        return v;
    }
};

// The backend's functions are plain pointers with no context argument, so their state has to be
// global; inline makes it one object for the whole program.
inline FakeCloud g_cloud;
inline const char kPicKey[] = "picturekey000001";

inline op_ret fake_get_config(cloud_storage_cfg *cfg) {
    std::lock_guard<std::mutex> lk(g_cloud.mu);
    ++g_cloud.cfg_calls;
    // A forced failure leaves cfg untouched and uses up no token, but the call is still counted.
    if (!g_cloud.cfg_errors.empty()) {
        const int e = g_cloud.cfg_errors.front();
        g_cloud.cfg_errors.pop_front();
        return e;
    }
    std::memset(cfg, 0, sizeof *cfg);
    std::strcpy(cfg->provider, "s3");
    std::strcpy(cfg->bucket, "bucket");
    std::strcpy(cfg->endpoint, "s3.localhost");
    std::strcpy(cfg->media_path, "/media");
    std::snprintf(cfg->store_mode, sizeof cfg->store_mode, "%s", g_cloud.mode.c_str());
    // tokens is the number of the newest credential, so "token" with tokens + 1 names the next
    // one, and a test can revoke it before it is handed out.
    std::snprintf(cfg->token, sizeof cfg->token, "token%d", ++g_cloud.tokens);
    std::snprintf(cfg->expiration, sizeof cfg->expiration, "%s", g_cloud.expiration.c_str());
    cfg->event_duration = g_cloud.event_limit;
    return OPRT_OK;
}
inline op_ret fake_restriction(cloud_storage_cfg *cfg) {
    std::lock_guard<std::mutex> lk(g_cloud.mu);
    if (!g_cloud.restriction_ok) return -803;
    cfg->slice_len = static_cast<uint32_t>(g_cloud.mtu);
    return OPRT_OK;
}
inline op_ret fake_ca(const char *, uint32_t) { return OPRT_OK; }
// The order matters: a revoked token is refused at once, even while PUTs are held; next comes the
// hold; only then is an entry of put_fail taken. A PUT can thus hang first and fail on its
// release.
inline op_ret fake_put(cloud_storage_cfg *cfg, const char *name, const char *ct, const uint8_t *data,
                       uint32_t size) {
    std::unique_lock<std::mutex> lk(g_cloud.mu);
    for (const std::string &t : g_cloud.revoked)
        if (t == cfg->token) {
            ++g_cloud.refused;
            return -5;  // 403
        }
    ++g_cloud.held;
    g_cloud.cv.notify_all();
    // Waiting gives mu back, so the tests and the other calls go on meanwhile. After 30 s the PUT
    // goes on as if released, so a forgotten release cannot block it for good.
    g_cloud.cv.wait_for(lk, std::chrono::seconds(30), [] { return !g_cloud.hold_puts; });
    --g_cloud.held;
    if (!g_cloud.put_fail.empty()) {
        const int e = g_cloud.put_fail.front();
        g_cloud.put_fail.pop_front();
        if (e != 0) return e;
    }
    g_cloud.puts.push_back(Put{name, ct, std::string(reinterpret_cast<const char *>(data), size)});
    g_cloud.timeline.push_back(std::string("put ") + name);
    return OPRT_OK;
}
// The group start answer a cloud gives: a new key whenever the station's
// digest is not the one of the cloud's key.
inline op_ret fake_notify(int kind, const char *msg, cJSON **result, char *refusal, size_t refusal_size) {
    std::lock_guard<std::mutex> lk(g_cloud.mu);
    // Cleared first, so that no text of an earlier call is taken for the reason when the API is
    // down.
    if (refusal != nullptr && refusal_size != 0) refusal[0] = '\0';
    if (g_cloud.api_down) return -5;
    // A refused start gets a "refused" entry in the timeline but no note, so notes_of(0) holds
    // only starts that the cloud took.
    if (kind == 0 && !g_cloud.refuse_starts.empty()) {
        ++g_cloud.starts_refused;
        cJSON *js = cJSON_Parse(msg);
        g_cloud.timeline.push_back("refused " + std::to_string(static_cast<long long>(
                                                    cJSON_GetNumberValue(cJSON_GetObjectItem(js, "startTime")))));
        cJSON_Delete(js);
        if (refusal != nullptr) std::snprintf(refusal, refusal_size, "%s", g_cloud.refuse_starts.c_str());
        return -933;
    }
    g_cloud.notes.push_back(Note{kind, msg});
    if (kind == 0 || kind == 1) {
        cJSON *js = cJSON_Parse(msg);
        const cJSON *t = cJSON_GetObjectItem(js, "startTime");
        g_cloud.timeline.push_back(std::string(kind == 0 ? "start " : "stop ") +
                                   std::to_string(static_cast<long long>(cJSON_GetNumberValue(t))));
        cJSON_Delete(js);
    }
    // A null result means the caller wants only the status. Otherwise the object made below passes
    // to the caller, who has to delete it.
    if (result == nullptr) return OPRT_OK;
    if (kind != 0) {
        *result = cJSON_CreateObject();
        return OPRT_OK;
    }
    // A forced reply goes out before the normal answer is worked out; text that does not parse
    // gives -803.
    if (!g_cloud.start_replies.empty()) {
        *result = cJSON_Parse(g_cloud.start_replies.front().c_str());
        g_cloud.start_replies.pop_front();
        return *result ? OPRT_OK : -803;
    }
    cJSON *js = cJSON_Parse(msg);
    const char *md5 = cJSON_GetStringValue(cJSON_GetObjectItem(js, "enKeyMd5"));
    char want[33];
    kova_cs::key_md5_hex(reinterpret_cast<const uint8_t *>(g_cloud.key.c_str()), want);
    // A message without a digest counts as different, so it gets the key as well.
    const bool same = md5 && std::strcmp(md5, want) == 0;
    cJSON_Delete(js);
    *result = cJSON_CreateObject();
    cJSON_AddBoolToObject(*result, "needUpdate", !same);
    if (!same) cJSON_AddStringToObject(*result, "encryptKey", g_cloud.key.c_str());
    return OPRT_OK;
}
inline op_ret fake_encrypt_pic(const uint8_t *pic, uint32_t size, uint8_t **out, uint32_t *out_len) {
    // The fixed kPicKey lets a test open the pictures that were uploaded.
    return cloud_pic_encrypt(pic, size, kPicKey, "0123456789abcdef", out, out_len);
}
inline op_ret fake_notify_picture(const uint8_t *pic, uint32_t size, const char *extra) {
    std::lock_guard<std::mutex> lk(g_cloud.mu);
    g_cloud.pictures.emplace_back(extra ? extra : "", std::string(reinterpret_cast<const char *>(pic), size));
    return OPRT_OK;
}
inline op_ret fake_skill(int, const void *) { return OPRT_OK; }

// The entries go by position and must follow the order of Backend's members. A test can copy this
// table and replace a single function.
inline const kova_cs::Backend kFakeBackend = {fake_get_config, fake_restriction, fake_ca,          fake_put,
                                              fake_notify,     fake_encrypt_pic, fake_notify_picture, fake_skill};

}  // namespace cs_test
