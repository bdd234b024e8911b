// Typed field tables to JSON texts and back, and the gateway's records kept
// in the key-value store under fixed keys.
#include "ws_db.h"

#include <cjson/cJSON.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "base64_codec.h"
#include "kv_storage.h"
#include "mem_pool.h"
#include "uni_log.h"
#include "uni_string.h"

namespace {

// Converts between C records and JSON texts by way of tables of ws_db_field rows, each giving a
// JSON key, a type, a pointer to the data and a length. A record writer builds such a table over a
// copy or cast of its input, and __ko_db_serialize_save turns it into text and stores it under the
// record's key. A reader builds its table over the caller's struct or a staging struct, and
// __ko_db_deserialize_restore fills the fields by key, so row order does not matter on reading.
// Schemas and the wd_common calls bypass the tables and hand bytes straight to the store, which
// ws_db_init sets up.
constexpr uint32_t kDdiKeyMax = 32;
// The prefix uses 4 of the 32 key characters, which leaves 28 for the device id. Reading and
// deleting all device records search by this same prefix, so changing it would orphan the records
// already stored.
const char kDdiPrefix[] = "ddi-";

// JSON string body with the characters that would end or break the text
// escaped: quotes, backslashes and control characters.
void append_escaped(std::string &out, const char *s) {
    // Bytes are taken as unsigned so that those from 0x80 up, such as UTF-8 sequences, compare
    // above 0x20 and are copied as they are. As negative chars they would fall into the
    // control-character branch.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; ++p) {
        switch (*p) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (*p < 0x20) {
                char u[8];
                snprintf(u, sizeof u, "\\u%04x", *p);
                out += u;
            } else {
                out += static_cast<char>(*p);
            }
        }
    }
}

// Appends one field's JSON value to out and returns 0, or -1 for an unknown type. Numbers are
// formatted into num and appended after the switch; the other types append directly and return
// from their case.
int append_value(std::string &out, const ws_db_field &f) {
    char num[24];
    switch (f.type) {
    case WS_DB_INT8:
        snprintf(num, sizeof num, "%d", *static_cast<const int8_t *>(f.data));
        break;
    case WS_DB_UINT8:
        snprintf(num, sizeof num, "%u", *static_cast<const uint8_t *>(f.data));
        break;
    case WS_DB_INT16:
        snprintf(num, sizeof num, "%d", *static_cast<const int16_t *>(f.data));
        break;
    case WS_DB_UINT16:
        snprintf(num, sizeof num, "%u", *static_cast<const uint16_t *>(f.data));
        break;
    case WS_DB_INT32:
        snprintf(num, sizeof num, "%d", *static_cast<const int32_t *>(f.data));
        break;
    // The flag is read as a full uint32_t, so the field must point to 4 bytes; any nonzero value
    // is written as true.
    case WS_DB_BOOL:
        out += *static_cast<const uint32_t *>(f.data) != 0 ? "true" : "false";
        return 0;
    case WS_DB_TEXT: {
        const char *t = static_cast<const char *>(f.data);
        // The scan stops at f.len, so a text that fills its buffer without a NUL is not read past
        // its end. An empty text is stored as null, which read_field turns back into an empty
        // string.
        size_t n = strnlen(t, f.len);
        if (n == 0) {
            out += "null";
            return 0;
        }
        // append_escaped runs until a NUL, which the field itself may lack; the copy supplies one.
        std::string copy(t, n);
        out += '"';
        append_escaped(out, copy.c_str());
        out += '"';
        return 0;
    }
    case WS_DB_BINARY: {
        if (f.len == 0) {
            out += "null";
            return 0;
        }
        // Base64 gives 4 characters for each started group of 3 bytes, plus the NUL: 257 bytes
        // make 86 groups, so 344 characters and a buffer of 345.
        std::vector<char> b64(4 * ((f.len + 2u) / 3u) + 1);
        uni_base64_encode(static_cast<const uint8_t *>(f.data), b64.data(), f.len);
        out += '"';
        out += b64.data();
        out += '"';
        return 0;
    }
    default:
        PR_ERR("type invalid %d", f.type);
        return -1;
    }
    out += num;
    return 0;
}

