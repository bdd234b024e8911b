/*
 * The frame classifier of the provisioning sniffer: sorts each captured
 * 802.11 frame (radiotap header already removed) into beacons, driver
 * records, and broadcast or IPv4-multicast data frames, and calls the
 * matching callback. Every read is bounded by the frame's length: short or
 * malformed frames are dropped.
 */
#ifndef KOVA_WF_SNIFFER_INTF_H
#define KOVA_WF_SNIFFER_INTF_H

#include <stdint.h>

#include "kova/op_ret.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Direction of a data frame: towards the access point, or from it. */
#define WF_DIR_TO_AP 0
#define WF_DIR_FROM_AP 1

/* A record of the Wi-Fi driver (frame byte 0 is 0xFF, then 12 bytes). */
typedef struct {
    int8_t rssi;
    uint32_t type;
    uint16_t len;
    uint8_t channel;
} WfMimoRecord;

typedef void (*wf_bc_frame_cb)(const uint8_t *da, const uint8_t *sa, const uint8_t *bssid, uint16_t len,
                               uint8_t dir, uint16_t seq);
typedef void (*wf_mc_frame_cb)(const uint8_t *da, const uint8_t *sa, const uint8_t *bssid, uint16_t len);
typedef void (*wf_mimo_record_cb)(const WfMimoRecord *rec);
typedef void (*wf_beacon_cb)(const char *ssid, uint8_t ssid_len, const uint8_t *bssid, uint8_t channel);

typedef struct {
    wf_bc_frame_cb bc;
    wf_mc_frame_cb mc;
    wf_mimo_record_cb mimo;
    wf_beacon_cb beacon;
} WfSnifferCbs;

/* What a frame was taken for. */
typedef enum {
    WF_FRAME_IGNORED = 0,
    WF_FRAME_BEACON,
    WF_FRAME_MIMO,
    WF_FRAME_BROADCAST,
    WF_FRAME_MULTICAST,
} WF_FRAME_KIND_E;

/* Classifies one frame and calls the matching callback of cbs (a NULL
 * member is skipped). Pure: no state. */
WF_FRAME_KIND_E wf_sniffer_classify(const uint8_t *frame, uint32_t len, const WfSnifferCbs *cbs);

/* Sets work mode 1 (monitor), stores the four callbacks and switches the
 * sniffer on: -2 unless all four are given. */
op_ret wf_sniffer_start(wf_bc_frame_cb bc, wf_mc_frame_cb mc, wf_mimo_record_cb mimo, wf_beacon_cb beacon);
/* Switches the sniffer off (waits for its thread) and clears the callbacks. */
op_ret wf_sniffer_stop(void);
/* 1 on the sniffer thread while it hands a frame to the callbacks. */
int wf_sniffer_in_callback(void);

#ifdef __cplusplus
}
#endif

#endif /* KOVA_WF_SNIFFER_INTF_H */
