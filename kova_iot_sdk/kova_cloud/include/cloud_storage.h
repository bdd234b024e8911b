/*
 * Object-storage upload: short-lived storage configurations read from the
 * cloud, one signed HTTPS PUT per object to "oss", "s3" (AWS Signature
 * Version 4) or "azure" (BlockBlob with a SAS token), the CA list of the
 * storage hosts (certificates fetched from the cloud), and the encrypted
 * picture format (version-1 header, random IV, AES-128-CBC).
 *
 * The signing and the picture format are pure codecs (no sockets, files or
 * clock inside) and are public so that they can be checked alone.
 */
#ifndef KOVA_CLOUD_STORAGE_H
#define KOVA_CLOUD_STORAGE_H

#include <stddef.h>
#include <stdint.h>

#include <mbedtls/x509_crt.h>

#include "kova/op_ret.h"

#ifdef __cplusplus
extern "C" {
#endif

struct cJSON;

/* A PUT the storage host did not take (status other than 200 or 201). */
#define OPRT_STORAGE_PUT_REFUSED (-943)

#define CLOUD_CFG_TEXT 128u   /* 127 characters and the terminator */
#define CLOUD_CFG_KEY 256u    /* object key: 255 characters */
#define CLOUD_CFG_TOKEN 2048u /* token: 2047 characters */
#define CLOUD_URL_MAX 511u    /* longest upload address */

/* Path indexes of cloud_put_data_to_file. */
#define CLOUD_PATH_MEDIA 0u
#define CLOUD_PATH_LOG 1u
#define CLOUD_PATH_DETECT 2u
#define CLOUD_PATH_PRESET 3u
#define CLOUD_PATH_FACE 4u

/* CA types of the list. */
#define CLOUD_CA_STORAGE 1u
#define CLOUD_CA_NOTIFY 2u
#define CLOUD_CA_FACE 8u
#define CLOUD_CA_LOG 9u
#define CLOUD_CA_SLOTS 10u

/* The encrypted picture format. */
#define CLOUD_PIC_HEAD 64u
#define CLOUD_PIC_MAX 307119u /* largest plain picture */

/* One storage configuration; each user owns one and serialises its use. */
typedef struct {
    char provider[CLOUD_CFG_TEXT]; /* "oss", "s3", "azure" */
    char ak[CLOUD_CFG_TEXT];       /* access key id; azure: the account host part */
    char sk[CLOUD_CFG_TEXT];       /* secret key */
    char expiration[CLOUD_CFG_TEXT];
    char bucket[CLOUD_CFG_TEXT];
    char endpoint[CLOUD_CFG_TEXT];
    char region[CLOUD_CFG_TEXT];
    char media_path[CLOUD_CFG_TEXT];
    char content_type[CLOUD_CFG_TEXT]; /* of the current upload */
    char log_path[CLOUD_CFG_TEXT];
    char detect_path[CLOUD_CFG_TEXT];
    char preset_path[CLOUD_CFG_TEXT];
    char face_path[CLOUD_CFG_TEXT];
    char object_key[CLOUD_CFG_KEY]; /* "<path>/<name>" of the last upload */
    char token[CLOUD_CFG_TOKEN];    /* security token, or the SAS query (azure) */
    char store_mode[CLOUD_CFG_TEXT];
    char face_mode[CLOUD_CFG_TEXT];
    uint32_t msg_type;       /* bit 0 pictures, 1 audio, 2 video */
    uint32_t append_pos;     /* position of the last appended upload */
    uint32_t event_duration; /* seconds */
    uint32_t slice_len;      /* seconds */
} cloud_storage_cfg;

/* ---- Configurations ---- */

/* Cloud-storage configuration: kind "MediaStor" when event_duration is 1,
 * else "Motion". 0, -2, -803 or the mapped cloud error. */
op_ret cloud_get_storage_config(cloud_storage_cfg *cfg, int event_duration);
/* Notification-picture configuration (kind "Motion"). */
op_ret cloud_get_detect_storage_config(cloud_storage_cfg *cfg);
/* The slice length ("storage" "mtu"). */
op_ret cloud_get_storage_restriction_config(cloud_storage_cfg *cfg);
/* Fills a configuration from a given reply (preset path). */
op_ret cloud_set_preset_storage_config(cloud_storage_cfg *cfg, const struct cJSON *json);

/* Codec: reads one configuration reply ("result" object). */
#define CLOUD_CFG_STORAGE 0
#define CLOUD_CFG_DETECT 1
#define CLOUD_CFG_PRESET 2
op_ret cloud_storage_cfg_parse(cloud_storage_cfg *cfg, const struct cJSON *result, int kind, int event_duration);

/* ---- CA list of the storage hosts ---- */

/* What the list holds for a host (no pointer into the list). */
typedef struct {
    char host[256];
    uint32_t length; /* DER bytes */
    uint32_t ca_type;
} cloud_ca_info;

/* A host may carry ":port"; certificates belong to the name alone. */
op_ret cloud_require_new_ca(const char *host, uint32_t ca_type);
op_ret cloud_replace_ca(const char *host);
/* 1 and *info filled when a CA is held for the host, else 0. */
int cloud_find_ca(const char *host, cloud_ca_info *info);
/* Parses the host's CA into chain under the list's lock: -2, -901 none
 * held, else the parser's result. */
op_ret cloud_load_ca(mbedtls_x509_crt *chain, const char *host);
/* Installs cloud_load_ca and cloud_replace_ca into the TLS adapter. */
void cloud_storage_ca_install(void);

/* ---- Upload ---- */

/* One PUT: 0, -2 invalid input (also an address or key too long), -1 no
 * request handle, -5 the PUT failed. */
op_ret cloud_put_data_to_file(cloud_storage_cfg *cfg, const char *scheme, uint32_t path_idx, const char *name,
                              const char *content_type, const uint8_t *data, uint32_t size);

/* Not used by the system: appended upload, chunked file upload, post to an
 * AI analysis server. */
op_ret cloud_append_post_data_to_file(cloud_storage_cfg *cfg, const char *scheme, uint32_t path_idx,
                                      const char *name, const char *content_type, const uint8_t *data,
                                      uint32_t size, uint32_t position, uint32_t seq);
op_ret post_file_to_oss(cloud_storage_cfg *cfg, int https, uint32_t path_idx, const char *file_path,
                        const char *name, const char *content_type, char *seq_list, size_t seq_size);
op_ret post_data_to_ai_server(const char *url, uint64_t time, const char *gw_id, const char *sign_method,
                              const char *sign, const char *session_id, const char *detect_type,
                              const uint8_t *data, uint32_t len, struct cJSON **result);

/* ---- Pictures ---- */

/* Output: malloc'd (released with free), *out_len bytes. key: 16
 * characters, or null for the cloud's picture key. */
op_ret cloud_encrypt_pic_with_random_iv(const uint8_t *pic, uint32_t size, uint8_t **out, uint32_t *out_len,
                                        const char *key);
/* -2 for input shorter than the header and one block, cipher text that is
 * not whole blocks, a bad header, bad padding or a plain length that does
 * not match. */
op_ret cloud_decrypt_pic_with_random_iv(const uint8_t *enc, uint32_t size, uint8_t **out, uint32_t *out_len,
                                        const char *key);
/* Codec: encrypts with the given IV (16 characters). */
op_ret cloud_pic_encrypt(const uint8_t *pic, uint32_t size, const char *key, const char iv[16], uint8_t **out,
                         uint32_t *out_len);

/* ---- Signing codec ---- */

/* Address of an upload into out: -2 when it does not fit CLOUD_URL_MAX. */
op_ret cloud_put_url(const cloud_storage_cfg *cfg, const char *scheme, const char *path, const char *name,
                     char *out, size_t out_size);
/* SigV4 URI encoding (unreserved characters kept; "/" kept when keep_slash).
 * The length, or -1 when it does not fit. */
int cloud_s3_uri_encode(const char *in, int keep_slash, char *out, size_t out_size);
/* Canonical request "verb\nuri\nquery\nheaders\nsigned\npayload" (uri as
 * given); the length, or -1. */
int cloud_s3_canonical_request(const char *verb, const char *uri, const char *query, const char *canonical_headers,
                               const char *signed_headers, const char *payload_hash, char *out, size_t out_size);
/* SHA-256 as 64 lower-case hex characters and NUL. */
void cloud_s3_hash_hex(const char *text, size_t len, char out[65]);
/* "AWS4-HMAC-SHA256\n<amz date>\n<scope>\n<hash>"; the length, or -1. */
int cloud_s3_string_to_sign(const char *amz_date, const char *scope, const char *hash, char *out, size_t out_size);
/* The HMAC-SHA256 chain "AWS4"+secret over date, region, service,
 * "aws4_request". */
void cloud_s3_signing_key(const char *secret, const char *date, const char *region, const char *service,
                          uint8_t key[32]);
/* HMAC-SHA256 of the string to sign as 64 hex characters and NUL. */
void cloud_s3_signature(const uint8_t key[32], const char *string_to_sign, char out[65]);
/* The device's PUT signature over the configuration's object key and
 * content type; 0 or -2. */
op_ret __s3_put_signature(const char *amz_date, const cloud_storage_cfg *cfg, const char *verb, char sig[65]);

/* OSS: Base64 of HMAC-SHA1(sk, string to sign); 0 or -1. */
op_ret cloud_oss_signature(const char *sk, const char *string_to_sign, char *out, size_t out_size);
/* The service version of an azure SAS token: the characters after "sv="
 * up to "&"; its length, or -1 without "sv=" or when longer than 31. */
int cloud_azure_sv(const char *token, char *out, size_t out_size);

/* The extra headers of a PUT, in the order sent. */
typedef struct {
    char name[32];
    char value[CLOUD_CFG_TOKEN + 64];
} cloud_http_header;
#define CLOUD_PUT_HEADERS 6
/* Headers for the configuration's current object at posix time now;
 * their count, or -2. */
int cloud_put_headers(const cloud_storage_cfg *cfg, uint32_t now, cloud_http_header *out, int max);

#ifdef __cplusplus
}
#endif

#endif /* KOVA_CLOUD_STORAGE_H */