// Stores a JSON number in an integer field after checking its range. A value that is not a number,
// null included, gives OPRT_CJSON_GET_ERR, and one out of range gives -1; in both cases the field
// keeps its old content.
int read_number(const cJSON *item, const ws_db_field &f) {
    if (!cJSON_IsNumber(item)) return OPRT_CJSON_GET_ERR;
    double v = item->valuedouble;
    struct range {
        double lo, hi;
    } const ranges[] = {{-128, 127}, {0, 255}, {-32768, 32767}, {0, 65535}, {-2147483648.0, 2147483647.0}};
    // The type code is the index into ranges, so the rows must stay in the order WS_DB_INT8 to
    // WS_DB_INT32 (0 to 4). Only those types may reach this function; read_field sees to that. For
    // WS_DB_UINT8, index 1 gives 0 to 255, so 256 is refused.
    const range &r = ranges[f.type];
    // Out of range the value cannot be held: refused like the smaller types
    // rather than cast to something else.
    if (v < r.lo || v > r.hi) return -1;
    switch (f.type) {
    case WS_DB_INT8: *static_cast<int8_t *>(f.data) = static_cast<int8_t>(v); break;
    case WS_DB_UINT8: *static_cast<uint8_t *>(f.data) = static_cast<uint8_t>(v); break;
    case WS_DB_INT16: *static_cast<int16_t *>(f.data) = static_cast<int16_t>(v); break;
    case WS_DB_UINT16: *static_cast<uint16_t *>(f.data) = static_cast<uint16_t>(v); break;
    default: *static_cast<int32_t *>(f.data) = static_cast<int32_t>(v); break;
    }
    return 0;
}

// Reads one JSON value into its field, insisting on the JSON type that append_value writes for it.
// Only text and binary accept null. Returns 0, OPRT_CJSON_GET_ERR for a wrong JSON type, or -1 for
// a value that does not fit or an unknown field type.
int read_field(const cJSON *item, ws_db_field &f) {
    switch (f.type) {
    case WS_DB_INT8:
    case WS_DB_UINT8:
    case WS_DB_INT16:
    case WS_DB_UINT16:
    case WS_DB_INT32:
        return read_number(item, f);
    // Only JSON true and false are accepted; a number 0 or 1 is refused, even though the field
    // itself holds 0 or 1.
    case WS_DB_BOOL:
        if (!cJSON_IsBool(item)) return OPRT_CJSON_GET_ERR;
        *static_cast<uint32_t *>(f.data) = cJSON_IsTrue(item) ? 1 : 0;
        return 0;
    case WS_DB_TEXT:
        if (cJSON_IsNull(item)) {
            static_cast<char *>(f.data)[0] = '\0';
            return 0;
        }
        if (!cJSON_IsString(item)) return OPRT_CJSON_GET_ERR;
        // f.len counts the NUL, so a char[26] field takes at most 25 characters. A longer text is
        // refused rather than cut.
        if (strlen(item->valuestring) >= f.len) return -1;
        memcpy(f.data, item->valuestring, strlen(item->valuestring) + 1);
        return 0;
    case WS_DB_BINARY: {
        // For a null binary only the row's length is set to 0 and the data bytes stay untouched,
        // so a caller that needs to know must look at f.len in its table.
        if (cJSON_IsNull(item)) {
            f.len = 0;
            return 0;
        }
        if (!cJSON_IsString(item)) return OPRT_CJSON_GET_ERR;
        // Decoded into a buffer of its own and copied only when it fits.
        std::vector<uint8_t> tmp(3 * strlen(item->valuestring) / 4 + 3);
        // Four Base64 characters carry at most 3 bytes, so the buffer of 3/4 of the text length,
        // with 3 spare bytes, covers the decoded data. A negative count means the decoding failed.
        int n = uni_base64_decode(item->valuestring, tmp.data());
        if (n < 0 || n > f.len) return -1;
        memcpy(f.data, tmp.data(), static_cast<size_t>(n));
        return 0;
    }
    default:
        PR_ERR("type invalid %d", f.type);
        return -1;
    }
}

