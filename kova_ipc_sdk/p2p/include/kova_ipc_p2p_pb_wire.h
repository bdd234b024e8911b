/* The records of playback, download and talk-back on a P2P session, as the
 * phone sees them (little-endian). Pure codecs, no I/O.
 *
 *   talk-back header (32 bytes, phone -> station, channel 2, in front of
 *   every audio packet): mark u32 0x12345678, request id u32 (of the
 *   talk-back start), codec code u32 (128..137), sample-rate code u32
 *   (0..8), data-bits code u32 (0 = 8, 1 = 16), channel code u32 (0 mono,
 *   1 stereo), time u32 (ms, the phone's clock), data length u32.
 *
 *   download frame header (32 bytes, station -> phone, channel 3, in front
 *   of every downloaded frame): the frame's 24-byte record head, the
 *   download request id u32, a reserved u32 (0).
 *
 *   day answer (24 + 12 n bytes): client, year, month, day u32, then the
 *   day list as the application built it (count u32, n entries of 12
 *   bytes), then 4 zero bytes. */
#ifndef KOVA_IPC_P2P_PB_WIRE_H
#define KOVA_IPC_P2P_PB_WIRE_H

#include <stddef.h>
#include <stdint.h>

#include "kova_media_frame_header.h"

#ifdef __cplusplus
extern "C" {
#endif

#define P2P_TALK_HEADER_LEN 32
/* Header and data of one talk-back packet fit this buffer. */
#define P2P_TALK_BUFFER_LEN 16384
#define P2P_TALK_DATA_MAX (P2P_TALK_BUFFER_LEN - P2P_TALK_HEADER_LEN)
#define P2P_DL_FRAME_HEADER_LEN 32
/* Download frames go to channel 3 in pieces of at most this size. */
#define P2P_DL_PIECE_LEN 1250
#define P2P_DAY_ENTRY_LEN 12

typedef struct {
    uint32_t mark;
    uint32_t req_id;
    uint32_t codec;      /* 128..137 */
    uint32_t rate_code;  /* 0..8 */
    uint32_t bits_code;  /* 0 = 8 bits, 1 = 16 bits */
    uint32_t chan_code;  /* 0 mono, 1 stereo */
    uint32_t time_ms;
    uint32_t length;
} P2pTalkHeader;

/* 0, or -1 for null arguments or fewer than 32 bytes. */
int p2p_talk_header_decode(const uint8_t *in, size_t len, P2pTalkHeader *out);
int p2p_talk_header_encode(const P2pTalkHeader *h, uint8_t out[P2P_TALK_HEADER_LEN]);

/* The reserved word is written as 0. 0 or -1 (null arguments). */
int p2p_dl_frame_header_encode(const MediaFrameHeader *h, uint32_t req_id, uint8_t out[P2P_DL_FRAME_HEADER_LEN]);
/* 0, or -1 for null arguments or fewer than 32 bytes. */
int p2p_dl_frame_header_decode(const uint8_t *in, size_t len, MediaFrameHeader *h, uint32_t *req_id);

/* The talk-back codes as the received-audio callback gets them: codec
 * code - 28 (an unknown code gives 101), the rate in Hz (0 for an unknown
 * code), 8 or 16 bits (16 for an unknown code), channels 0 or 1 (0 for an
 * unknown code). */
uint32_t p2p_talk_codec(uint32_t code);
uint32_t p2p_talk_rate(uint32_t code);
uint32_t p2p_talk_bits(uint32_t code);
uint32_t p2p_talk_channels(uint32_t code);

/* The day list's entry count (its first word), or -1 for a null list. */
int64_t p2p_day_list_count(const uint8_t *list);
/* The day answer's length for n entries: 24 + 12 n. */
size_t p2p_day_answer_len(uint32_t n);
/* Writes the day answer for a list of count n (its first word) into out,
 * which holds p2p_day_answer_len(n) bytes: that length, or 0 for null
 * arguments or a short buffer. */
size_t p2p_day_answer_encode(uint32_t client, uint32_t year, uint32_t month, uint32_t day, const uint8_t *list,
                             uint8_t *out, size_t out_len);

#ifdef __cplusplus
}
#endif

#endif
