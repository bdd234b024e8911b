/* What the service probe (tools/p2p_probe) and the tests drive the relay
 * transports with beside the public calls: the transport itself, the
 * transport's log level and its clock. Not for production code. */
#ifndef KOVA_P2P_RELAY_TEST_HOOKS_H
#define KOVA_P2P_RELAY_TEST_HOOKS_H

#include "kova_p2p_log.h"
#include "kova_p2p_misc.h"
#include "kova_p2p_relay_tp.h"

#endif