// Clears a field whose key is missing from the JSON. Integers and flags are cleared by the size of
// their type, ignoring len; text and binary are cleared over their whole buffer.
void zero_field(const ws_db_field &f) {
    size_t n = 0;
    switch (f.type) {
    case WS_DB_INT8:
    case WS_DB_UINT8: n = 1; break;
    case WS_DB_INT16:
    case WS_DB_UINT16: n = 2; break;
    case WS_DB_INT32:
    case WS_DB_BOOL: n = 4; break;
    default: n = f.len; break;
    }
    if (n > 0) memset(f.data, 0, n);
}

}  // namespace

// Builds the whole object in a string and copies it to a Malloc buffer that the caller must
// release with Free. *out and *out_len are set only on success, and *out_len leaves out the NUL. A
// single flag row prod_test holding 1 gives {"prod_test":true }; a count of 0 gives {}.
extern "C" op_ret __ko_serialize(const ws_db_field *fields, uint32_t cnt, char **out, uint32_t *out_len) {
    if (out == nullptr || (fields == nullptr && cnt > 0)) return OPRT_INVALID_PARM;
    std::string text;
    if (cnt == 0) {
        text = "{}";
    } else {
        text = "{";
        for (uint32_t i = 0; i < cnt; ++i) {
            if (i > 0) text += ',';
            text += '"';
            append_escaped(text, fields[i].key);
            text += "\":";
            if (append_value(text, fields[i]) != 0) return -1;
        }
        text += " }";
    }
    auto *buf = static_cast<char *>(Malloc(text.size() + 1));
    if (buf == nullptr) {
        PR_ERR("maloc fails %zu", text.size() + 1);
        return OPRT_MALLOC_FAILED;
    }
    memcpy(buf, text.c_str(), text.size() + 1);
    *out = buf;
    if (out_len != nullptr) *out_len = static_cast<uint32_t>(text.size());
    return 0;
}

// Fills the fields from a JSON text by looking up each row's key. A missing key is not an error:
// its field is zeroed, so a record stored without some key still loads. The first field that fails
// ends the loop, leaving the earlier ones already overwritten and the later ones as they were.
extern "C" op_ret __ko_deserialize(const char *text, ws_db_field *fields, uint32_t cnt) {
    if (text == nullptr || (fields == nullptr && cnt > 0)) return OPRT_INVALID_PARM;
    cJSON *root = cJSON_Parse(text);
    if (root == nullptr) {
        PR_ERR("json parse fails");
        return OPRT_CJSON_PARSE_ERR;
    }
    int ret = 0;
    for (uint32_t i = 0; i < cnt && ret == 0; ++i) {
        // cJSON_GetObjectItem ignores case, so two keys in one table must differ in more than
        // upper and lower case.
        cJSON *item = cJSON_GetObjectItem(root, fields[i].key);
        if (item == nullptr) {
            zero_field(fields[i]);
            continue;
        }
        ret = read_field(item, fields[i]);
        if (ret != 0) PR_ERR("deserial fails %d", ret);
    }
    // Reached on success and on a field error alike, so the parsed tree is released either way.
    // The fields hold copies and do not point into it.
    cJSON_Delete(root);
    return ret;
}

// Serialises the table and stores the text without its NUL. Serialising errors are returned as
// they are, while any failure of the store becomes OPRT_WR_FLASH_ERROR. Unlike __ko_serialize, an
// empty table is refused.
extern "C" op_ret __ko_db_serialize_save(const char *key, const ws_db_field *fields, uint32_t cnt) {
    if (key == nullptr || fields == nullptr || cnt == 0) return OPRT_INVALID_PARM;
    char *text = nullptr;
    uint32_t len = 0;
    op_ret ret = __ko_serialize(fields, cnt, &text, &len);
    if (ret != 0) return ret;
    ret = kvs_write(key, reinterpret_cast<const uint8_t *>(text), len);
    Free(text);
    if (ret != 0) {
        PR_ERR("kvs_write fails %s %d", key, ret);
        return OPRT_WR_FLASH_ERROR;
    }
    return 0;
}

namespace {
// Takes over value: it is given back to the store before parsing, so the caller must not use or
// free it afterwards, whatever the result.
op_ret deserialize_value(uint8_t *value, uint32_t len, ws_db_field *fields, uint32_t cnt) {
    // The stored text need not end in a NUL of its own.
    std::string text(reinterpret_cast<const char *>(value), len);
    kvs_free_data(value);
    return __ko_deserialize(text.c_str(), fields, cnt);
}
}  // namespace

