/* Test-only: what the agent holds, for tests that check its lists. */
#ifndef KOVA_ICE_TEST_HOOKS_H
#define KOVA_ICE_TEST_HOOKS_H

#include "kova_ice.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kova_p2p_ice_view {
    uint32_t local_count, remote_count;
    uint32_t checks[4]; /* check-list entries by status: waiting, in progress, succeeded, failed */
    uint32_t valid_count;
    uint32_t nat_detectors;
    uint32_t has_stun_session;
    char remote_ufrag[64];
} kova_p2p_ice_view;

void kova_p2p_ice_view_get(kova_p2p_ice_session *agent, kova_p2p_ice_view *out);
/* The remote candidate at addr: 0 and its type and priority, or -1. */
int kova_p2p_ice_remote_cand(kova_p2p_ice_session *agent, const kova_p2p_sockaddr *addr, uint32_t *type,
                             uint32_t *priority);

#ifdef __cplusplus
}
#endif
#endif
