/* What the service probe (tools/p2p_probe) and the tests drive the
 * transport's parts with beside the public calls: the relay transports, the
 * RTP packetizer with its frame lists and H.264 search, the STUN and TURN
 * sockets, the NAT type detector, the ICE agent, session descriptions, DTLS
 * identities, the transport's log level, its clock and random values. Not
 * for production code. */
#ifndef KOVA_P2P_TEST_HOOKS_H
#define KOVA_P2P_TEST_HOOKS_H

#include "kova_ice.h"
#include "kova_p2p_frame_list.h"
#include "kova_p2p_h264.h"
#include "kova_p2p_log.h"
#include "kova_p2p_misc.h"
#include "kova_p2p_relay_tp.h"
#include "kova_p2p_rtp.h"
#include "kova_nat_detector.h"
#include "kova_p2p_dtls.h"
#include "kova_p2p_dtls_identity.h"
#include "kova_p2p_errno.h"
#include "kova_p2p_random.h"
#include "kova_sdp.h"
#include "kova_stun_socket.h"
#include "kova_turn_socket.h"

#endif
