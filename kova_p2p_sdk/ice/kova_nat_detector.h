/* The NAT type detector: classifies the NAT in front of the station by its
 * mapping and filtering behaviour (in the manner of RFC 5780) with classic
 * Binding requests carrying CHANGE-REQUEST to two servers. Its result only
 * feeds the connection statistics. A state machine on a 200 ms timer on the
 * worker thread. */
#ifndef KOVA_NAT_DETECTOR_H
#define KOVA_NAT_DETECTOR_H

#include <uv.h>

#include "kova_p2p_timer.h"
#include "kova_stun_session.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kova_p2p_nat_detector kova_p2p_nat_detector;

typedef struct kova_p2p_nat_detector_config {
    uv_loop_t *loop;
    char server1[128];
    char server2[128];
    uint32_t port1;
    uint32_t port2;
    char username[64];
    char password[64];
    kova_p2p_sockaddr bind; /* "0.0.0.0" or "::", port 0 */
    /* family 2 or 10; result 1..9 = 3 x (mapping - 1) + filtering, or -1
     * (no valid type pair, resolution not started), -2 (a server did not
     * resolve to the family within 5 s), -3 (a mapping test failed). */
    void (*on_result)(kova_p2p_nat_detector *det, int family, int result);
    /* Timer seam: null uses libuv timers on loop. */
    const kova_p2p_timer_ops *timer_ops;
    void *timer_user;
} kova_p2p_nat_detector_config;

int kova_p2p_nat_detector_create(const kova_p2p_nat_detector_config *cfg, kova_p2p_nat_detector **out);
/* May be called from on_result. */
int kova_p2p_nat_detector_destroy(kova_p2p_nat_detector *det);
int kova_p2p_nat_detector_set_user_data(kova_p2p_nat_detector *det, void *user);
void *kova_p2p_nat_detector_get_user_data(kova_p2p_nat_detector *det);

/* The decisions, apart from I/O. Test status: 0 pending, 1 answered, -1
 * failed. Mapping: 1, 2, 3, or 0 while undecided, -1 when a test failed. */
int kova_p2p_nat_mapping_type(const int status[3], const kova_p2p_sockaddr mapped[3]);
/* Filtering from the change-address-and-port (2) and change-port (3) tests:
 * 1, 2, 3, or 0 while undecided. */
int kova_p2p_nat_filtering_type(int status2, int status3);
int kova_p2p_nat_result(int mapping, int filtering);

#ifdef __cplusplus
}
#endif
#endif
