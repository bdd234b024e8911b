// Test and benchmark access to the RTP packers: their interface and a reset
// of the per-client packer state.
#pragma once

#include "kova_ipc_rtp.h"

extern "C" {
// Every client's sequence counters, AAC SSRC counter and remembered video
// timestamps back to 0, as at process start.
void kova_ipc_rtp_reset_for_test(void);
// Its parts, one per packer file (called by kova_ipc_rtp_reset_for_test).
void kova_ipc_rtp_reset_aac_for_test(void);
void kova_ipc_rtp_reset_pcm_for_test(void);
}
