/*
 * The cloud's HTTPS API: named calls, each a POST of the parameters
 * encrypted with the device's key, with the query signed; answers checked,
 * decoded and mapped to result codes. Per-API builders and the wrappers
 * that take the id and key from gw_cntl; the bootstrap URL step; the two
 * file downloads (resumable with a keyed digest, and a picture).
 *
 * Before activation calls carry the uuid and use the auth key; after it
 * they carry the device id and use the secret key. A "t" in any answer
 * sets the device clock, also in failed answers.
 */
#ifndef KOVA_CLOUD_API_H
#define KOVA_CLOUD_API_H

#include <stddef.h>
#include <stdint.h>

#include "kova/op_ret.h"
#include "ws_db.h"

#ifdef __cplusplus
extern "C" {
#endif

struct cJSON;

/* ---- Result codes ---- */
#define OPRT_URL_HANDLE_FAILED (-716)
#define OPRT_CJSON_PARSE (-802)
#define OPRT_CJSON_MISSING (-803)
#define OPRT_HTTP_RECV_ERR (-918)
#define OPRT_GW_NOT_EXISTS (-927)
#define OPRT_HTTP_CONTENT_SHORT (-932)
#define OPRT_CLOUD_OTHER (-933)
#define OPRT_DEV_ID_ILLEGAL (-946)
#define OPRT_DEV_RESET_FACTORY (-947)
#define OPRT_API_VERSION_WRONG (-948)
#define OPRT_DEV_ALREADY_BIND (-949)
#define OPRT_STORAGE_ORDER (-2002)
#define OPRT_REMOTE_API_FAILED (-2006)
#define OPRT_DEVICE_REMOVED (-2007)
#define OPRT_SIGNATURE_ERROR (-2008)
#define OPRT_DEVICE_IS_NOT_WRONG (-2009)
#define OPRT_WORK_NO_EXISTS (-2010)

/* The largest answer the device reads; a longer one is refused. */
#define CLOUD_ANSWER_MAX (1024u * 1024u)
/* The longest versions text of a versions report. */
#define CLOUD_VERSIONS_MAX 512u

/* ---- Codec (no I/O): query signature, body, answer ---- */

/* One query parameter. */
typedef struct {
    const char *key;
    const char *value;
} cloud_param;

/* Sorts the parameters by key (byte order) in place and writes the
 * signature: MD5 over "k=v||" of each, then the whole key text, as 32
 * lower-case hex characters and a NUL into sign (33 bytes). */
void cloud_query_sign(cloud_param *params, size_t n, const char *key, char sign[33]);
/* The form body "data=<UPPER hex of AES-128-ECB/PKCS#7 of json>" with the
 * key's first 16 bytes (zero-padded), as a Malloc text. */
op_ret cloud_body_encode(const char *json, const char *key, char **body);
/* Puts ,"t":<t> before the closing brace of json (in a buffer of size
 * bytes), or writes {"t":<t>} when json is empty. -1 ("left size too
 * small") without 20 bytes of room; -2 when the text has no closing brace. */
op_ret cloud_params_add_time(char *json, size_t size, uint32_t t);
/* Opens an answer text: parses it and, when it is encrypted and a key is
 * given, checks its signature and decodes "result" (Base64 of whole AES
 * blocks with valid PKCS#7 padding) into the object that replaces it.
 * -802 not JSON; -803 "t", "sign" or "result" missing or of the wrong
 * type; -1 signature mismatch or undecodable result. *answer is the
 * caller's (cJSON_Delete). */
op_ret cloud_answer_open(const char *text, const char *key, struct cJSON **answer);
/* The outcome of an opened answer: 0 with "success" true ("result"
 * detached into *result when result is given; null when absent); else the
 * code of "errorCode" (table, ignoring case); -803 without one. err_code
 * (may be null, err_size bytes) receives the errorCode text. */
op_ret cloud_answer_outcome(struct cJSON *answer, struct cJSON **result, char *err_code, size_t err_size);
/* The code of one errorCode text; storage: the storage-order table. */
op_ret cloud_error_code(const char *code, int has_msg, int storage);
/* Escapes a text for a JSON string value (no quotes added) into out;
 * returns the length, or -1 when it does not fit out_size with its NUL. */
int cloud_json_escape(const char *in, char *out, size_t out_size);
/* Replaces the values of secret members ("token", "secKey", "localKey",
 * "password", keys...) of a JSON text by "***" for logging. Malloc text. */
char *cloud_mask_secrets(const char *text);

/* ---- Common calls ---- */

op_ret __iot_common_post(const char *url, const char *api, const char *ver, const char *uuid, const char *key,
                         const char *dev_id, char *json, uint32_t size, const char *other, struct cJSON **result);
/* As __iot_common_post, with the errorCode text of a failed answer, or
 * "HTTP <status>" when an answer of a status other than 2xx carried none
 * (empty when no answer came). */
op_ret iot_common_post_ex(const char *url, const char *api, const char *ver, const char *uuid, const char *key,
                          const char *dev_id, char *json, uint32_t size, const char *other, struct cJSON **result,
                          char *err_code, size_t err_size);
const char *http_url(void);
const char *http_active_url(void);
op_ret httpc_common_post(const char *api, const char *ver, const char *uuid, const char *dev_id, const char *data,
                         const char *other, void **result);
op_ret httpc_gw_common_post(const char *api, const char *ver, const char *uuid, const char *dev_id, char *data,
                            uint32_t size, const char *other, void **result);

/* ---- Activation and URLs ---- */

/* The bootstrap endpoint of a region code ("AY", "AZ", "EU", "UE", "WE";
 * any other: "AZ"). */
const char *http_bootstrap_url(const char *region);
op_ret http_gw_get_cloud_url(void);

/* As http_gw_get_cloud_url, on any thread: the cloud's URLs (and zone
 * texts) are written into *ai, a copy of the record (its key signs the
 * call), and nothing shared is written; gw_cloud_urls_store stores them. */
op_ret http_gw_cloud_url_get(gw_ai *ai);
/* Stores the URLs and zone texts of an answer in the record, under the
 * lock the URL readers on other threads take. */
void gw_cloud_urls_store(const gw_ai *ai);
/* The lock of the record's URLs: held around every write of them, and by
 * readers off the thread that writes them. */
void gw_cloud_urls_lock(void);
void gw_cloud_urls_unlock(void);
op_ret http_gw_active_v41(struct cJSON **result);
op_ret http_gw_update_version_v41(void);
/* Builds the versions text into out (CLOUD_VERSIONS_MAX + 1 bytes); its
 * length, 0 when nothing is to be sent, -1 when it does not fit. */
int http_gw_versions_text(char *out, size_t out_size);
/* 0 active, 1 not activated, 2 deleted (only DEVICE_HAS_RESET_FACTORY). */
op_ret http_gw_get_delete_status(uint32_t *status);
op_ret http_gw_reset(void);

/* ---- Per-API wrappers ---- */

op_ret http_get_gw_upgrd_if(uint8_t cloud_tp, struct cJSON **result);
op_ret http_get_dev_upgrd_if(const char *sub_id, uint8_t cloud_tp, struct cJSON **result);
op_ret http_gw_upgrd_stat_update(uint8_t cloud_tp, uint8_t status);
op_ret http_dev_upgrd_stat_update(const char *sub_id, uint8_t cloud_tp, uint8_t status);
op_ret http_get_self_fw_ug_info(const char *sub_id, struct cJSON **result);
op_ret httpc_dynamic_cfg_get(struct cJSON **result);
op_ret httpc_dynamic_cfg_ack(const char *ack_id);
op_ret http_put_rst_log(const char *text);
op_ret http_dev_update_skill(const char *sub_id, const char *skill);
op_ret http_gw_get_timer_cnt(uint32_t last_fetch, struct cJSON **result);
op_ret http_gw_get_timer(uint32_t offset, uint32_t limit, struct cJSON **result);
op_ret http_upload_timer_log(const char *text);
op_ret http_put_cloud_config(const char *text);
op_ret http_gw_property_save(const char *text);
op_ret http_get_dev_token_create(struct cJSON **result);
op_ret http_get_self_oss_info(const char *type, struct cJSON **result);
op_ret httpc_iot_certificate_get_v10(const char *domain, struct cJSON **result);
op_ret httpc_iot_cloud_storage_encrypt_key_get(struct cJSON **result);
op_ret http_get_restriction_config(struct cJSON **result);

/* ---- Downloads ---- */

/* Data callback of a file download: (argument, total size, offset handed
 * on so far, data, length, out bytes left unconsumed) → 0 to go on. */
typedef op_ret (*httpc_file_data_cb)(void *arg, uint32_t total, uint32_t offset, const uint8_t *data, uint32_t len,
                                     uint32_t *remain);
op_ret httpc_get_file_v10(const char *url, uint32_t buf_size, httpc_file_data_cb cb, void *arg, uint32_t total,
                          const uint8_t *hmac_key, uint32_t key_len, uint8_t digest[32]);

typedef struct {
    uint8_t *buf;
    uint32_t capacity;
    uint32_t len;
} httpc_pic;
op_ret httpc_get_pic(const char *url, httpc_pic *pic);

#ifdef __cplusplus
}

#include <string>

/* cloud_mask_secrets as a string ("" for null). */
std::string masked_text(const char *text);
#endif

#endif /* KOVA_CLOUD_API_H */
