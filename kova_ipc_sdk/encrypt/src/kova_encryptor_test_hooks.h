/* Test-only hooks of the media encryptor; only tests include this. */
#ifndef KOVA_ENCRYPTOR_TEST_HOOKS_H
#define KOVA_ENCRYPTOR_TEST_HOOKS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Forgets the instance and its key, as at process start. */
void encryptor_test_reset(void);

#ifdef __cplusplus
}
#endif

#endif
