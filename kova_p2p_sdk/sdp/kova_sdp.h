/* The session description of a transport session: one object for browser
 * sessions (audio, video with retransmission, DTLS fingerprint and setup)
 * and application sessions (the "kova" section with the data channels' AES
 * key). Building calls, the writer, a parser of the peer's text and the
 * negotiation of the local description against the remote one. A pure
 * unit: text <-> record, no I/O. Every list has a fixed capacity; entries
 * beyond it are dropped with a log line. Results: 0 or -1. */
#ifndef KOVA_SDP_H
#define KOVA_SDP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KOVA_P2P_SDP_MAX_CANDIDATES 64
#define KOVA_P2P_SDP_MAX_MEDIA 8
/* One entry per RTP payload type (0..127): each offered type is listed
 * once, so every codec of any offer is considered. */
#define KOVA_P2P_SDP_MAX_CODECS 128
/* An m= line as a refusal repeats it: the media, port 0, the protocol and
 * up to 128 formats of three digits. */
#define KOVA_P2P_SDP_MAX_MLINE 640
#define KOVA_P2P_SDP_MAX_APPS 4

/* Bit 1: this side sends; bit 2: it receives. NONE is written "inactive". */
enum { KOVA_P2P_SDP_DIR_NONE = 0, KOVA_P2P_SDP_DIR_SENDONLY = 1, KOVA_P2P_SDP_DIR_RECVONLY = 2,
       KOVA_P2P_SDP_DIR_SENDRECV = 3 };
/* 0 (no role yet) is written, and read, as "actpass". */
enum { KOVA_P2P_SDP_ROLE_ACTIVE = 1, KOVA_P2P_SDP_ROLE_PASSIVE = 2 };

typedef struct kova_p2p_sdp_candidate {
    char text[256];
    uint32_t time; /* ms clock when listed */
} kova_p2p_sdp_candidate;

typedef struct kova_p2p_sdp_media {
    char type[8]; /* "audio", "video", "kova", "other" (answered refused), or empty */
    char mid[65];
    char line[KOVA_P2P_SDP_MAX_MLINE]; /* an offer's "<media> 0 <protocol> <formats>", which a refusal repeats */
    uint8_t bundled; /* a peer's text: the section is in its BUNDLE group */
    uint8_t refused; /* a peer's text: offered with port 0; an answer: answered with port 0 */
    /* The section's own transport attributes (a text without BUNDLE has
     * one transport per section); empty when it has none. */
    char ice_ufrag[128];
    char ice_pwd[128];
    char fingerprint[256];
} kova_p2p_sdp_media;

typedef struct kova_p2p_sdp_audio_codec {
    char name[32];
    int pt;
    uint32_t ssrc;
    uint32_t clock;
    uint32_t channels;
} kova_p2p_sdp_audio_codec;

typedef struct kova_p2p_sdp_video_codec {
    char name[32]; /* "rtx" for a retransmission codec */
    int pt;
    int apt; /* -1 for a media codec */
    uint32_t ssrc;
    uint32_t clock;
    char fmtp[65]; /* profile-level-id */
    char params[161]; /* a peer's "a=fmtp" parameters as it wrote them */
} kova_p2p_sdp_video_codec;

typedef struct kova_p2p_sdp_negotiated_video {
    char name[32];
    int pt;
    int rtx_pt;
    uint32_t ssrc;
    uint32_t clock;
    char fmtp[65];
    char params[161]; /* the offer's parameters of the chosen type, repeated by the answer */
} kova_p2p_sdp_negotiated_video;

typedef struct kova_p2p_sdp_app {
    char name[32];
    uint32_t port;
    uint32_t channels;
} kova_p2p_sdp_app;

typedef struct kova_p2p_sdp_t {
    uint32_t valid;
    char stream_id[65];
    char cname[65];
    char aes_key[48];
    char fingerprint[256];
    char ice_ufrag[128];
    char ice_pwd[128];
    uint32_t candidate_count;
    kova_p2p_sdp_candidate candidates[KOVA_P2P_SDP_MAX_CANDIDATES];
    uint32_t media_count;
    kova_p2p_sdp_media media[KOVA_P2P_SDP_MAX_MEDIA];
    /* The text has (a peer's) or writes (ours) an "a=group:BUNDLE": all
     * served sections on one transport. Without it each section has its
     * own, and an answer serves one section on the session's transport. */
    uint32_t bundle;
    uint32_t dtls_role;
    char audio_track_id[65];
    uint32_t audio_direction;
    uint32_t audio_codec_count;
    kova_p2p_sdp_audio_codec audio_codecs[KOVA_P2P_SDP_MAX_CODECS];
    kova_p2p_sdp_audio_codec audio; /* negotiated */
    int audio_rtx_pt;
    uint32_t audio_rtx_ssrc;
    char video_track_id[65];
    uint32_t rtx_flag; /* 1; 2 when retransmission packets are negotiated */
    uint32_t video_direction;
    uint32_t video_codec_count;
    kova_p2p_sdp_video_codec video_codecs[KOVA_P2P_SDP_MAX_CODECS];
    kova_p2p_sdp_negotiated_video video; /* negotiated */
    int rtx_pt;
    uint32_t rtx_ssrc;
    uint32_t rtx_clock;
    uint32_t app_count;
    kova_p2p_sdp_app apps[KOVA_P2P_SDP_MAX_APPS];
    kova_p2p_sdp_app app; /* negotiated */
    uint32_t dropped; /* list entries refused for want of room */
    /* The origin line: its session id (ours: seconds; 0 writes the time of
     * writing) and its version, which each new answer of a session raises
     * (a parsed description: the peer's, when its origin line has both). */
    uint64_t origin;
    uint64_t version;
} kova_p2p_sdp_t;

