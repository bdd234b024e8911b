/* AES-128-CBC with PKCS#7 padding over libcrypto: the plain routines that
 * object storage, the media encryptor, cloud storage and the video message
 * share. */
#ifndef KOVA_OPENSSL_AES_H
#define KOVA_OPENSSL_AES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Encrypts len bytes with a copy of iv (the caller's iv is unchanged) after
 * padding them to the next whole block (a full block of 16s when len is a
 * multiple of 16). out needs len + 16 bytes; *out_len gets the padded
 * length. Returns 0, or -2 for a missing argument or a refused key. */
int OpensslAES_CBC128_encrypt(const unsigned char *in, uint32_t len, unsigned char *out, uint32_t *out_len,
                              const unsigned char key[16], const unsigned char iv[16]);

/* Decrypts len bytes (whole blocks) with a copy of iv; *out_len gets the
 * length without the padding. Returns 0; -1 when len is 0 or not whole
 * blocks, or the padding is not 1..16 bytes of equal value; -2 for a
 * missing argument or a refused key. out needs len bytes. */
int OpensslAES_CBC128_decrypt(const unsigned char *in, uint32_t len, unsigned char *out, uint32_t *out_len,
                              const unsigned char key[16], const unsigned char iv[16]);

#ifdef __cplusplus
}
#endif

#endif
