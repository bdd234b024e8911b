// RTP packers for the P2P media sessions: an Annex-B scanner that splits a
// video frame into NAL units, H.264 (single NAL unit packets and FU-A),
// H.265 (single NAL unit packets and fragmentation units), AAC (one AU per
// packet, AU-header section, with an ADTS parser in front) and G.711 / PCM.
//
// Every packer writes one complete RTP packet into a buffer given by the
// caller and reports its length; the caller drives the fragmentation of a NAL
// unit (mode 1 first, 2 middle, 3 last fragment; offset = payload bytes of the
// unit already sent, its header excluded). Pure code: no sockets, threads,
// files or allocation (apart from the NAL context constructor).
//
// Wire quirks the phone apps rely on, kept on purpose: the marker is set on
// every single-NAL packet and on every last fragment (not only at the end of
// the access unit); video timestamps are the low 32 bits of the frame's pts
// (microseconds live); H.265 goes with payload type 95; AAC packets carry
// timestamp 0 and a per-packet SSRC counter; PCM (type 99) is little-endian.
//
// Per-client state (sequence counters, the timestamp remembered for the NAL
// unit being fragmented) exists for clients 0 .. P2P_MAX_SESSIONS - 1, one per
// session slot; a packer asked for any other client refuses (-1).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kova_ipc_p2p.h"  // P2P_MAX_SESSIONS
#include <kova/byte_order.h>

// A slot's packet buffer (video_rtp / audio_rtp): the private media header
// (36 bytes at most) followed by one RTP packet.
#define KOVA_IPC_RTP_BUF_LEN 1378
#define KOVA_IPC_RTP_MEDIA_HEADER_MAX 36
// Room left for the RTP packet behind the largest private header.
#define KOVA_IPC_RTP_PACKET_MAX (KOVA_IPC_RTP_BUF_LEN - KOVA_IPC_RTP_MEDIA_HEADER_MAX)
#define KOVA_IPC_RTP_HEADER_LEN 12
// Payload bytes of every fragment of a NAL unit but the last.
#define KOVA_IPC_RTP_FRAG_PAYLOAD 1250
// Largest NAL unit (start code excluded) sent as one single-NAL packet.
#define KOVA_IPC_H264_SINGLE_MAX 1251
#define KOVA_IPC_H265_SINGLE_MAX 1252
// Largest audio payloads that fit a packet buffer behind a 36-byte header:
// G.711 / PCM 1342 - 12, AAC 1342 - 12 - 4 (AU-header section).
#define KOVA_IPC_PCM_PAYLOAD_MAX 1330
#define KOVA_IPC_AAC_PAYLOAD_MAX 1326
// Frame size used when the ring buffer reports no maximum.
#define KOVA_IPC_RTP_DEFAULT_FRAME_MAX 307200

// Packer modes.
#define KOVA_IPC_RTP_SINGLE 0
#define KOVA_IPC_RTP_FU_START 1
#define KOVA_IPC_RTP_FU_MIDDLE 2
#define KOVA_IPC_RTP_FU_END 3

// Payload types.
#define KOVA_IPC_RTP_PT_H264 96
#define KOVA_IPC_RTP_PT_H265 95
#define KOVA_IPC_RTP_PT_AAC 97
#define KOVA_IPC_RTP_PT_PCMU 0
#define KOVA_IPC_RTP_PT_PCMA 8
#define KOVA_IPC_RTP_PT_PCM 99
#define KOVA_IPC_RTP_SSRC_VIDEO 10
#define KOVA_IPC_RTP_SSRC_PCM 11

// One NAL unit of a frame (the `nal` field of a session slot), filled by
// kova_ipc_get_annexb_nalu. 32 bytes.
struct P2pNalUnit {
    uint32_t start_code_len;  // 3 or 4
    uint32_t len;             // NAL unit length without the start code
    uint32_t forbidden_bit;   // header byte & 0x80
    uint32_t nri;             // header byte & 0x60
    uint32_t type;            // header byte & 0x1F
    uint8_t *data;            // the NAL header byte (first byte after the start code)
};

// ADTS fixed and variable header fields, filled by kova_ipc_parse_adts_header.
struct AdtsInfo {
    uint32_t syncword;
    uint32_t id;
    uint32_t layer;
    uint32_t protection_absent;
    uint32_t profile;
    uint32_t sf_index;
    uint32_t private_bit;
    uint32_t channel_configuration;
    uint32_t original;
    uint32_t home;
    uint32_t copyright_id_bit;    // not used
    uint32_t copyright_id_start;  // not used
    uint32_t aac_frame_length;    // header included
    uint32_t adts_buffer_fullness;
    uint32_t number_of_raw_data_blocks;
};