extern "C" op_ret __ko_db_deserialize_restore(const char *key, ws_db_field *fields, uint32_t cnt) {
    if (key == nullptr || fields == nullptr || cnt == 0) return OPRT_INVALID_PARM;
    uint8_t *value = nullptr;
    uint32_t len = 0;
    op_ret ret = kvs_read(key, &value, &len);
    if (ret != 0) {
        PR_ERR("kvs_read fails %s %d", key, ret);
        // An absent key keeps its own code so that callers can tell a record that was never stored
        // from a failed read; every other store error becomes OPRT_RD_FLASH_ERROR.
        return ret == OPRT_KVS_KEY_ABSENT ? OPRT_KVS_KEY_ABSENT : OPRT_RD_FLASH_ERROR;
    }
    return deserialize_value(value, len, fields, cnt);
}

// Sets up the key-value store that the record calls read and write; the store's own code is
// returned unchanged.
extern "C" op_ret ws_db_init(const char *path, const uint8_t *key, uint32_t key_len) {
    op_ret ret = kvs_init(path, key, key_len);
    if (ret != 0) PR_ERR("kvs init fails %d", ret);
    return ret;
}

/* ---- Records ------------------------------------------------------------- */

#define TEXT_FIELD(rec, name) {#name, WS_DB_TEXT, (void *)(rec)->name, sizeof((rec)->name)}
// As in TEXT_FIELD, #name makes the struct member's name the JSON key. Renaming a member therefore
// changes the stored format, and old records would load that field as zero. TEXT_FIELD also takes
// sizeof the member, so it works only for char arrays, not pointers.
#define U8_FIELD(rec, name) {#name, WS_DB_UINT8, (void *)&(rec)->name, 1}

namespace {

// Logs the outcome and hands ret back unchanged, so a caller can return the result in one
// expression.
op_ret report(op_ret ret, const char *what, const char *op) {
    if (ret != 0)
        PR_ERR("%s %s fails %d", what, op, ret);
    else
        PR_DEBUG("%s %s success", what, op);
    return ret;
}

// Adds the rows for the attribute array, mst_tp_0 and mst_ver_0 up to mst_tp_3 and mst_ver_3. All
// GW_ATTR_LMT slots are added, whatever attr_num says. The rows point into the strings in names,
// so names must start empty and stay alive and unchanged for as long as f is used.
void attr_fields(std::vector<ws_db_field> &f, gw_attr_s *attr, std::vector<std::string> &names) {
    // Room for all 8 names up front, and a first loop that finishes them before any c_str() is
    // taken. If the vector grew later, the strings would move and the key pointers already in f
    // could dangle.
    names.reserve(2 * GW_ATTR_LMT);
    for (int i = 0; i < GW_ATTR_LMT; ++i) {
        names.push_back("mst_tp_" + std::to_string(i));
        names.push_back("mst_ver_" + std::to_string(i));
    }
    for (int i = 0; i < GW_ATTR_LMT; ++i) {
        f.push_back({names[2 * i].c_str(), WS_DB_UINT8, &attr[i].tp, 1});
        f.push_back({names[2 * i + 1].c_str(), WS_DB_TEXT, attr[i].ver, sizeof attr[i].ver});
    }
}

}  // namespace

extern "C" op_ret wd_gw_base_if_write(const gw_bi *bi) {
    if (bi == nullptr) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    // The row's data pointer is not const because the same table type serves reading; serialising
    // only reads through it, so bi is not changed.
    gw_bi *b = const_cast<gw_bi *>(bi);
    ws_db_field f[] = {TEXT_FIELD(b, uuid),      TEXT_FIELD(b, auth_key),     TEXT_FIELD(b, ap_ssid),
                       TEXT_FIELD(b, ap_passwd), TEXT_FIELD(b, country_code), {"prod_test", WS_DB_BOOL, &b->prod_test, 4}};
    return report(__ko_db_serialize_save("gw_bi", f, 6), "gw base", "write");
}

