/* The media encryptor: the cloud's media key for the streaming gateway and
 * AES-128-CBC (PKCS#7) with it, through one instance record of operations.
 * The key comes from the key-value record "cloud_enc_key" or, when that is
 * missing, from the cloud ("kova.device.ipc.storage.secret.get"); a new key
 * is stored at once. The plain routines live in openssl_aes.h (kova_iot),
 * since object storage uses them too. */
#ifndef KOVA_ENCRYPTOR_H
#define KOVA_ENCRYPTOR_H

#include <stdint.h>

#include "kova/op_ret.h"
#include "openssl_aes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ENC_KEY_LEN 16
#define ENC_IV_LEN 16
/* The key-value record of the media key: 16 characters and a NUL. */
#define ENC_KEY_RECORD "cloud_enc_key"

typedef int (*enc_encrypt_op)(const unsigned char *in, uint32_t len, unsigned char *out, uint32_t *out_len,
                              unsigned char iv[ENC_IV_LEN]);
typedef int (*enc_decrypt_op)(const unsigned char *in, uint32_t len, unsigned char *out, uint32_t *out_len,
                              const unsigned char iv[ENC_IV_LEN]);
typedef int (*enc_plain_op)(const unsigned char *in, uint32_t len, unsigned char *out, uint32_t *out_len,
                            const unsigned char key[16], const unsigned char iv[16]);
typedef int (*enc_check_op)(const char *key_md5);

typedef struct {
    uint32_t inited;  /* 1 once the instance holds a key */
    uint32_t has_key; /* 1 when key holds a cloud key */
    char key[24];     /* the 16 key characters and a NUL */
    /* Encrypts with the key and a fresh IV (16 lower-case hex characters,
     * used as raw bytes) written to iv; out needs len + 16 bytes. 0, or -1
     * when no key can be had. */
    enc_encrypt_op Encrypt;
    /* Decrypts with the key and the given IV. 0; -1 when no key can be had
     * or the data is not whole blocks with valid padding; -2 for a missing
     * argument. */
    enc_decrypt_op Decrypt;
    enc_plain_op OpensslAES_CBC128_encrypt;
    /* Compares the key's MD5 (32 lower-case hex characters) with key_md5;
     * 0 when equal, -1 before the instance holds a key, else the result of
     * fetching a new key (a failed fetch keeps the key held before). */
    enc_check_op CheckAndUpdateEncKey;
    void *lock; /* guards the creation and CheckAndUpdateEncKey */
} Encryptor;

/* The one instance; when no key could be had it comes back with inited 0
 * and the next call tries again. Never null. */
Encryptor *GetEncryptorInstance(void);
/* Fetches the media key from the cloud and stores it: 0; -803 when the
 * answer's "encryptKey" is missing, not a text or not 16 characters; else
 * the request's error. */
op_ret UpdateEncryptInfo(void);

#ifdef __cplusplus
}
#endif

#endif
