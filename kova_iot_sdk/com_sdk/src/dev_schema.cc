// The device list and the DP schema: binding a device parses its schema
// into dp_cntl records; unbound records are released by a timer, under the
// device lock, once lookups have paused.
#include "gw_cntl.h"

#include <cjson/cJSON.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <memory>
#include <new>

#include "codec_json.h"
#include "gw_cntl_test_hooks.h"
#include "kv_storage.h"
#include "uni_log.h"
#include "uni_time.h"

namespace {

// Both delays feed the same delete timer. An unbind asks for the sweep in 2000 ms; a lookup one
// second later asks for it 1500 ms from then, so someone who has just fetched a record gets time
// to finish with it.
constexpr uint32_t kDeleteDelayLookupMs = 1500;
constexpr uint32_t kDeleteDelayUnbindMs = 2000;
constexpr uint16_t kFlowWindowS = 60;
constexpr uint16_t kFlowLimit = 200;
constexpr uint32_t kDevMapBuckets = 5;
// A string or bitmap DP longer than this is not a DP the engine can carry.
constexpr double kMaxLenLimit = 65535;

// A text field copied into a field at least as large: the source's text
// always fits whole (the static_assert proves it), so nothing is cut.
template <size_t N, size_t M>
void copy_field(char (&dst)[N], const char (&src)[M]) {
    static_assert(M <= N, "the destination field holds every text of the source field");
    // Scanning at most M - 1 bytes keeps the read inside the source even when it lacks a NUL. With
    // M = 16 at most 15 characters are copied, and since M <= N the terminator at dst[n] has room
    // too.
    const size_t n = strnlen(src, M - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// Serialises prepare(), so that two threads making first use of the list cannot each create a lock
// or a map.
std::mutex g_prepare_mu;

// The list's lock, map and delete timer exist once something uses them.
bool prepare() {
    // Each piece is created only while its pointer is null, so a piece that failed earlier is
    // tried again on the next call. A missing timer does not fail the call: binding and lookups
    // still work, and unbound records simply stay in the list until a timer exists to sweep them.
    gw_cntl &g = *get_gw_cntl();
    std::lock_guard<std::mutex> lk(g_prepare_mu);
    if (!g.dev_mutex && CreateMutexAndInit(&g.dev_mutex) != OPRT_OK) return false;
    if (!g.dev_map) g.dev_map = hashmap_new(kDevMapBuckets, nullptr, nullptr);
    if (!g.tm_msgs[GW_TM_DEV_DELETE] && cmmod_init() == OPRT_OK) cmmod_cr_tm_msg_hand(__tmm_dev_delete, nullptr, &g.tm_msgs[GW_TM_DEV_DELETE]);
    return g.dev_map != nullptr;
}

// Does nothing when prepare() has not managed to create the timer message.
void restart_delete_timer(uint32_t ms) {
    tm_msg *tm = get_gw_cntl()->tm_msgs[GW_TM_DEV_DELETE];
    if (tm) cmmod_start_tm_msg(tm, ms, 0);
}

// Releases a record at any stage of construction, which lets the bind code call it after a failure
// halfway. DPs not parsed yet are all zero, so they read as DP_PROP_BOOL and own no memory. The
// record must already be out of dev_list, because nothing is unlinked here.
void free_dev(dev_cntl *dev) {
    if (!dev) return;
    for (uint8_t i = 0; dev->dp && i < dev->dp_num; ++i) {
        dp_desc &d = dev->dp[i].desc;
        if (d.prop_tp == DP_PROP_ENUM && d.enum_names) {
            // For an enum lmt_a is the number of names copied, which parse_property keeps true on
            // its error paths as well.
            for (int32_t k = 0; k < d.lmt_a; ++k) std::free(d.enum_names[k]);
            std::free(d.enum_names);
        } else if (d.prop_tp == DP_PROP_STR) {
            std::free(d.str_val);
        }
    }
    std::free(dev->dp);
    std::free(dev);
}

// A member of the object, of the wanted kind; null when absent or of
// another kind (a wrong kind counts as missing).
cJSON *member(const cJSON *o, const char *key, cJSON_bool (*is)(const cJSON *)) {
    // cJSON_GetObjectItem compares keys without regard to case, so "MaxLen" is found as "maxlen".
    cJSON *m = cJSON_GetObjectItem(o, key);
    return m && is(m) ? m : nullptr;
}

// Maps a text to a small code: 0 when it equals zero, 2 when it equals two, 1 for anything else. A
// null pattern is skipped. The member must be a string, since its text goes to strcmp unchecked;
// the callers ensure this through member().
int text_code(const cJSON *m, const char *zero, const char *two) {
    const char *s = cJSON_GetStringValue(m);
    if (zero && std::strcmp(s, zero) == 0) return 0;
    if (two && std::strcmp(s, two) == 0) return 2;
    return 1;
}

// Reads a required number within lo..hi. A missing member, a wrong kind and a value out of range
// give the same error and leave out untouched.
op_ret parse_limit(const cJSON *prop, const char *key, const char *err, double lo, double hi, int32_t &out) {
    cJSON *m = member(prop, key, cJSON_IsNumber);
    if (!m) {
        PR_ERR("%s", err);
        return OPRT_CJSON_GET_ERR;
    }
    double v = cJSON_GetNumberValue(m);
    // The range is checked before the cast because converting a double that does not fit an
    // int32_t is undefined. The cast then drops any fraction, so 12.7 becomes 12.
    if (v < lo || v > hi) {
        PR_ERR("%s %f out of range", key, v);
        return OPRT_CJSON_GET_ERR;
    }
    out = static_cast<int32_t>(v);
    return OPRT_OK;
}

// Fills the kind-specific part of a zeroed descriptor. On an error it may leave allocated memory
// in d; the caller releases that with free_dev on the whole record. prop_tp is therefore set
// before anything is allocated, since free_dev uses it to decide what to free.
op_ret parse_property(const cJSON *prop, dp_desc &d) {
    cJSON *type = member(prop, "type", cJSON_IsString);
    if (!type) {
        PR_ERR("get type null");
        return OPRT_CJSON_GET_ERR;
    }
    const char *t = cJSON_GetStringValue(type);
    if (std::strcmp(t, "bool") == 0) {
        d.prop_tp = DP_PROP_BOOL;
    } else if (std::strcmp(t, "value") == 0) {
        d.prop_tp = DP_PROP_VALUE;
        op_ret r = parse_limit(prop, "max", "get property null", INT32_MIN, INT32_MAX, d.lmt_b);
        if (r == OPRT_OK) r = parse_limit(prop, "min", "get property null", INT32_MIN, INT32_MAX, d.lmt_a);
        if (r != OPRT_OK) return r;
        // The scale is optional. When it is absent, not a number or outside 0..65535, d.scale
        // keeps its zero and the bind goes on, unlike a bad min or max.
        int32_t scale = 0;
        if (member(prop, "scale", cJSON_IsNumber) && parse_limit(prop, "scale", "", 0, 65535, scale) == OPRT_OK)
            d.scale = static_cast<uint16_t>(scale);
    } else if (std::strcmp(t, "string") == 0) {
        d.prop_tp = DP_PROP_STR;
        op_ret r = parse_limit(prop, "maxlen", "get maxlen null", 0, kMaxLenLimit, d.lmt_a);
        if (r != OPRT_OK) return r;
        // The extra byte is for the NUL: a maxlen of 255 gives 256 bytes. They are zeroed, so the
        // value starts as an empty string.
        d.str_val = static_cast<char *>(std::calloc(static_cast<size_t>(d.lmt_a) + 1, 1));
        if (!d.str_val) {
            PR_ERR("malloc error");
            return OPRT_MALLOC_FAILED;
        }
    } else if (std::strcmp(t, "enum") == 0) {
        d.prop_tp = DP_PROP_ENUM;
        cJSON *range = member(prop, "range", cJSON_IsArray);
        if (!range) {
            PR_ERR("get range null");
            return OPRT_CJSON_GET_ERR;
        }
        int n = cJSON_GetArraySize(range);
        if (n <= 0) {
            PR_ERR("get array size error");
            return OPRT_CJSON_GET_ERR;
        }
        d.enum_names = static_cast<char **>(std::calloc(static_cast<size_t>(n), sizeof(char *)));
        if (!d.enum_names) {
            PR_ERR("malloc error");
            return OPRT_MALLOC_FAILED;
        }
        for (int i = 0; i < n; ++i) {
            const char *name = cJSON_GetStringValue(cJSON_GetArrayItem(range, i));
            if (!name) {
                PR_ERR("get array null");
                // If the third name is not a string, i is 2, and free_dev then releases names 0
                // and 1 and the array itself.
                d.lmt_a = i;  // what was copied is released with the record
                return OPRT_CJSON_GET_ERR;
            }
            d.enum_names[i] = strdup(name);
            if (!d.enum_names[i]) {
                PR_ERR("malloc error");
                d.lmt_a = i;
                return OPRT_MALLOC_FAILED;
            }
        }
        d.lmt_a = n;
    } else if (std::strcmp(t, "bitmap") == 0) {
        d.prop_tp = DP_PROP_BITMAP;
        return parse_limit(prop, "maxlen", "get maxlen null", 0, kMaxLenLimit, d.lmt_a);
    } else {
        PR_ERR("property type %s unknown", t);
        return OPRT_DP_PROP_TYPE;
    }
    return OPRT_OK;
}

// Parses one schema object into dp, which must be zeroed: absent optional members keep the value
// 0. It also writes to dev, because the passive mark belongs to the whole device.
op_ret parse_dp(const cJSON *o, dev_cntl &dev, dp_cntl &dp) {
    dp_desc &d = dp.desc;
    cJSON *id = cJSON_GetObjectItem(o, "id");
    long long id_val = -1;
    // The id may be written as a string or as a number: "101" and 101 both give 101. Anything
    // outside 0..255 is refused, as it must fit the uint8_t id.
    if (cJSON_IsString(id)) id_val = std::strtoll(cJSON_GetStringValue(id), nullptr, 10);
    else if (cJSON_GetWholeNumber(id, 0, 255, &id_val) != 0) id_val = -1;
    if (id_val < 0 || id_val > 255) {
        PR_ERR("get id null");
        return OPRT_CJSON_GET_ERR;
    }
    d.id = static_cast<uint8_t>(id_val);
    cJSON *mode = member(o, "mode", cJSON_IsString);
    if (!mode) {
        PR_ERR("get mode null");
        return OPRT_CJSON_GET_ERR;
    }
    d.mode = static_cast<uint8_t>(std::strcmp(cJSON_GetStringValue(mode), "rw") == 0   ? DP_MODE_RW
                                  : std::strcmp(cJSON_GetStringValue(mode), "ro") == 0 ? DP_MODE_RO
                                                                                       : DP_MODE_OTHER);
    // The presence of the key is what counts; its value is not read. One such DP marks the device.
    if (cJSON_GetObjectItem(o, "passive")) dev.passive = 1;
    cJSON *trig = member(o, "trigger", cJSON_IsString);
    // A trigger of "pulse" or none gives 0, any other text 1.
    d.trig_t = static_cast<uint8_t>(trig ? (text_code(trig, "pulse", nullptr) == 0 ? 0 : 1) : 0);
    cJSON *stat = member(o, "stat", cJSON_IsString);
    // No stat gives 0, "total" gives 2 and any other text 1.
    d.stat = static_cast<uint8_t>(stat ? text_code(stat, nullptr, "total") : 0);
    // Without a type the field stays 0, which is DP_TYPE_OBJ, so a property is then required. An
    // unknown text is stored as 2 and skips the property, as raw does.
    cJSON *type = member(o, "type", cJSON_IsString);
    if (type) {
        const char *t = cJSON_GetStringValue(type);
        d.type = static_cast<uint8_t>(std::strcmp(t, "obj") == 0 ? DP_TYPE_OBJ : std::strcmp(t, "raw") == 0 ? DP_TYPE_RAW : 2);
    }
    if (d.type != DP_TYPE_OBJ) return OPRT_OK;  // raw and other DPs carry no property
    cJSON *prop = member(o, "property", cJSON_IsObject);
    if (!prop) {
        PR_ERR("get property null");
        return OPRT_CJSON_GET_ERR;
    }
    return parse_property(prop, d);
}

}  // namespace

// ---- Scanner ----------------------------------------------------------------------

extern "C" int dp_schema_scan(const char *text, size_t len, size_t (*spans)[2], size_t max) {
    // Tracks brace depth only; brackets, commas and other text between objects are passed over.
    // For [{"a":"}"},{"b":{}}] the spans are (1, 9) and (11, 18) and the result is 2: the brace at
    // 7 lies in a string and the pair at 16 and 17 is nested. Both offsets are inclusive.
    if (!text || !spans) return OPRT_DP_SCHEMA_INVALID;
    size_t depth = 0, count = 0, start = 0;
    bool in_str = false, esc = false;
    for (size_t i = 0; i < len; ++i) {
        const char c = text[i];
        if (in_str) {
            // A backslash hides exactly the next character, so \" does not end the string, while
            // in \\" the second backslash is the hidden one and the quote does end it.
            if (esc) esc = false;
            else if (c == '\\') esc = true;
            else if (c == '"') in_str = false;
            continue;
        }
        if (c == '"') {
            in_str = true;
        } else if (c == '{') {
            if (depth++ == 0) {
                if (count >= max) return OPRT_DP_SCHEMA_INVALID;
                start = i;
            }
        } else if (c == '}') {
            // depth is unsigned, so a stray closing brace must be caught before the decrement
            // wraps it.
            if (depth == 0) return OPRT_DP_SCHEMA_INVALID;
            if (--depth == 0) {
                // This limit is what lets the bind code copy any span, with its NUL, into a buffer
                // of DP_SCHEMA_OBJ_MAX_LEN + 1 bytes.
                if (i - start + 1 > DP_SCHEMA_OBJ_MAX_LEN) return OPRT_DP_SCHEMA_INVALID;
                spans[count][0] = start;
                spans[count][1] = i;
                ++count;
            }
        }
    }
    if (depth != 0 || in_str || count == 0) return OPRT_DP_SCHEMA_INVALID;
    return static_cast<int>(count);
}

// ---- Lookups ------------------------------------------------------------------------

extern "C" void gw_dev_lock(void) {
    // The lock is created on demand, so the first caller need not have bound a device before.
    if (prepare()) MutexLock(get_gw_cntl()->dev_mutex);
}

extern "C" void gw_dev_unlock(void) { MutexUnLock(get_gw_cntl()->dev_mutex); }

// Neither takes nor releases the lock: the caller holds it. A record marked deleted is treated as
// absent.
extern "C" dev_cntl *__get_dev_cntl_unlock(const char *id) {
    gw_cntl &g = *get_gw_cntl();
    if (!id || !g.dev_map) return nullptr;
    void *v = nullptr;
    if (hashmap_get(g.dev_map, id, &v) != 0 || !v) return nullptr;
    auto *dev = static_cast<dev_cntl *>(v);
    if (dev->deleted) {
        PR_ERR("ERR dev is deleted.should not in hashmap. %s", id);
        return nullptr;
    }
    return dev;
}

extern "C" dp_cntl *__get_dev_dp_cntl_unlock(const char *id, uint8_t dp_id) {
    dev_cntl *dev = __get_dev_cntl_unlock(id ? id : get_gw_cntl()->gw_if.id);
    if (!dev || !dev->dp) return nullptr;
    for (uint8_t i = 0; i < dev->dp_num; ++i)
        if (dev->dp[i].desc.id == dp_id) return &dev->dp[i];
    return nullptr;
}

extern "C" dev_cntl *get_dev_cntl(const char *id) {
    if (!prepare()) return nullptr;
    // Pushing the sweep back before the search gives the caller time with the returned pointer,
    // which leaves this function after the lock is released.
    restart_delete_timer(kDeleteDelayLookupMs);
    gw_dev_lock();
    dev_cntl *dev = __get_dev_cntl_unlock(id);
    gw_dev_unlock();
    return dev;
}

extern "C" dev_cntl *get_gw_dev_cntl(void) {
    gw_cntl &g = *get_gw_cntl();
    // In state 0 the device's own record is not looked for at all.
    if (g.gw_wsm.stat == 0) return nullptr;
    return get_dev_cntl(g.gw_if.id);
}

extern "C" dp_cntl *get_dev_dp_cntl(const char *id, uint8_t dp_id) {
    if (!prepare()) return nullptr;
    gw_dev_lock();
    dp_cntl *dp = __get_dev_dp_cntl_unlock(id, dp_id);
    gw_dev_unlock();
    return dp;
}

// ---- Binding ------------------------------------------------------------------------

extern "C" op_ret __gw_lc_unbind_device_unlock(const char *id) {
    if (!id) {
        PR_ERR("Invalid Param");
        return OPRT_INVALID_PARM;
    }
    gw_cntl &g = *get_gw_cntl();
    PR_DEBUG("unbind dev:%s", id);
    void *v = nullptr;
    if (!g.dev_map || hashmap_get(g.dev_map, id, &v) != 0 || !v) {
        PR_NOTICE("not find. curr dev num:%u", g.dev_num);
        return OPRT_OK;
    }
    auto *dev = static_cast<dev_cntl *>(v);
    if (dev->deleted) {
        PR_NOTICE("device is already unbinded");
        return OPRT_OK;
    }
    // The record leaves the map and the count now but stays in dev_list, with its memory intact,
    // until __tmm_dev_delete sweeps it.
    dev->deleted = 1;
    restart_delete_timer(kDeleteDelayUnbindMs);
    --g.dev_num;
    if (hashmap_remove(g.dev_map, dev->dev_if.id, dev) != 0) PR_ERR("hashmap remove fail dev_id:%s", id);
    PR_NOTICE("unbind ok.curr dev num:%u", g.dev_num);
    return OPRT_OK;
}

extern "C" op_ret __gw_lc_bind_device(const ddi *dev_if, const char *schema) {
    if (!dev_if || !schema) {
        PR_ERR("Invalid Param");
        return OPRT_INVALID_PARM;
    }
    if (!prepare()) return OPRT_MALLOC_FAILED;
    gw_cntl &g = *get_gw_cntl();
    gw_dev_lock();
    dev_cntl *old = __get_dev_cntl_unlock(dev_if->id);
    // Only an attached record ends the bind here. One listed without a schema is replaced below by
    // a new record that has its DPs.
    if (old && old->attach) {
        PR_NOTICE("dev %s already bind and attach.Skip", dev_if->id);
        gw_dev_unlock();
        return OPRT_OK;
    }
    PR_DEBUG("dev %s bind schema %s", dev_if->id, schema);
    std::unique_ptr<size_t[][2]> spans(new (std::nothrow) size_t[DP_SCHEMA_MAX_OBJS][2]);
    if (!spans) {
        PR_ERR("Invalid Param");
        gw_dev_unlock();
        return OPRT_MALLOC_FAILED;
    }
    int n = dp_schema_scan(schema, std::strlen(schema), spans.get(), DP_SCHEMA_MAX_OBJS);
    if (n < 0) {
        PR_ERR("dp num parse invalid %d", n);
        gw_dev_unlock();
        return OPRT_DP_SCHEMA_INVALID;
    }
    auto *dev = static_cast<dev_cntl *>(std::calloc(1, sizeof(dev_cntl)));
    if (dev) dev->dp = static_cast<dp_cntl *>(std::calloc(static_cast<size_t>(n), sizeof(dp_cntl)));
    if (!dev || !dev->dp) {
        PR_ERR("malloc fail dpnum %d", n);
        free_dev(dev);
        gw_dev_unlock();
        return OPRT_MALLOC_FAILED;
    }
    dev->dev_if = *dev_if;
    // The replacement takes over the passive mark and the state words of the old record; the bind
    // time among them is overwritten further down.
    if (old) {
        dev->attach = old->attach;
        dev->passive = old->passive;
        std::memcpy(dev->state, old->state, sizeof dev->state);
    }
    // The scan allows at most DP_SCHEMA_MAX_OBJS, 254, so the count fits the uint8_t.
    dev->dp_num = static_cast<uint8_t>(n);
    op_ret ret = OPRT_OK;
    char work[DP_SCHEMA_OBJ_MAX_LEN + 1];
    for (int i = 0; i < n && ret == OPRT_OK; ++i) {
        dp_cntl &dp = dev->dp[i];
        dp.flow_win = kFlowWindowS;
        dp.flow_lmt = kFlowLimit;
        const size_t len = spans[static_cast<size_t>(i)][1] - spans[static_cast<size_t>(i)][0] + 1;
        std::memcpy(work, schema + spans[static_cast<size_t>(i)][0], len);
        work[len] = '\0';
        cJSON *o = cJSON_Parse(work);
        if (!o) {
            PR_ERR("cjson is NULL %s", work);
            ret = OPRT_CJSON_PARSE_ERR;
            break;
        }
        ret = parse_dp(o, *dev, dp);
        cJSON_Delete(o);
    }
    // The old record goes only once every DP has parsed, so a bad schema leaves it listed as it
    // was. The count drops by one here and rises again below, so replacing a record leaves dev_num
    // unchanged.
    if (ret == OPRT_OK && old && !old->attach) __gw_lc_unbind_device_unlock(old->dev_if.id);
    if (ret == OPRT_OK && hashmap_put(g.dev_map, dev->dev_if.id, dev) != 0) {
        PR_ERR("hashmap put fail dev_id:%s", dev->dev_if.id);
        ret = OPRT_MALLOC_FAILED;
    }
    // The new record is not in dev_list yet, so it can be freed directly instead of waiting for
    // the timer.
    if (ret != OPRT_OK) {
        free_dev(dev);
        gw_dev_unlock();
        return ret;
    }
    dev->attach = 1;
    uint32_t secs = 0, ms = 0;
    uni_get_system_time(&secs, &ms);
    dev->state[DEV_STATE_BIND_TIME] = secs;
    dev->next = g.dev_list;
    g.dev_list = dev;
    ++g.dev_num;
    gw_dev_unlock();
    PR_NOTICE("Bind Dev Attach Success %s %d", dev->dev_if.id, n);
    return OPRT_OK;
}

// With attach set, the stored schema is read by the device's s_id and the DPs are built from it.
// Without it the device is listed with no DPs, so DP lookups on it give null until a later
// attaching bind replaces the record.
extern "C" op_ret gw_lc_bind_device_pk(const ddi *dev_if, uint32_t attach) {
    if (!dev_if) return OPRT_INVALID_PARM;
    if (attach) {
        char *schema = nullptr;
        op_ret r = wd_dev_schema_read(dev_if->s_id, &schema);
        if (r != OPRT_OK) {
            PR_ERR("dev %s read schema fails", dev_if->id);
            return r;
        }
        r = __gw_lc_bind_device(dev_if, schema);
        // The bind has copied all it needs from the text, so it is released here whether the bind
        // succeeded or not.
        kvs_free_data(reinterpret_cast<uint8_t *>(schema));
        return r;
    }
    if (!prepare()) return OPRT_MALLOC_FAILED;
    gw_cntl &g = *get_gw_cntl();
    gw_dev_lock();
    if (__get_dev_cntl_unlock(dev_if->id)) {
        PR_NOTICE("dev %s Already In List. Return", dev_if->id);
        gw_dev_unlock();
        return OPRT_OK;
    }
    auto *dev = static_cast<dev_cntl *>(std::calloc(1, sizeof(dev_cntl)));
    if (!dev) {
        PR_ERR("Malloc Fail");
        gw_dev_unlock();
        return OPRT_MALLOC_FAILED;
    }
    dev->dev_if = *dev_if;
    if (hashmap_put(g.dev_map, dev->dev_if.id, dev) != 0) {
        PR_ERR("hashmap put fail dev_id:%s", dev_if->id);
        std::free(dev);
        gw_dev_unlock();
        return OPRT_MALLOC_FAILED;
    }
    dev->next = g.dev_list;
    g.dev_list = dev;
    ++g.dev_num;
    PR_NOTICE("Bind Dev No Attach Success %s %u", dev_if->id, g.dev_num);
    gw_dev_unlock();
    return OPRT_OK;
}

// Builds the device's own record from the control block. State 1 lists it without a schema; any
// other state attaches it. The local d may live on the stack because binding copies it.
extern "C" op_ret __gw_single_dev_bind(void) {
    gw_cntl &g = *get_gw_cntl();
    ddi d;
    std::memset(&d, 0, sizeof d);
    copy_field(d.id, g.gw_if.id);
    copy_field(d.sw_ver, g.gw_if.dev_swv);
    copy_field(d.s_id, g.gw_if.s_id);
    copy_field(d.pk, g.gw_if.pk);
    d.tp = g.gw_if.dtp;
    d.bind = 1;
    d.sync = 0;
    return gw_lc_bind_device_pk(&d, g.gw_wsm.stat != 1 ? 1 : 0);
}

// ---- Deferred release ----------------------------------------------------------------

extern "C" void __tmm_dev_delete(tm_msg *) {
    gw_cntl &g = *get_gw_cntl();
    if (!g.dev_mutex) return;
    PR_DEBUG("dev delete -->>");
    gw_dev_lock();
    // pp points at the link that leads to the current record, so the head needs no special case.
    // With A unbound and B bound in A -> B, the head is set to B, A is freed, and pp stays put so
    // that B is examined next.
    for (dev_cntl **pp = &g.dev_list; *pp;) {
        dev_cntl *dev = *pp;
        if (!dev->deleted) {
            pp = &dev->next;
            continue;
        }
        *pp = dev->next;
        free_dev(dev);
    }
    gw_dev_unlock();
    PR_DEBUG("dev delete <<--");
}

// ---- Test hooks -------------------------------------------------------------------------

extern "C" void gw_dev_list_free_for_test(void) {
    gw_cntl &g = *get_gw_cntl();
    if (!g.dev_mutex) return;
    gw_dev_lock();
    for (dev_cntl *dev = g.dev_list; dev;) {
        dev_cntl *next = dev->next;
        // Unbinding already took deleted records out of the map, so only live ones are removed
        // here.
        if (g.dev_map && !dev->deleted) hashmap_remove(g.dev_map, dev->dev_if.id, dev);
        free_dev(dev);
        dev = next;
    }
    g.dev_list = nullptr;
    g.dev_num = 0;
    gw_dev_unlock();
}