extern "C" op_ret wd_gw_base_if_read(gw_bi *b) {
    if (b == nullptr) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    // Cleared first, so a missing record leaves an empty struct. The table must match the one in
    // wd_gw_base_if_write, and the count of 6 must follow the number of rows in both.
    memset(b, 0, sizeof *b);
    ws_db_field f[] = {TEXT_FIELD(b, uuid),      TEXT_FIELD(b, auth_key),     TEXT_FIELD(b, ap_ssid),
                       TEXT_FIELD(b, ap_passwd), TEXT_FIELD(b, country_code), {"prod_test", WS_DB_BOOL, &b->prod_test, 4}};
    return report(__ko_db_deserialize_restore("gw_bi", f, 6), "gw base", "read");
}

namespace {
// The stored form of gw_wsm: ssid and passwd as Base64 texts.
struct wsm_stored {
    // The rows for nc_tp, md, random, stat and the remaining texts point into w. Its own ssid and
    // passwd have no row; the wider buffers below are stored in their place.
    gw_wsm w;
    // Base64 of 32 bytes is 44 characters and of 64 bytes 88, so with the NUL 45 and 89 bytes are
    // needed, within the 60 and 100 given here.
    char ssid[60];
    char passwd[100];
    // Tells the reader how ssid and passwd are stored: 1 means Base64, anything else plain text. A
    // record without this key loads as 0 and so counts as plain.
    uint8_t wfb64;
};

// One table serves both writing and reading. Its rows point into *s, which must outlive the
// returned vector.
std::vector<ws_db_field> wsm_fields(wsm_stored *s) {
    gw_wsm *w = &s->w;
    return {U8_FIELD(w, nc_tp),
            {"ssid", WS_DB_TEXT, s->ssid, sizeof s->ssid},
            {"passwd", WS_DB_TEXT, s->passwd, sizeof s->passwd},
            U8_FIELD(w, md),
            U8_FIELD(w, random),
            {"wfb64", WS_DB_UINT8, &s->wfb64, 1},
            U8_FIELD(w, stat),
            TEXT_FIELD(w, token),
            TEXT_FIELD(w, region),
            TEXT_FIELD(w, reg_key)};
}

// Decodes a stored Base64 text into a field of at most max characters.
int decode_text(const char *b64, char *out, size_t max) {
    std::vector<uint8_t> tmp(3 * strlen(b64) / 4 + 3);
    int n = uni_base64_decode(b64, tmp.data());
    // The caller's buffer must hold max + 1 bytes, since the NUL goes to out[n]: 32 for the
    // char[33] ssid and 64 for the char[65] passwd. Longer data is refused and out is left
    // untouched.
    if (n < 0 || static_cast<size_t>(n) > max) return -1;
    memcpy(out, tmp.data(), static_cast<size_t>(n));
    out[n] = '\0';
    return 0;
}
}  // namespace

extern "C" op_ret wd_gw_wsm_write(const gw_wsm *wsm) {
    if (wsm == nullptr) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    // make_unique zeroes the whole struct, so the text buffers start out as empty strings.
    auto s = std::make_unique<wsm_stored>();
    s->w = *wsm;
    uni_base64_encode(reinterpret_cast<const uint8_t *>(wsm->ssid), s->ssid,
                      static_cast<uint32_t>(strnlen(wsm->ssid, 32)));
    uni_base64_encode(reinterpret_cast<const uint8_t *>(wsm->passwd), s->passwd,
                      static_cast<uint32_t>(strnlen(wsm->passwd, 64)));
    s->wfb64 = 1;
    std::vector<ws_db_field> f = wsm_fields(s.get());
    op_ret ret = __ko_db_serialize_save("gw_wsm", f.data(), static_cast<uint32_t>(f.size()));
    if (ret != 0)
        PR_ERR("gw_wsm write fails %d", ret);
    else
        PR_DEBUG("gw_wsm write success");
    return ret;
}