int kova_p2p_sdp_init(kova_p2p_sdp_t *sdp, const char *session_id, const char *local_id, const char *fingerprint,
                      const char *ice_ufrag, const char *ice_pwd, uint32_t role);
void kova_p2p_sdp_release(kova_p2p_sdp_t *sdp);
/* length x 2 must be at most 47. */
int kova_p2p_sdp_set_aes_key(kova_p2p_sdp_t *sdp, const uint8_t *key, uint32_t length);
int kova_p2p_sdp_get_aes_key(const kova_p2p_sdp_t *sdp, uint8_t *key, uint32_t length);
/* 1 when the key text is exactly 32 hexadecimal digits. */
int kova_p2p_sdp_aes_key_is_valid(const kova_p2p_sdp_t *sdp);
int kova_p2p_sdp_set_fingerprint(kova_p2p_sdp_t *sdp, const char *text);
int kova_p2p_sdp_add_media(kova_p2p_sdp_t *sdp, const char *mid, const char *type);
int kova_p2p_sdp_set_media_type(kova_p2p_sdp_t *sdp, const char *mid, const char *type);
/* Only payload type 0; a null name adds "PCMU", 8000 Hz, 1 channel. */
int kova_p2p_sdp_add_audio_codec(kova_p2p_sdp_t *sdp, const char *name, int pt, uint32_t ssrc, uint32_t clock,
                                 uint32_t channels);
int kova_p2p_sdp_add_video_codec(kova_p2p_sdp_t *sdp, const char *name, int pt, uint32_t ssrc, uint32_t clock,
                                 const char *profile);
int kova_p2p_sdp_add_rtx(kova_p2p_sdp_t *sdp, int apt, int pt, uint32_t ssrc, uint32_t clock);
int kova_p2p_sdp_add_application(kova_p2p_sdp_t *sdp, const char *name, uint32_t port, uint32_t channels);
/* Listed once; 255 characters at most. */
int kova_p2p_sdp_add_candidate(kova_p2p_sdp_t *sdp, const char *text);
int kova_p2p_sdp_update_audio_codec(kova_p2p_sdp_t *sdp, int pt, const char *name, const uint32_t *clock,
                                    const uint32_t *channels);
int kova_p2p_sdp_update_video_codec(kova_p2p_sdp_t *sdp, int pt, const char *name, const uint32_t *clock);
/* type "offer" or "answer"; the text length, or -1 when it does not fit. */
int kova_p2p_sdp_write(const kova_p2p_sdp_t *sdp, const char *type, char *buf, size_t size);
/* The same with the origin's session id (seconds) given. */
int kova_p2p_sdp_write_at(const kova_p2p_sdp_t *sdp, const char *type, char *buf, size_t size, uint64_t seconds);
int kova_p2p_sdp_parse(kova_p2p_sdp_t *sdp, const char *text);
/* type: what the remote text was ("offer" or "answer"). An answer to an
 * offer repeats its sections in order; it serves those the station can
 * carry on its one transport (all bundled ones, or without BUNDLE the first
 * it has a codec for) and refuses the rest. A refused audio or video
 * section leaves its negotiated codec empty: nothing is sent on it. */
int kova_p2p_sdp_negotiate(kova_p2p_sdp_t *local, kova_p2p_sdp_t *remote, const char *type);
/* How many sections an answer serves (port other than 0). */
int kova_p2p_sdp_served_sections(const kova_p2p_sdp_t *sdp);
/* Our description back to what the station offers before it answered
 * (its codecs, ids, candidates, fingerprint and role kept), so that a
 * peer's new offer in the same session is negotiated afresh. */
void kova_p2p_sdp_reset_answer(kova_p2p_sdp_t *local);
/* 1 when a peer's new offer keeps the transport of its first: the same
 * ICE credentials and fingerprint (with BUNDLE those of the first section,
 * which carries the bundle; without, those of every section), the same
 * BUNDLE use, and the first's sections in their place with the same mids
 * and kinds. */
int kova_p2p_sdp_same_transport(const kova_p2p_sdp_t *first, const kova_p2p_sdp_t *again);
/* 1 when a new answer serves what the first answer served: the first's
 * sections in their place, served or refused alike, any further section
 * refused, and the same codecs on the same payload types. */
int kova_p2p_sdp_same_service(const kova_p2p_sdp_t *first, const kova_p2p_sdp_t *again);

#ifdef __cplusplus
}
#endif
#endif
