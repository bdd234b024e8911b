/* Test-only view of the credential sender; only tests include this. */
#ifndef KOVA_THING_CONFIG_TEST_HOOKS_H
#define KOVA_THING_CONFIG_TEST_HOOKS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint8_t running;
    uint8_t phase; /* 0 preamble, 1 SSID, 2 password, 3 token */
    uint32_t cnt;  /* groups sent in the phase */
    uint32_t tick;
    uint32_t pauses;
    uint32_t sent;
    uint32_t timeout;
    uint8_t round;
    uint8_t n_ssid, n_passwd, n_token;
} tc_view;

/* 0 and a snapshot while a transmission runs; -1 otherwise (phase and cnt
 * still filled). */
int thing_config_test_view(tc_view *v);

#ifdef __cplusplus
}
#endif

#endif