extern "C" op_ret wd_gw_wsm_read(gw_wsm *wsm) {
    if (wsm == nullptr) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    // The record is read into a separate wsm_stored, so when the restore fails the caller's struct
    // stays all zero. A failure in decode_text comes after the copy, so then the other fields are
    // already filled and the result must not be used.
    memset(wsm, 0, sizeof *wsm);
    auto s = std::make_unique<wsm_stored>();
    std::vector<ws_db_field> f = wsm_fields(s.get());
    op_ret ret = __ko_db_deserialize_restore("gw_wsm", f.data(), static_cast<uint32_t>(f.size()));
    if (ret == 0) {
        *wsm = s->w;
        if (s->wfb64 == 1) {
            if (decode_text(s->ssid, wsm->ssid, 32) != 0 || decode_text(s->passwd, wsm->passwd, 64) != 0) ret = -1;
        } else {
            // Plain texts are cut to 32 and 64 characters, because the staging buffers are larger
            // than the fields they go to.
            snprintf(wsm->ssid, sizeof wsm->ssid, "%.32s", s->ssid);
            snprintf(wsm->passwd, sizeof wsm->passwd, "%.64s", s->passwd);
        }
    }
    if (ret != 0)
        PR_ERR("gw_wsm read fails %d", ret);
    else
        PR_DEBUG("gw_wsm read success");
    return ret;
}

namespace {
// Builds the gw_di table over *d, with the attribute keys held in names, so both must outlive the
// returned vector. The sync row covers a single byte of the 4-byte member; on reading, the other
// three keep the zero that wd_gw_desc_if_read put there.
std::vector<ws_db_field> gw_if_fields(gw_if *d, std::vector<std::string> &names) {
    std::vector<ws_db_field> f = {U8_FIELD(d, abi),     TEXT_FIELD(d, id),   TEXT_FIELD(d, swv),  TEXT_FIELD(d, bv),
                                  TEXT_FIELD(d, pv),    TEXT_FIELD(d, lpv),  TEXT_FIELD(d, pk),   TEXT_FIELD(d, cadv),
                                  TEXT_FIELD(d, cdv),   TEXT_FIELD(d, dev_swv), TEXT_FIELD(d, s_id), U8_FIELD(d, dtp),
                                  {"sync", WS_DB_UINT8, &d->sync, 1},  // the first byte of the word
                                  U8_FIELD(d, attr_num)};
    attr_fields(f, d->attr, names);
    return f;
}
}  // namespace

extern "C" op_ret wd_gw_desc_if_write(const gw_if *di) {
    if (di == nullptr) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    // A copy gives the table writable pointers without casting away the caller's const.
    gw_if copy = *di;
    std::vector<std::string> names;
    std::vector<ws_db_field> f = gw_if_fields(&copy, names);
    op_ret ret = __ko_db_serialize_save("gw_di", f.data(), static_cast<uint32_t>(f.size()));
    return report(ret, "gw_di", "write");
}

extern "C" op_ret wd_gw_desc_if_read(gw_if *di) {
    if (di == nullptr) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    memset(di, 0, sizeof *di);
    std::vector<std::string> names;
    std::vector<ws_db_field> f = gw_if_fields(di, names);
    op_ret ret = __ko_db_deserialize_restore("gw_di", f.data(), static_cast<uint32_t>(f.size()));
    // Version texts are checked after loading: an empty one passes, any other must satisfy
    // uni_is_ipv4_str or the read returns -1. By then di is already filled, so callers must go by
    // the return value and not by the content.
    if (ret == 0 && di->swv[0] != '\0' && !uni_is_ipv4_str(di->swv)) {
        PR_ERR("di->sw_ver:%s", di->swv);
        ret = -1;
    }
    if (ret == 0 && di->dev_swv[0] != '\0' && !uni_is_ipv4_str(di->dev_swv)) {
        PR_ERR("di->dev_sw_ver:%s", di->dev_swv);
        ret = -1;
    }
    return report(ret, "gw_di", "read");
}