extern "C" {

// Annex-B scan: offset of the first start code in data (only start codes that
// begin before len - 4 are seen), or -1. *nal_len = the unit's length up to
// the next start code (or to the end), its own start code included.
int kova_ipc_get_nal_offset(const uint8_t *data, int len, int *nal_len);

// Fills nal from data that begins with a start code (00 00 01 or 00 00 00 01);
// len (start code included) must be 4 .. the ring buffer's maximum frame size.
// 0 or -1. nal->data points into data.
int kova_ipc_get_annexb_nalu(P2pNalUnit *nal, uint8_t *data, int len);

// Packs one packet of the NAL unit into packet (room for packet_cap bytes;
// the caller passes what its buffer holds behind the private header, e.g.
// KOVA_IPC_RTP_PACKET_MAX). mode: KOVA_IPC_RTP_SINGLE for a unit of at most
// KOVA_IPC_H264_SINGLE_MAX bytes; larger units go as FU_START (offset 0),
// FU_MIDDLE (offset 1250, 2500, ...) and FU_END (the rest, at least one byte).
// pts: its low 32 bits become the timestamp of a single packet or of a first
// fragment, and are remembered for the client's later fragments. 0 or -1
// (bad arguments, a mode that does not fit the unit, a packet that would not
// fit packet_cap, a client without packer state, a unit type that RTP keeps
// for its own packets: H.264 0 and 24..31, H.265 48..63).
int kova_ipc_pack_h264_rtp_pack(const P2pNalUnit *nal, uint32_t offset, uint32_t mode, uint8_t *packet,
                                uint32_t *packet_len, uint32_t packet_cap, uint64_t pts, uint32_t client);

// As H.264 for H.265 NAL units (two-byte header, KOVA_IPC_H265_SINGLE_MAX).
// Uses only nal->len and nal->data.
int kova_ipc_pack_h265_rtp_pack(const P2pNalUnit *nal, uint32_t offset, uint32_t mode, uint8_t *packet,
                                uint32_t *packet_len, uint32_t packet_cap, uint64_t pts, uint32_t client);

// Number of packets the caller sends for a NAL unit of nal_len bytes (start
// code excluded): 1 for a single-NAL packet, else the fragment count; 0 for a
// unit too short to be packed.
uint32_t kova_ipc_h264_rtp_packet_count(uint32_t nal_len);
uint32_t kova_ipc_h265_rtp_packet_count(uint32_t nal_len);

// Parses the ADTS header at data (at least 7 readable bytes; 9 when
// protection_absent is 0). 0; -1 "not aac data" (no sync word, or a frame
// length shorter than the header itself); -2 for null arguments.
int kova_ipc_parse_adts_header(const uint8_t *data, AdtsInfo *info);
// Header size of a parsed ADTS frame: 7, or 9 with CRC.
uint32_t kova_ipc_adts_header_len(const AdtsInfo *info);
// Logs the fields at trace level; -2 for null, else 0.
int kova_ipc_show_adts_info(const AdtsInfo *info);
// Writes a 7-byte ADTS header (MPEG-2, no CRC, buffer fullness 0x7FF) for a
// frame of frame_length bytes (header included). 0, -1 bad arguments.
int kova_ipc_comb_adts_header(uint32_t profile, uint32_t sf_index, uint32_t channel_configuration,
                              uint32_t frame_length, uint8_t *out);

// One raw AAC frame (no ADTS header) of payload_len bytes into packet (room
// for KOVA_IPC_RTP_PACKET_MAX bytes): *packet_len = payload_len + 16. 0; -2
// for null arguments; -1 for a payload above KOVA_IPC_AAC_PAYLOAD_MAX or a
// client without packer state (*packet_len 0).
int kova_ipc_pack_aac_rtp(const uint8_t *payload, uint32_t payload_len, uint32_t *packet_len, uint8_t *packet,
                          uint32_t client);

// G.711 / PCM: code 133 mu-law (PT 0), 134 A-law (PT 8), others PT 99.
// *packet_len = len + 12. 0; -2 for null arguments; -1 for a payload that
// does not fit packet_cap (or above KOVA_IPC_PCM_PAYLOAD_MAX) or a client
// without packer state (*packet_len 0).
int kova_ipc_pack_pcm_rtp(const uint8_t *data, uint32_t len, uint32_t codec, uint32_t *packet_len, uint8_t *packet,
                          uint32_t packet_cap, uint64_t pts, uint32_t client);

// The largest frame the sessions carry, and so the size of their frame
// buffers: the ring buffer's maximum frame, KOVA_IPC_RTP_DEFAULT_FRAME_MAX
// while it reports none.
uint32_t kova_ipc_rtp_frame_max(void);

// A NAL record owning a buffer of kova_ipc_rtp_frame_max() bytes:
// nal->data is the buffer,
// nal->len its size. Null when out of memory. Not used by the sessions.
P2pNalUnit *kova_ipc_nal_ctx_create(void);
void kova_ipc_nal_ctx_destroy(P2pNalUnit *nal);

}  // extern "C"

namespace kova_ipc_rtp {

// The 12-byte RTP fixed header: version 2, no padding, extension or CSRC.
inline void put_rtp_header(uint8_t *p, bool marker, uint8_t pt, uint16_t seq, uint32_t ts, uint32_t ssrc) {
    p[0] = 0x80;
    p[1] = static_cast<uint8_t>((marker ? 0x80 : 0) | (pt & 0x7F));
    kova::store_be16(p + 2, seq);
    kova::store_be32(p + 4, ts);
    kova::store_be32(p + 8, ssrc);
}

}  // namespace kova_ipc_rtp
