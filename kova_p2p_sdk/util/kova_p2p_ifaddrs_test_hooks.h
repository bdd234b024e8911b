/* Test-only: replace the host's interface list (null restores it). */
#ifndef KOVA_P2P_IFADDRS_TEST_HOOKS_H
#define KOVA_P2P_IFADDRS_TEST_HOOKS_H

#include "kova_p2p_ifaddrs.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*kova_p2p_ifaddrs_source)(kova_p2p_ifaddr *out, int *count);
void kova_p2p_ifaddrs_set_source(kova_p2p_ifaddrs_source fn);

#ifdef __cplusplus
}
#endif
#endif