namespace {
// Builds the gw_ai table, with an optional extra row for the key dls_time. The dls buffer must
// have 257 bytes when with_dls is true and may be null otherwise.
std::vector<ws_db_field> gw_ai_fields(gw_ai *a, bool with_dls, uint8_t *dls) {
    std::vector<ws_db_field> f = {TEXT_FIELD(a, key),     TEXT_FIELD(a, lckey),   TEXT_FIELD(a, h_url),
                                  TEXT_FIELD(a, hs_url),  TEXT_FIELD(a, hs_psk),  TEXT_FIELD(a, mqm_url),
                                  TEXT_FIELD(a, mqs_url), TEXT_FIELD(a, mq_url),  TEXT_FIELD(a, time_z),
                                  TEXT_FIELD(a, s_time_z)};
    if (with_dls) f.push_back({"dls_time", WS_DB_BINARY, dls, 257});
    f.push_back(TEXT_FIELD(a, wx_app_id));
    f.push_back(TEXT_FIELD(a, wx_uuid));
    return f;
}
}  // namespace

extern "C" op_ret wd_gw_actv_if_write(const gw_ai *ai) {
    if (ai == nullptr) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    // The copy of over a kilobyte is held on the heap rather than the stack.
    auto copy = std::make_unique<gw_ai>(*ai);
    std::vector<ws_db_field> f = gw_ai_fields(copy.get(), false, nullptr);
    return report(__ko_db_serialize_save("gw_ai", f.data(), static_cast<uint32_t>(f.size())), "gw_ai", "write");
}

extern "C" op_ret wd_gw_actv_if_read(gw_ai *ai) {
    if (ai == nullptr) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    memset(ai, 0, sizeof *ai);
    std::vector<uint8_t> dls(257);  // accepted and discarded
    // Only the reader includes dls_time. Its content is dropped but still has to be valid: a value
    // that is not Base64 text or null, or that decodes to more than 257 bytes, makes the whole
    // read fail. A record without it loads normally.
    std::vector<ws_db_field> f = gw_ai_fields(ai, true, dls.data());
    return report(__ko_db_deserialize_restore("gw_ai", f.data(), static_cast<uint32_t>(f.size())), "gw_ai", "read");
}

namespace {
// Builds the table of one device record. Unlike in gw_if, sync here is a flag over all 4 bytes and
// is stored as true or false. Both d and names must outlive the result.
std::vector<ws_db_field> ddi_fields(ddi *d, std::vector<std::string> &names) {
    std::vector<ws_db_field> f = {TEXT_FIELD(d, id), TEXT_FIELD(d, sw_ver), TEXT_FIELD(d, s_id), TEXT_FIELD(d, pk),
                                  U8_FIELD(d, tp),
                                  {"bind", WS_DB_BOOL, &d->bind, 4},
                                  {"sync", WS_DB_BOOL, &d->sync, 4},
                                  {"uddd", WS_DB_INT32, &d->uddd, 4},
                                  U8_FIELD(d, attr_num)};
    attr_fields(f, d->attr, names);
    return f;
}

// "ddi-" and the id; ids that do not fit the 32-character key are refused.
bool ddi_key(const char *id, char key[kDdiKeyMax + 1]) {
    // snprintf returns the length the full key would have had, which reveals a cut: a 28-character
    // id gives 32 and passes, a 29-character id gives 33 and is refused instead of being stored
    // under a shortened key.
    int n = snprintf(key, kDdiKeyMax + 1, "%s%s", kDdiPrefix, id);
    return n > 0 && static_cast<uint32_t>(n) <= kDdiKeyMax;
}
}  // namespace

extern "C" op_ret wd_dev_if_write(const ddi *d) {
    if (d == nullptr) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    char key[kDdiKeyMax + 1];
    // An id that fills its field without a terminator is refused.
    if (strnlen(d->id, sizeof d->id) == sizeof d->id || !ddi_key(d->id, key)) return OPRT_INVALID_PARM;
    // The id is also a field of the stored JSON, so wd_dev_if_read recovers it from the record and
    // does not need the key.
    ddi copy = *d;
    std::vector<std::string> names;
    std::vector<ws_db_field> f = ddi_fields(&copy, names);
    return report(__ko_db_serialize_save(key, f.data(), static_cast<uint32_t>(f.size())), "ddi", "write");
}

