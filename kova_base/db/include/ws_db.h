/* The local record database: the gateway's records kept in the key-value
 * store as small JSON objects, one per key, described by typed field tables. */
#ifndef KOVA_WS_DB_H
#define KOVA_WS_DB_H

#include <stdint.h>

#include "kova/op_ret.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OPRT_CR_CJSON_ERR (-801)
#define OPRT_CJSON_PARSE_ERR (-802)
#define OPRT_CJSON_GET_ERR (-803)
#define OPRT_WR_FLASH_ERROR (-934)
#define OPRT_RD_FLASH_ERROR (-935)

/* Field types of a table row. */
#define WS_DB_INT8 0
#define WS_DB_UINT8 1
#define WS_DB_INT16 2
#define WS_DB_UINT16 3
#define WS_DB_INT32 4
#define WS_DB_BOOL 5 /* held in 4 bytes */
#define WS_DB_TEXT 6
#define WS_DB_BINARY 7

typedef struct {
    const char *key;
    uint8_t type;
    void *data;
    uint16_t len; /* text: buffer size with the NUL; binary: bytes */
} ws_db_field;

/* ---- The gateway's records ------------------------------------------------ */

typedef struct {
    char uuid[26];
    char auth_key[33];
    char ap_ssid[33];
    char ap_passwd[65];
    char country_code[8];
    uint32_t prod_test;
} gw_bi;

typedef struct {
    uint8_t nc_tp;
    uint8_t md;
    char ssid[33];
    char passwd[65];
    uint8_t random;
    uint8_t stat;
    char token[9];
    char region[3];
    char reg_key[5];
} gw_wsm;

typedef struct {
    uint8_t tp;
    char ver[21];
} gw_attr_s;

#define GW_ATTR_LMT 4

typedef struct {
    uint8_t abi;
    char id[26];
    char swv[21];
    char bv[21];
    char pv[21];
    char lpv[21];
    char cadv[21];
    char cdv[21];
    char pk[17];
    char dev_swv[21];
    char s_id[17];
    uint8_t dtp;
    uint8_t attr_num;
    gw_attr_s attr[GW_ATTR_LMT];
    uint32_t sync;
} gw_if;

typedef struct {
    char key[17];
    char lckey[17];
    char h_url[129];
    char hs_url[129];
    char hs_psk[129];
    char mqm_url[129];
    char mqs_url[129];
    char mq_url[129];
    char time_z[11];
    char s_time_z[257];
    char wx_app_id[33];
    char wx_uuid[33];
} gw_ai;

typedef struct {
    char id[26];
    char sw_ver[21];
    char s_id[17];
    char pk[17];
    uint8_t tp;
    uint32_t bind;
    uint32_t sync;
    int32_t uddd;
    uint8_t attr_num;
    gw_attr_s attr[GW_ATTR_LMT];
} ddi;

/* ---- Serialising ----------------------------------------------------------- */

/* Texts are written JSON-escaped; *out is a Malloc buffer. */
op_ret __ko_serialize(const ws_db_field *fields, uint32_t cnt, char **out, uint32_t *out_len);
op_ret __ko_deserialize(const char *text, ws_db_field *fields, uint32_t cnt);
op_ret __ko_db_serialize_save(const char *key, const ws_db_field *fields, uint32_t cnt);
op_ret __ko_db_deserialize_restore(const char *key, ws_db_field *fields, uint32_t cnt);

op_ret ws_db_init(const char *path, const uint8_t *key, uint32_t key_len);

op_ret wd_gw_base_if_write(const gw_bi *bi);
op_ret wd_gw_base_if_read(gw_bi *bi);
op_ret wd_gw_wsm_write(const gw_wsm *wsm);
op_ret wd_gw_wsm_read(gw_wsm *wsm);
op_ret wd_gw_desc_if_write(const gw_if *di);
op_ret wd_gw_desc_if_read(gw_if *di);
op_ret wd_gw_actv_if_write(const gw_ai *ai);
op_ret wd_gw_actv_if_read(gw_ai *ai);
op_ret wd_dev_if_write(const ddi *d);
/* The next device record from *index on; the index advances on success. */
op_ret wd_dev_if_read(uint32_t *index, ddi *d);
op_ret wd_dev_if_delete(const char *id);
op_ret wd_dev_if_delete_all(void);
op_ret wd_dev_schema_write(const char *schema_id, const char *schema);
/* *schema is a Malloc buffer (free with wd_common_free_data). */
op_ret wd_dev_schema_read(const char *schema_id, char **schema);
op_ret wd_dev_schema_delete(const char *schema_id);
op_ret wd_common_write(const char *key, const uint8_t *value, uint32_t len);
op_ret wd_common_read(const char *key, uint8_t **value, uint32_t *len);
op_ret wd_common_free_data(uint8_t *value);

#ifdef __cplusplus
}
#endif

#endif