// Lets a caller walk through the device records by passing the same index again after each
// success. Any change to *index is made inside kvs_fuzzy_read, before the record is parsed, so a
// record that fails to parse does not undo it. When the store finds nothing, its code is returned
// as it is and d stays zeroed.
extern "C" op_ret wd_dev_if_read(uint32_t *index, ddi *d) {
    if (index == nullptr || d == nullptr) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    memset(d, 0, sizeof *d);
    uint8_t *value = nullptr;
    uint32_t len = 0;
    // "ddi-" rather than "ddi": keys such as "DDIx" are not device records.
    op_ret ret = kvs_fuzzy_read(kDdiPrefix, index, &value, &len);
    if (ret != 0) {
        PR_ERR("ddi fuzzy read fails %d", ret);
        return ret;
    }
    std::vector<std::string> names;
    std::vector<ws_db_field> f = ddi_fields(d, names);
    ret = deserialize_value(value, len, f.data(), static_cast<uint32_t>(f.size()));
    return report(ret, "ddi", "read");
}

extern "C" op_ret wd_dev_if_delete(const char *id) {
    if (id == nullptr) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    char key[kDdiKeyMax + 1];
    // Uses the same key building as wd_dev_if_write, so the id must be exactly the one the record
    // was written with.
    if (!ddi_key(id, key)) return OPRT_INVALID_PARM;
    op_ret ret = kvs_delete(key);
    if (ret != 0) {
        PR_ERR("kvs_delete fails %s %d", key, ret);
        return OPRT_WR_FLASH_ERROR;
    }
    PR_DEBUG("ddi delete success");
    return 0;
}

// Removes the device records by their shared prefix, without reading them or needing their ids.
// Schemas are stored under their own ids and have to be deleted separately.
extern "C" op_ret wd_dev_if_delete_all(void) {
    op_ret ret = kvs_fuzzy_delete(kDdiPrefix);
    if (ret != 0)
        PR_ERR("ddi fuzzy delete fails %d", ret);
    else
        PR_DEBUG("ddi fuzzy delete success");
    return ret;
}

extern "C" op_ret wd_dev_schema_write(const char *schema_id, const char *schema) {
    if (schema_id == nullptr || schema == nullptr) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    // The schema id is the whole key, with no prefix, so it shares one key space with fixed names
    // such as gw_bi and must not equal one of them. The length includes the NUL, unlike for the
    // JSON records.
    op_ret ret = kvs_write(schema_id, reinterpret_cast<const uint8_t *>(schema), static_cast<uint32_t>(strlen(schema) + 1));
    if (ret != 0) {
        PR_ERR("schema write fails %s %d", schema_id, ret);
        return OPRT_WR_FLASH_ERROR;
    }
    PR_DEBUG("schema write success");
    return 0;
}

extern "C" op_ret wd_dev_schema_read(const char *schema_id, char **schema) {
    if (schema_id == nullptr || schema == nullptr) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    // The store's buffer is handed on without a copy, so the caller owns it after success. On
    // failure *schema is not written.
    uint8_t *value = nullptr;
    uint32_t len = 0;
    op_ret ret = kvs_read(schema_id, &value, &len);
    if (ret != 0) {
        PR_ERR("schema read fails %s %d", schema_id, ret);
        return OPRT_WR_FLASH_ERROR;
    }
    *schema = reinterpret_cast<char *>(value);  // NUL-terminated by the read
    PR_DEBUG("schema %s read success", schema_id);
    return 0;
}

extern "C" op_ret wd_dev_schema_delete(const char *schema_id) {
    if (schema_id == nullptr) {
        PR_ERR("input is null");
        return OPRT_INVALID_PARM;
    }
    op_ret ret = kvs_delete(schema_id);
    if (ret != 0) {
        PR_ERR("kvs_delete fails %s %d", schema_id, ret);
        return OPRT_WR_FLASH_ERROR;
    }
    PR_DEBUG("schema %s delete success", schema_id);
    return 0;
}

// The three wd_common calls pass straight through to the store: the key is used as given,
// arguments are not checked here and the store's codes come back unmapped. A value obtained from
// wd_common_read is released with wd_common_free_data, not with Free.
extern "C" op_ret wd_common_write(const char *key, const uint8_t *value, uint32_t len) {
    return kvs_write(key, value, len);
}
extern "C" op_ret wd_common_read(const char *key, uint8_t **value, uint32_t *len) {
    return kvs_read(key, value, len);
}
extern "C" op_ret wd_common_free_data(uint8_t *value) { return kvs_free_data(value); }
