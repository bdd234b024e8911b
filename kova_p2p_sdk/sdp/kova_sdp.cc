/*
 * Keeps one side's session description in a kova_p2p_sdp_t, and writes, parses and negotiates it
 * as SDP text. To answer an offer, the local record is initialised and given its codecs, the offer
 * is parsed into a second record, negotiate matches the two, and only then can the answer be
 * written, because the writer reads the negotiated codecs and the section list that negotiate
 * fills in. An empty negotiated codec name means the kind is not served, and writer, comparison
 * and negotiation rely on that mark. reset_answer must run before a local record is negotiated
 * again.
 */
#include "kova_sdp.h"

#include <board/board.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string_view>

#include "kova_p2p_log.h"
#include "kova_p2p_misc.h"

#define SDP_SRC "src/kova_sdp"

namespace {

using sv = std::string_view;

/* Copies at most size - 1 characters and terminates. */
void copy(char *dst, size_t size, sv s) {
    // size must be at least 1, since size - 1 would wrap for 0. Longer text is cut without notice,
    // so callers that must not lose the tail check the length first, as parse_fmtp does.
    size_t n = s.size() < size - 1 ? s.size() : size - 1;
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (n) memcpy(dst, s.data(), n);
    dst[n] = 0;
}

template <size_t N>
void copy(char (&dst)[N], sv s) {
    copy(dst, N, s);
}

template <size_t N>
void copy(char (&dst)[N], const char *s) {
    copy(dst, N, s ? sv(s) : sv());
}

// substr clamps to the end of s, so a line shorter than the prefix simply compares unequal.
bool starts(sv s, sv p) { return s.substr(0, p.size()) == p; }

// Cuts the next word off the front of s and leaves the space behind it for the next call: " 96
// 97" gives "96", then "97", then an empty view. Callers loop until that empty view, and runs of
// spaces never produce empty words.
sv next_word(sv &s) {
    size_t b = s.find_first_not_of(' ');
    if (b == sv::npos) {
        s = {};
        return {};
    }
    s.remove_prefix(b);
    size_t e = s.find(' ');
    sv w = s.substr(0, e);
    s.remove_prefix(e == sv::npos ? s.size() : e);
    return w;
}

/* A decimal number of at most 10 digits that fits max. */
bool number(sv w, uint64_t max, uint64_t *out) {
    // Ten digits stay far below the 64-bit limit, so v cannot overflow before it is compared with
    // max: "4294967296" is read in full and then refused against 0xFFFFFFFF. On failure *out is
    // untouched, so a caller's default survives.
    if (w.empty() || w.size() > 10) return false;
    uint64_t v = 0;
    for (char c : w) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (uint64_t)(c - '0');
    }
    if (v > max) return false;
    *out = v;
    return true;
}

/* The writer's bounded output: any line that does not fit fails the text. */
struct Out {
    char *buf;
    size_t size;
    size_t pos = 0;
    bool ok = true;
    __attribute__((format(printf, 2, 3))) void add(const char *fmt, ...) {
        if (!ok) return;
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf + pos, size - pos, fmt, ap);
        va_end(ap);
        // vsnprintf returns the length the text needs without its terminator, so a 10-character
        // line does not fit in 10 remaining bytes. Once ok is false, later calls do nothing and
        // pos stays at the end of the last complete line.
        if (n < 0 || (size_t)n >= size - pos) ok = false;
        else pos += (size_t)n;
    }
};

/* A short list ("%d" items) into a fixed text; false when it would exceed
 * the bound the peer's parsers expect. */
struct List {
    char text[128];
    size_t len = 0;
    bool ok = true;
    List() { text[0] = 0; }
    void add(long v) {
        // Each item brings its own leading space, so the finished text (" 96 97") is printed
        // directly behind the protocol word of the m-line. The writers copy a failed ok into Out,
        // which fails the whole description.
        int n = snprintf(text + len, sizeof text - len, " %ld", v);
        if (n < 0 || (size_t)n >= sizeof text - len) ok = false;
        else len += (size_t)n;
    }
};

const char *setup_name(uint32_t role) {
    // Any role other than active or passive, 0 included, is written as "actpass".
    return role == KOVA_P2P_SDP_ROLE_ACTIVE ? "active" : role == KOVA_P2P_SDP_ROLE_PASSIVE ? "passive" : "actpass";
}

const char *direction_name(uint32_t d) {
    // Indexed by the direction value itself, so the order must follow the numbers behind
    // KOVA_P2P_SDP_DIR_*. A value above 3 gives an empty name.
    static const char *const kNames[] = {"inactive", "sendonly", "recvonly", "sendrecv"};
    return d < 4 ? kNames[d] : "";
}

bool is_answer(const char *type) { return type && strcmp(type, "answer") == 0; }

/* Whether an answer serves the section: not refused for the transport,
 * and for audio and video a codec in common. */
bool served(const kova_p2p_sdp_t *s, const kova_p2p_sdp_media &m) {
    if (m.refused) return false;
    // A non-empty name is the mark of a negotiated codec. That is why negotiation can stop a kind
    // just by clearing its name.
    if (strcmp(m.type, "audio") == 0) return s->audio.name[0] != 0;
    if (strcmp(m.type, "video") == 0) return s->video.name[0] != 0;
    return strcmp(m.type, "kova") == 0;
}

void write_ice(Out &o, const kova_p2p_sdp_t *s) {
    // The unspecified address and port 9 are the usual placeholders of trickle ICE: the real
    // addresses travel as candidates.
    o.add("c=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\na=ice-ufrag:%s\r\na=ice-pwd:%s\r\na=ice-options:trickle\r\n",
          s->ice_ufrag, s->ice_pwd);
}

/* A section of an offer without mids (RFC 3264 alone) is answered without. */
void write_mid(Out &o, const kova_p2p_sdp_media &m) {
    if (m.mid[0]) o.add("a=mid:%s\r\n", m.mid);
}

void write_common(Out &o, const kova_p2p_sdp_t *s, const kova_p2p_sdp_media &m, uint32_t dir, const char *track) {
    write_ice(o, s);
    o.add("a=fingerprint:%s\r\na=setup:%s\r\n", s->fingerprint, setup_name(s->dtls_role));
    write_mid(o, m);
    o.add("a=%s\r\na=msid:%s %s\r\na=rtcp-mux\r\n", direction_name(dir), s->stream_id, track);
}

/* A refused section: port 0 and the offer's formats, with the transport
 * lines every section carries (peers check them in each one). */
void write_refused(Out &o, const kova_p2p_sdp_t *s, const kova_p2p_sdp_media &m, const char *fallback) {
    // m.line already has its port set to 0 by other_line. The fallback is for a section that was
    // never given an m-line.
    if (m.line[0]) o.add("m=%s\r\n", m.line);
    else o.add("m=%s\r\n", fallback);
    write_ice(o, s);
    o.add("a=fingerprint:%s\r\na=setup:%s\r\n", s->fingerprint, setup_name(s->dtls_role));
    write_mid(o, m);
}

/* An answer refuses a media section it does not serve (no common codec,
 * or no transport for it) with port 0 rather than describe a codec that
 * does not exist. */
void write_rejected(Out &o, const kova_p2p_sdp_t *s, const kova_p2p_sdp_media &m, int pt) {
    P2P_LOGW(SDP_SRC, "%s section %s refused: %s\n", m.type, m.mid,
             m.refused ? "no transport for it" : "no common codec");
    char fallback[48];
    // An m-line needs at least one format, so a payload type is named even though the section is
    // refused.
    snprintf(fallback, sizeof fallback, "%s 0 UDP/TLS/RTP/SAVPF %d", m.type, pt < 0 ? 0 : pt);
    write_refused(o, s, m, fallback);
    o.add("a=inactive\r\na=rtcp-mux\r\n");
}

void write_audio(Out &o, const kova_p2p_sdp_t *s, const kova_p2p_sdp_media &m, bool answer) {
    if (answer && !served(s, m))
        return write_rejected(o, s, m, s->audio_codec_count ? s->audio_codecs[0].pt : 0);
    // An answer names only the negotiated payload type, while an offer lists the station's codecs
    // in the order they were added.
    List pts;
    if (answer) pts.add(s->audio.pt);
    else
        for (uint32_t i = 0; i < s->audio_codec_count; ++i) pts.add(s->audio_codecs[i].pt);
    if (!pts.ok) o.ok = false;
    o.add("m=%s 9 %s%s\r\n", "audio", "UDP/TLS/RTP/SAVPF", pts.text);
    write_common(o, s, m, s->audio_direction, s->audio_track_id);
    if (answer) {
        o.add("a=rtpmap:%d %s/%u\r\n", s->audio.pt, s->audio.name, s->audio.clock);
    } else {
        for (uint32_t i = 0; i < s->audio_codec_count; ++i)
            o.add("a=rtpmap:%d %s/%u\r\n", s->audio_codecs[i].pt, s->audio_codecs[i].name, s->audio_codecs[i].clock);
    }
    o.add("a=ssrc:%u cname:%s\r\n", s->audio.ssrc, s->cname);
}

/* params: the offer's parameters of this type, which an answer repeats
 * (RFC 6184 8.2.2); empty in an offer, which states the station's own. */
void write_video_codec(Out &o, int pt, const char *name, uint32_t clock, const char *fmtp, const char *params) {
    o.add("a=rtpmap:%d %s/%u\r\n", pt, name, clock);
    o.add("a=rtcp-fb:%d ccm fir\r\na=rtcp-fb:%d nack\r\na=rtcp-fb:%d nack pli\r\n", pt, pt, pt);
    // params is a complete parameter string, whereas fmtp holds only the profile-level-id value
    // that goes into the station's own line.
    if (params && params[0]) o.add("a=fmtp:%d %s\r\n", pt, params);
    else o.add("a=fmtp:%d level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=%s\r\n", pt, fmtp);
}

void write_video(Out &o, const kova_p2p_sdp_t *s, const kova_p2p_sdp_media &m, bool answer) {
    if (answer && !served(s, m))
        return write_rejected(o, s, m, s->video_codec_count ? s->video_codecs[0].pt : 0);
    List pts;
    if (answer) {
        // The numbers are the peer's: negotiate copied them from the offer, so both sides label
        // the stream alike.
        pts.add(s->video.pt);
        if (s->rtx_pt != -1) pts.add(s->rtx_pt);
    } else {
        for (uint32_t i = 0; i < s->video_codec_count; ++i) pts.add(s->video_codecs[i].pt);
    }
    if (!pts.ok) o.ok = false;
    o.add("m=%s 9 %s%s\r\n", "video", "UDP/TLS/RTP/SAVPF", pts.text);
    write_common(o, s, m, s->video_direction, s->video_track_id);
    if (answer) {
        write_video_codec(o, s->video.pt, s->video.name, s->video.clock, s->video.fmtp, s->video.params);
        // negotiate sets rtx_flag to 2 together with rtx_pt. With video on 102 and retransmission
        // on 103 this writes the rtpmap of 103 and "apt=102".
        if (s->rtx_flag == 2)
            o.add("a=rtpmap:%d rtx/%u\r\na=fmtp:%d apt=%d\r\n", s->rtx_pt, s->rtx_clock, s->rtx_pt, s->video.pt);
    } else {
        for (uint32_t i = 0; i < s->video_codec_count; ++i) {
            const kova_p2p_sdp_video_codec &c = s->video_codecs[i];
            // A retransmission entry is tied to its codec by apt alone and gets neither the
            // feedback lines nor a profile.
            if (strcmp(c.name, "rtx") == 0)
                o.add("a=rtpmap:%d rtx/%u\r\na=fmtp:%d apt=%d\r\n", c.pt, c.clock, c.pt, c.apt);
            else write_video_codec(o, c.pt, c.name, c.clock, c.fmtp, nullptr);
        }
    }
    // The FID group names the media source first and its retransmission source second, the order
    // in which parse_ssrc_group reads it back.
    if (s->rtx_flag == 2)
        o.add("a=ssrc-group:FID %u %u\r\na=ssrc:%u cname:%s\r\na=ssrc:%u cname:%s\r\n", s->video.ssrc, s->rtx_ssrc,
              s->video.ssrc, s->cname, s->rtx_ssrc, s->cname);
    else o.add("a=ssrc:%u cname:%s\r\n", s->video.ssrc, s->cname);
}

/* A section the station has no use for (a data channel): refused with
 * port 0, in the offer's words. */
void write_other(Out &o, const kova_p2p_sdp_t *s, const kova_p2p_sdp_media &m) {
    P2P_LOGI(SDP_SRC, "section %s (%.40s) refused\n", m.mid, m.line);
    write_refused(o, s, m, m.line);
}

void write_app(Out &o, const kova_p2p_sdp_t *s, const kova_p2p_sdp_media &m, bool answer) {
    if (answer && !served(s, m)) {
        P2P_LOGW(SDP_SRC, "section %s refused: no transport for it\n", m.mid);
        return write_refused(o, s, m, "application 0 kova 6001");
    }
    List ports;
    // The formats of this section are port numbers, not RTP payload types, which is why the parser
    // accepts them up to 65535.
    if (answer) ports.add(s->app.port);
    else
        for (uint32_t i = 0; i < s->app_count; ++i) ports.add(s->apps[i].port);
    if (!ports.ok) o.ok = false;
    o.add("m=%s 9 %s%s\r\n", "application", "kova", ports.text);
    write_ice(o, s);
    o.add("a=aes-key:%s\r\n", s->aes_key);
    write_mid(o, m);
    if (answer) {
        // These values repeat what negotiate stores in app, and the refusal above names the same
        // port; they have to change together.
        o.add("a=rtpmap:%d %s %d\r\n", 6001, "AES/KCP", 3);
    } else {
        for (uint32_t i = 0; i < s->app_count; ++i)
            o.add("a=rtpmap:%u %s %u\r\n", s->apps[i].port, s->apps[i].name, s->apps[i].channels);
    }
    o.add("a=ssrc:%u cname:%s\r\n", s->video.ssrc, s->cname);
}

/* ---- parser ---- */

enum Section { NONE, AUDIO, VIDEO, APPLICATION, OTHER };

kova_p2p_sdp_audio_codec *audio_by_pt(kova_p2p_sdp_t *s, int pt) {
    for (uint32_t i = 0; i < s->audio_codec_count; ++i)
        if (s->audio_codecs[i].pt == pt) return &s->audio_codecs[i];
    return nullptr;
}

kova_p2p_sdp_video_codec *video_by_pt(kova_p2p_sdp_t *s, int pt) {
    for (uint32_t i = 0; i < s->video_codec_count; ++i)
        if (s->video_codecs[i].pt == pt) return &s->video_codecs[i];
    return nullptr;
}

/* The payload numbers after a protocol word ending in "SAVPF". */
template <class F>
void each_payload(sv rest, F fn) {
    // rest starts right behind "m=audio" or "m=video", so the port is its first word. With a
    // protocol such as "UDP/TLS/RTP/SAVPF" fn gets each number up to 127; with another ending it
    // is never called, and the section adds no codec.
    next_word(rest);  // port
    sv proto = next_word(rest);
    if (proto.size() < 5 || proto.substr(proto.size() - 5) != "SAVPF") return;
    for (sv w = next_word(rest); !w.empty(); w = next_word(rest)) {
        uint64_t v;
        if (number(w, 127, &v)) fn((int)v);
    }
}

/* "m=<media> 0 <protocol> <formats>" of a section that is refused: the
 * offer's formats as it listed them. A list longer than the line (more
 * formats than payload types exist) is cut between two formats, never in
 * one, so that every format named was offered. */
void other_line(sv line, char (&out)[KOVA_P2P_SDP_MAX_MLINE]) {
    sv rest = line.substr(2);
    sv media = next_word(rest);
    next_word(rest);  // port
    char m[24];
    copy(m, media);
    // "m=application 50712 UDP/DTLS/SCTP webrtc-datachannel" becomes "application 0 UDP/DTLS/SCTP
    // webrtc-datachannel". The media word is cut to 23 characters, so this start has a known upper
    // length.
    size_t len = (size_t)snprintf(out, sizeof out, "%s 0", m);
    for (sv w = next_word(rest); !w.empty(); w = next_word(rest)) {
        // Counts the space and the word and keeps one byte back for the terminator written after
        // the loop.
        if (len + 1 + w.size() >= sizeof out) break;
        out[len++] = ' ';
        memcpy(out + len, w.data(), w.size());
        len += w.size();
    }
    out[len] = 0;
}

/* The protocol word of an m-line ("m=<media> <port> <protocol> ..."). */
sv media_protocol(sv line) {
    sv rest = line.substr(2);
    next_word(rest);
    next_word(rest);
    return next_word(rest);
}

/* A section of the kind came earlier in the text. */
bool kind_seen(const kova_p2p_sdp_t *s, const char *type) {
    // Counts only sections already added. Both callers ask before parse_line adds the current one;
    // asked afterwards, the first section of a kind would find itself and be taken for a later
    // one.
    for (uint32_t i = 0; i < s->media_count; ++i)
        if (strcmp(s->media[i].type, type) == 0) return true;
    return false;
}

void parse_media(kova_p2p_sdp_t *s, sv line, Section *sec, char (&other)[KOVA_P2P_SDP_MAX_MLINE]) {
    other_line(line, other);
    if (starts(line, "m=audio")) {
        *sec = AUDIO;
        // unless the section says otherwise
        if (!kind_seen(s, "audio")) s->audio_direction = KOVA_P2P_SDP_DIR_SENDRECV;
        each_payload(line.substr(7), [s](int pt) {
            // Payload type 0 has a fixed meaning in RTP (PCMU, 8000 Hz, mono), so it is entered
            // with these defaults and needs no rtpmap line. Other audio types get no entry, and
            // their rtpmap lines then change nothing.
            if (pt == 0 && !audio_by_pt(s, 0)) kova_p2p_sdp_add_audio_codec(s, nullptr, 0, 0, 0, 0);
        });
    } else if (starts(line, "m=video")) {
        *sec = VIDEO;
        if (!kind_seen(s, "video")) s->video_direction = KOVA_P2P_SDP_DIR_SENDRECV;
        each_payload(line.substr(7), [s](int pt) {
            // Entered without a name, which a following rtpmap line fills in. An entry that never
            // gets one matches no named local codec.
            if (!video_by_pt(s, pt)) kova_p2p_sdp_add_video_codec(s, "", pt, 0, 0, "");
        });
    } else if (media_protocol(line) == "kova" && starts(line, "m=application")) {
        *sec = APPLICATION;
        sv rest = line.substr(13);
        next_word(rest);  // port
        next_word(rest);  // protocol
        for (sv w = next_word(rest); !w.empty(); w = next_word(rest)) {
            uint64_t v;
            // The name stays empty and channels 0, since parse_rtpmap skips application sections.
            if (number(w, 65535, &v)) kova_p2p_sdp_add_application(s, "", (uint32_t)v, 0);
        }
    } else {
        *sec = OTHER;  // a WebRTC data channel, or any other section
    }
}

void parse_rtpmap(kova_p2p_sdp_t *s, sv rest, Section sec) {
    if (sec == APPLICATION || sec == OTHER) return;
    if (sec == NONE) {
        P2P_LOGW(SDP_SRC, "got invalid rtpmap, m = %c\n", '-');
        return;
    }
    uint64_t pt, clock = 0, channels = 0;
    // "0 PCMU/8000/1" splits into type 0, name "PCMU", clock 8000 and one channel. Without the
    // last part has_ch is false, and the audio update falls back to one channel.
    if (!number(next_word(rest), 127, &pt)) return;
    sv enc = next_word(rest);
    size_t slash = enc.find('/');
    if (slash == sv::npos) return;
    char name[32];
    copy(name, enc.substr(0, slash));
    sv tail = enc.substr(slash + 1);
    size_t slash2 = tail.find('/');
    bool has_ch = slash2 != sv::npos && number(tail.substr(slash2 + 1), 255, &channels);
    // When there is no second slash, slash2 is npos and substr takes the whole tail as the clock.
    if (!number(tail.substr(0, slash2), 0xFFFFFFFFu, &clock)) return;
    uint32_t c32 = (uint32_t)clock, ch32 = (uint32_t)channels;
    if (sec == AUDIO) kova_p2p_sdp_update_audio_codec(s, (int)pt, name, &c32, has_ch ? &ch32 : nullptr);
    else kova_p2p_sdp_update_video_codec(s, (int)pt, name, &c32);
}

void parse_fmtp(kova_p2p_sdp_t *s, sv rest, Section sec) {
    uint64_t pt, apt;
    if (sec != VIDEO || !number(next_word(rest), 127, &pt)) return;
    // Parameters are kept only for a payload type the m-line listed, so the m-line has to come
    // first, as it does in SDP.
    kova_p2p_sdp_video_codec *c = video_by_pt(s, (int)pt);
    if (!c) return;
    size_t b = rest.find_first_not_of(' ');
    // substr throws for a start beyond the end, so a line without parameters is mapped to the end
    // of the view and gives an empty one.
    sv p = rest.substr(b == sv::npos ? rest.size() : b);
    if (starts(p, "apt=")) {
        // "apt=96" ties this retransmission type to payload type 96; negotiate later looks for the
        // entry whose apt equals the chosen codec.
        if (number(p.substr(4), 127, &apt)) c->apt = (int)apt;
    } else if (p.size() < sizeof c->params) {
        copy(c->params, p);
    } else {
        P2P_LOGW(SDP_SRC, "fmtp of pt %d too long: ignored\n", (int)pt);
    }
}

uint32_t direction_of(sv attr) {
    if (attr == "sendonly") return KOVA_P2P_SDP_DIR_SENDONLY;
    if (attr == "recvonly") return KOVA_P2P_SDP_DIR_RECVONLY;
    if (attr == "inactive") return KOVA_P2P_SDP_DIR_NONE;
    return KOVA_P2P_SDP_DIR_SENDRECV;
}

bool is_direction(sv attr) {
    return attr == "sendrecv" || attr == "sendonly" || attr == "recvonly" || attr == "inactive";
}

void parse_ssrc_group(kova_p2p_sdp_t *s, sv rest, Section sec) {
    uint64_t a, b;
    // Both numbers must be valid before anything is stored, so a broken group line leaves the
    // sources as they were.
    if (!number(next_word(rest), 0xFFFFFFFFu, &a) || !number(next_word(rest), 0xFFFFFFFFu, &b)) return;
    if (sec == AUDIO) {
        s->audio.ssrc = (uint32_t)a;
        s->audio_rtx_ssrc = (uint32_t)b;
    } else if (sec == VIDEO) {
        s->video.ssrc = (uint32_t)a;
        s->rtx_ssrc = (uint32_t)b;
    }
}

void parse_ssrc(kova_p2p_sdp_t *s, sv rest, Section sec) {
    uint64_t v;
    if (!number(next_word(rest), 0xFFFFFFFFu, &v)) return;
    uint32_t *first = sec == AUDIO ? &s->audio.ssrc : sec == VIDEO ? &s->video.ssrc : nullptr;
    uint32_t *second = sec == AUDIO ? &s->audio_rtx_ssrc : sec == VIDEO ? &s->rtx_ssrc : nullptr;
    // Without a group line the first source becomes the media source and the first different one
    // the retransmission source. Lines for 1111, 1111 and 2222 give 1111 and 2222: the repeat is
    // no second source. Values already set, by a group line for instance, are kept.
    if (first && *first == 0) *first = (uint32_t)v;
    else if (second && *second == 0 && (!first || *first != (uint32_t)v)) *second = (uint32_t)v;
    sv attr = next_word(rest);
    if (starts(attr, "cname:") && attr.size() > 6) copy(s->cname, attr.substr(6));
}

/* Transport attributes already read from this text. With BUNDLE every
 * section travels on the first section's transport, so a peer that writes
 * its own credentials into every section is read by its first ones. */
struct Seen {
    bool ufrag, pwd, fingerprint;
    char other[KOVA_P2P_SDP_MAX_MLINE]; /* the current section's m-line, as a refusal repeats it */
    kova_p2p_sdp_media *cur;            /* the current section's entry; null before the first or when full */
    sv group;                           /* the mids of the BUNDLE group */
    bool later;                         /* the current section follows one of its kind (audio, video) */
};

/* The port word of an m-line is "0": the section is refused. */
bool port_zero(sv line) {
    sv rest = line.substr(2);
    next_word(rest);
    return next_word(rest) == "0";
}

// Indexed by Section, so the order must follow that enum. The strings end up in the type field,
// where served, write_at and answer_sections compare them.
const char *const kSectionTypes[] = {"", "audio", "video", "kova", "other"};

/* A decimal number of at most 19 digits (0 when not one). */
uint64_t origin_number(sv w, bool *ok) {
    // Nineteen digits always fit in 64 bits, so an accepted number has not overflowed. For a
    // longer word the sum may wrap, but then *ok is already false and 0 is returned.
    uint64_t v = 0;
    *ok = !w.empty() && w.size() <= 19;
    for (char c : w) {
        if (c < '0' || c > '9') *ok = false;
        else v = v * 10 + (uint64_t)(c - '0');
    }
    return *ok ? v : 0;
}

// Handles one line by its prefix. What a line means depends on the section it stands in, so sec
// and seen carry that state from call to call, and lines must be passed in text order. Lines with
// an unknown prefix are ignored.
void parse_line(kova_p2p_sdp_t *s, sv line, Section *sec, bool *had_candidate, Seen *seen) {
    if (starts(line, "o=")) {
        // The origin: its session id and version (a description left as it
        // is keeps its version, a changed one raises it).
        sv rest = line.substr(2);
        next_word(rest);
        bool id_ok, version_ok;
        uint64_t id = origin_number(next_word(rest), &id_ok), version = origin_number(next_word(rest), &version_ok);
        // Id and version are taken only as a pair; if either is malformed, the record keeps what
        // it had.
        if (id_ok && version_ok) {
            s->origin = id;
            s->version = version;
        }
    } else if (starts(line, "a=msid-semantic:")) {
        sv rest = line.substr(16);
        sv w = next_word(rest);
        sv id = next_word(rest);
        if (w == "WMS" && !id.empty()) copy(s->stream_id, id);
    } else if (starts(line, "a=msid:")) {
        sv rest = line.substr(7);
        sv stream = next_word(rest), track = next_word(rest);
        // A track is accepted only for the stream named by the msid-semantic line, which therefore
        // has to come earlier in the text.
        if (!track.empty() && stream == s->stream_id && (*sec == AUDIO || *sec == VIDEO))
            copy(*sec == AUDIO ? s->audio_track_id : s->video_track_id, track);
    } else if (starts(line, "a=group:BUNDLE")) {
        s->bundle = 1;
        // The mids can be matched only after the sections have been read, so the list is kept as a
        // view into the text and resolved at the end of kova_p2p_sdp_parse.
        seen->group = line.substr(14);
    } else if (starts(line, "m=")) {
        // Every section is answered, in the text's order, whatever its kind.
        parse_media(s, line, sec, seen->other);
        // One section of a kind is served, the first: the direction and
        // sources of a later one (refused) are not the served one's.
        seen->later = (*sec == AUDIO || *sec == VIDEO) && kind_seen(s, kSectionTypes[*sec]);
        // Cleared before the attempt to add: when the section list is full, the attributes that
        // follow must not land in the previous section's entry.
        seen->cur = nullptr;
        if (kova_p2p_sdp_add_media(s, "", kSectionTypes[*sec]) == 0) {
            seen->cur = &s->media[s->media_count - 1];
            copy(seen->cur->line, sv(seen->other));
            // A later "a=bundle-only" line takes this back, so the flag is final only at the end
            // of the section.
            seen->cur->refused = port_zero(line);
        }
    } else if (starts(line, "a=rtpmap:")) {
        parse_rtpmap(s, line.substr(9), *sec);
    } else if (starts(line, "a=fmtp:")) {
        parse_fmtp(s, line.substr(7), *sec);
    } else if (starts(line, "a=ssrc-group:FID")) {
        if (!seen->later) parse_ssrc_group(s, line.substr(16), *sec);
    } else if (starts(line, "a=ssrc:")) {
        if (!seen->later) parse_ssrc(s, line.substr(7), *sec);
    } else if (starts(line, "a=mid:")) {
        if (seen->cur) copy(seen->cur->mid, line.substr(6));
    } else if (line == "a=bundle-only") {
        // Port 0 in a bundled offer's later section (RFC 8843 6): carried
        // on the bundle's transport, not refused.
        if (seen->cur) seen->cur->refused = 0;
    } else if (line.size() > 2 && is_direction(line.substr(2)) && (*sec == AUDIO || *sec == VIDEO) && !seen->later) {
        (*sec == AUDIO ? s->audio_direction : s->video_direction) = direction_of(line.substr(2));
    } else if (starts(line, "a=setup:")) {
        sv role = line.substr(8);
        // 0 stands for "actpass" and for anything else unknown; answer_offer_terms answers it by
        // taking the active role.
        s->dtls_role = role == "active" ? KOVA_P2P_SDP_ROLE_ACTIVE : role == "passive" ? KOVA_P2P_SDP_ROLE_PASSIVE : 0;
    } else if (starts(line, "a=ice-ufrag:")) {
        // The first value in the text becomes the record's own, and each section's entry keeps
        // what the section says. Without BUNDLE, answer_sections goes back to those entries. A
        // line before the first m-line has no entry and sets the record only.
        if (!seen->ufrag) copy(s->ice_ufrag, line.substr(12));
        if (seen->cur) copy(seen->cur->ice_ufrag, line.substr(12));
        seen->ufrag = true;
    } else if (starts(line, "a=ice-pwd:")) {
        if (!seen->pwd) copy(s->ice_pwd, line.substr(10));
        if (seen->cur) copy(seen->cur->ice_pwd, line.substr(10));
        seen->pwd = true;
    } else if (starts(line, "a=fingerprint:")) {
        if (!seen->fingerprint) copy(s->fingerprint, line.substr(14));
        if (seen->cur) copy(seen->cur->fingerprint, line.substr(14));
        seen->fingerprint = true;
    } else if (starts(line, "a=aes-key:")) {
        copy(s->aes_key, line.substr(10));
    } else if (starts(line, "a=candidate:")) {
        char text[256];
        copy(text, line);
        // The whole line is stored, with its "a=candidate:" prefix, and a repeated one is entered
        // once.
        kova_p2p_sdp_add_candidate(s, text);
        *had_candidate = true;
    }
}

/* Appends to a fixed list; false (and a log line) when it is full. */
bool room(kova_p2p_sdp_t *s, uint32_t count, uint32_t cap, const char *what) {
    // Reads count and cap, and touches the record only when the list is full. Callers test it
    // last, after their null and argument checks, so a call refused for other reasons is not
    // counted in dropped.
    if (count < cap) return true;
    s->dropped++;
    P2P_LOGW(SDP_SRC, "too many %s (%u): dropped\n", what, cap);
    return false;
}

/* ---- negotiation ---- */

/* The value of key in an "a=fmtp" list ("k=v;k=v"), or an empty view. */
sv fmtp_value(sv params, sv key) {
    while (!params.empty()) {
        size_t semi = params.find(';');
        sv item = params.substr(0, semi);
        params.remove_prefix(semi == sv::npos ? params.size() : semi + 1);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        // The '=' must stand directly behind the key, so a longer name that begins with the key
        // does not match. In "profile-level-id=42e01f; packetization-mode=1" the key
        // "packetization-mode" gives "1". The result is a view into params.
        if (item.size() > key.size() && starts(item, key) && item[key.size()] == '=') return item.substr(key.size() + 1);
    }
    return {};
}

/* The profile_idc of a "profile-level-id" (six hexadecimal digits), or -1.
 * Without one the type is Baseline (RFC 6184 8.1: 420010). */
int h264_profile_idc(sv id) {
    if (id.empty()) return 0x42;
    if (id.size() != 6) return -1;
    for (char c : id)
        if (kova_p2p_misc_hex_value(c) > 15) return -1;
    // Only the first two digits matter: "42e01f" gives 0x42. The constraint and level digits are
    // checked to be hexadecimal but otherwise ignored.
    return (int)(kova_p2p_misc_hex_value(id[0]) << 4 | kova_p2p_misc_hex_value(id[1]));
}

/* Whether the station's H.264 (Constrained Baseline cut into FU-A
 * fragments) may go on a type the peer offered: packetization mode 1 (mode
 * 0, the default, has no fragments) and a profile whose decoders take
 * Constrained Baseline (Baseline, Main, High). */
bool h264_fits(const kova_p2p_sdp_video_codec &c) {
    // A missing parameter gives an empty view, which is not "1", so a type without a stated mode
    // is refused like mode 0.
    if (fmtp_value(c.params, "packetization-mode") != "1") return false;
    int idc = h264_profile_idc(fmtp_value(c.params, "profile-level-id"));
    return idc == 0x42 || idc == 0x4D || idc == 0x64;
}

bool video_fits(const kova_p2p_sdp_video_codec &lc, const kova_p2p_sdp_video_codec &rc) {
    // Codec names are compared without regard to case. Only the peer's H.264 parameters are
    // tested, since the stream has to suit its decoder.
    if (strcasecmp(lc.name, rc.name) != 0 || lc.clock != rc.clock) return false;
    if (strcasecmp(lc.name, "H264") == 0 && !h264_fits(rc)) {
        P2P_LOGI(SDP_SRC, "H264 pt %d (%s) does not fit the stream: skipped\n", rc.pt, rc.params);
        return false;
    }
    return true;
}

/* RFC 3264 6.1: the answer sends only what the offerer receives and
 * receives only what it sends, within what the station can do. */
uint32_t answer_direction(uint32_t can, uint32_t offered) {
    uint32_t d = 0;
    // The direction values are used as bit masks here, so sendrecv must contain both bits. A
    // station that can only send gives sendonly to an offered sendrecv or recvonly, and inactive
    // (0) to an offered sendonly.
    if ((can & KOVA_P2P_SDP_DIR_SENDONLY) && (offered & KOVA_P2P_SDP_DIR_RECVONLY)) d |= KOVA_P2P_SDP_DIR_SENDONLY;
    if ((can & KOVA_P2P_SDP_DIR_RECVONLY) && (offered & KOVA_P2P_SDP_DIR_SENDONLY)) d |= KOVA_P2P_SDP_DIR_RECVONLY;
    return d;
}

/* What an answer says to the offer's directions and DTLS role (RFC 5763
 * 5: "active" to "actpass" or "passive", "passive" to "active"). */
void answer_offer_terms(kova_p2p_sdp_t *l, const kova_p2p_sdp_t *r) {
    // Narrows the local direction in place. Without reset_answer before the next offer, a kind
    // once answered as inactive could never send again.
    l->audio_direction = answer_direction(l->audio_direction, r->audio_direction);
    l->video_direction = answer_direction(l->video_direction, r->video_direction);
    // A local role of 0 is left as it is; otherwise the answer takes the side the offer left open.
    if (l->dtls_role)
        l->dtls_role = r->dtls_role == KOVA_P2P_SDP_ROLE_ACTIVE ? KOVA_P2P_SDP_ROLE_PASSIVE : KOVA_P2P_SDP_ROLE_ACTIVE;
}

/* The answer's sections: the offer's, in its order. The session has one
 * transport: with BUNDLE it carries every bundled section, without it the
 * first section the station has a codec for (the peer's own credentials
 * and fingerprint of that section are the ones used). One section of each
 * kind is served; the rest are refused, and a kind with no section served
 * has no negotiated codec, so nothing is sent for it. */
void answer_sections(kova_p2p_sdp_t *l, kova_p2p_sdp_t *r) {
    // Needs the codecs already chosen, because it reads the negotiated names. It also changes r:
    // the credentials of the section that carries the transport may replace the record's own.
    l->bundle = r->bundle;
    bool audio = false, video = false, kova = false;
    const kova_p2p_sdp_media *transport = nullptr;
    for (uint32_t i = 0; i < r->media_count; ++i) {
        const kova_p2p_sdp_media &rm = r->media[i];
        if (kova_p2p_sdp_add_media(l, rm.mid, rm.type) != 0) break;
        kova_p2p_sdp_media &lm = l->media[l->media_count - 1];
        copy(lm.line, sv(rm.line));
        bool *kind = strcmp(rm.type, "audio") == 0   ? &audio
                     : strcmp(rm.type, "video") == 0 ? &video
                     : strcmp(rm.type, "kova") == 0  ? &kova
                                                     : nullptr;
        // For an offer of audio and then video, both with a common codec: with both in the BUNDLE
        // group both are served; without BUNDLE audio becomes the transport and video is refused.
        // A section of type "other" has no kind and is always refused.
        bool can = kind && !*kind && !rm.refused && (r->bundle ? rm.bundled != 0 : transport == nullptr);
        if (kind == &audio) can = can && l->audio.name[0];
        if (kind == &video) can = can && l->video.name[0];
        lm.refused = !can;
        if (!can) continue;
        *kind = true;
        if (!transport) transport = &rm;
    }
    if (!audio) l->audio.name[0] = 0;
    if (!video) l->video.name[0] = 0;
    if (!r->bundle && transport) {
        // User fragment and password belong together, so they are replaced only as a pair. Empty
        // ones mean the section gave none, and r keeps the values read first.
        if (transport->ice_ufrag[0] && transport->ice_pwd[0]) {
            copy(r->ice_ufrag, sv(transport->ice_ufrag));
            copy(r->ice_pwd, sv(transport->ice_pwd));
        }
        if (transport->fingerprint[0]) copy(r->fingerprint, sv(transport->fingerprint));
    }
}

/* A peer's answer that refuses audio or video (port 0): nothing is sent
 * for that kind. */
void take_answer_refusals(kova_p2p_sdp_t *l, const kova_p2p_sdp_t *r) {
    // Only the local names are cleared: served and the writer look at the record they are given,
    // and sending is decided on the local one.
    for (uint32_t i = 0; i < r->media_count; ++i) {
        if (!r->media[i].refused) continue;
        if (strcmp(r->media[i].type, "audio") == 0) l->audio.name[0] = 0;
        if (strcmp(r->media[i].type, "video") == 0) l->video.name[0] = 0;
    }
}

}  // namespace

extern "C" {

int kova_p2p_sdp_init(kova_p2p_sdp_t *s, const char *session_id, const char *local_id, const char *fingerprint,
                      const char *ice_ufrag, const char *ice_pwd, uint32_t role) {
    if (!s) return -1;
    // Everything stored earlier is wiped, so the key, codecs and candidates have to be added after
    // this call.
    memset(s, 0, sizeof *s);
    copy(s->stream_id, session_id);
    copy(s->cname, local_id);
    copy(s->fingerprint, fingerprint);
    // One credential without the other is of no use to ICE, so both are taken or neither.
    if (ice_ufrag && ice_pwd) {
        copy(s->ice_ufrag, ice_ufrag);
        copy(s->ice_pwd, ice_pwd);
    }
    s->dtls_role = role;
    kova_p2p_misc_rand_alnum(s->audio_track_id, 32);
    kova_p2p_misc_rand_alnum(s->video_track_id, 32);
    s->audio_rtx_pt = -1;
    s->version = 1;
    kova_p2p_sdp_reset_answer(s);
    s->valid = 1;
    return 0;
}

// Undoes what a negotiation left in a local record, and keeps its codec lists, candidates,
// credentials and key. It is needed before the next one because negotiate picks a codec only while
// the name is empty, and answer_sections appends to the section list. The default video direction
// is send only.
void kova_p2p_sdp_reset_answer(kova_p2p_sdp_t *s) {
    if (!s) return;
    s->media_count = 0;
    s->bundle = 0;
    s->audio = kova_p2p_sdp_audio_codec{};
    s->video = kova_p2p_sdp_negotiated_video{};
    s->app = kova_p2p_sdp_app{};
    s->audio_direction = KOVA_P2P_SDP_DIR_SENDRECV;
    s->video_direction = KOVA_P2P_SDP_DIR_SENDONLY;
    s->rtx_flag = 1;
    s->rtx_pt = -1;
    s->video.rtx_pt = -1;
}

int kova_p2p_sdp_same_transport(const kova_p2p_sdp_t *a, const kova_p2p_sdp_t *b) {
    // b may have more sections than a but not fewer: a later description can append sections, and
    // the earlier ones keep their places. The loop below therefore compares only the first
    // a->media_count entries.
    if (!a || !b || a->bundle != b->bundle || b->media_count < a->media_count) return 0;
    if (strcmp(a->ice_ufrag, b->ice_ufrag) != 0 || strcmp(a->ice_pwd, b->ice_pwd) != 0 ||
        strcmp(a->fingerprint, b->fingerprint) != 0)
        return 0;
    for (uint32_t i = 0; i < a->media_count; ++i) {
        const kova_p2p_sdp_media &x = a->media[i], &y = b->media[i];
        if (strcmp(x.mid, y.mid) != 0 || strcmp(x.type, y.type) != 0 || x.bundled != y.bundled) return 0;
        // Bundled sections travel on the first one's transport, whatever
        // they say of their own (a first offer may give each section its
        // own, which the bundle then leaves unused).
        if (!a->bundle && (strcmp(x.ice_ufrag, y.ice_ufrag) != 0 || strcmp(x.ice_pwd, y.ice_pwd) != 0 ||
                           strcmp(x.fingerprint, y.fingerprint) != 0))
            return 0;
    }
    return 1;
}

int kova_p2p_sdp_same_service(const kova_p2p_sdp_t *a, const kova_p2p_sdp_t *b) {
    if (!a || !b || a->bundle != b->bundle || b->media_count < a->media_count) return 0;
    for (uint32_t i = 0; i < b->media_count; ++i) {
        const kova_p2p_sdp_media &y = b->media[i];
        // A section that only b has is acceptable as long as it is refused; a newly served one is
        // a change of service.
        if (i >= a->media_count) {
            if (served(b, y)) return 0;
            continue;
        }
        const kova_p2p_sdp_media &x = a->media[i];
        if (strcmp(x.mid, y.mid) != 0 || strcmp(x.type, y.type) != 0 || served(a, x) != served(b, y)) return 0;
    }
    // Compares negotiated results, so both records must have been through negotiate; before that
    // the names and payload types say nothing.
    return strcmp(a->audio.name, b->audio.name) == 0 && a->audio.pt == b->audio.pt &&
           strcmp(a->video.name, b->video.name) == 0 && a->video.pt == b->video.pt && a->rtx_pt == b->rtx_pt &&
           a->rtx_flag == b->rtx_flag;
}

void kova_p2p_sdp_release(kova_p2p_sdp_t *s) {
    // A record that init has not marked valid is left alone, since its counts mean nothing yet.
    // For the others only the counts go to zero and the entries stay in place.
    if (!s || !s->valid) return;
    s->candidate_count = s->media_count = s->audio_codec_count = s->video_codec_count = s->app_count = 0;
}

int kova_p2p_sdp_set_aes_key(kova_p2p_sdp_t *s, const uint8_t *key, uint32_t length) {
    if (!s || !key || length * 2 > 47) return -1;
    // Stored as two hexadecimal digits per byte: a 16-byte key becomes the 32 digits that
    // aes_key_is_valid asks for.
    kova_p2p_misc_bytes_to_hex(s->aes_key, sizeof s->aes_key, key, length, nullptr);
    return 0;
}

int kova_p2p_sdp_get_aes_key(const kova_p2p_sdp_t *s, uint8_t *key, uint32_t length) {
    if (!s || !key || length * 2 > 47) return -1;
    size_t have = strnlen(s->aes_key, sizeof s->aes_key);
    for (uint32_t i = 0; i < length; ++i) {
        // Digits that are missing or not hexadecimal count as 0, and the call still returns 0:
        // "a1b" read as two bytes gives A1 B0. Whether a full key is present is answered by
        // kova_p2p_sdp_aes_key_is_valid.
        unsigned hi = 2 * i < have ? kova_p2p_misc_hex_value(s->aes_key[2 * i]) : 0;
        unsigned lo = 2 * i + 1 < have ? kova_p2p_misc_hex_value(s->aes_key[2 * i + 1]) : 0;
        key[i] = (uint8_t)((hi > 15 ? 0 : hi) << 4 | (lo > 15 ? 0 : lo));
    }
    return 0;
}

int kova_p2p_sdp_aes_key_is_valid(const kova_p2p_sdp_t *s) {
    if (!s || strnlen(s->aes_key, sizeof s->aes_key) != 32) return 0;
    for (int i = 0; i < 32; ++i) {
        char c = (char)kova_p2p_misc_tolower(s->aes_key[i]);
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return 0;
    }
    return 1;
}

int kova_p2p_sdp_set_fingerprint(kova_p2p_sdp_t *s, const char *text) {
    if (!s || !text) return -1;
    copy(s->fingerprint, text);
    return 0;
}

int kova_p2p_sdp_add_media(kova_p2p_sdp_t *s, const char *mid, const char *type) {
    if (!s || !mid || !room(s, s->media_count, KOVA_P2P_SDP_MAX_MEDIA, "media sections")) return -1;
    // The new entry is always the last, at media_count - 1, where parse_line and answer_sections
    // pick it up to fill in the rest.
    kova_p2p_sdp_media &m = s->media[s->media_count++];
    copy(m.mid, mid);
    copy(m.type, type);
    return 0;
}

int kova_p2p_sdp_set_media_type(kova_p2p_sdp_t *s, const char *mid, const char *type) {
    if (!s || !mid || !type) return -1;
    // Changes every section with this mid, and returns 0 even when none has it.
    for (uint32_t i = 0; i < s->media_count; ++i)
        if (strcmp(s->media[i].mid, mid) == 0) copy(s->media[i].type, type);
    return 0;
}

int kova_p2p_sdp_add_audio_codec(kova_p2p_sdp_t *s, const char *name, int pt, uint32_t ssrc, uint32_t clock,
                                 uint32_t channels) {
    // Only payload type 0 is accepted, so the audio list holds PCMU-style entries alone. A null
    // name selects PCMU at 8000 Hz with one channel, and the clock and channels arguments are then
    // ignored.
    if (!s || pt != 0 || !room(s, s->audio_codec_count, KOVA_P2P_SDP_MAX_CODECS, "audio codecs")) return -1;
    kova_p2p_sdp_audio_codec &c = s->audio_codecs[s->audio_codec_count++];
    copy(c.name, name ? name : "PCMU");
    c.pt = 0;
    c.ssrc = ssrc;
    c.clock = name ? clock : 8000;
    c.channels = name ? channels : 1;
    return 0;
}

int kova_p2p_sdp_add_video_codec(kova_p2p_sdp_t *s, const char *name, int pt, uint32_t ssrc, uint32_t clock,
                                 const char *profile) {
    if (!s || !room(s, s->video_codec_count, KOVA_P2P_SDP_MAX_CODECS, "video codecs")) return -1;
    kova_p2p_sdp_video_codec &c = s->video_codecs[s->video_codec_count++];
    copy(c.name, name);
    c.pt = pt;
    // -1 marks an entry that repairs no other type; add_rtx or an "apt=" parameter replaces it.
    c.apt = -1;
    c.ssrc = ssrc;
    c.clock = clock;
    copy(c.fmtp, profile);
    return 0;
}

int kova_p2p_sdp_add_rtx(kova_p2p_sdp_t *s, int apt, int pt, uint32_t ssrc, uint32_t clock) {
    if (kova_p2p_sdp_add_video_codec(s, "rtx", pt, ssrc, clock, "") != 0) return -1;
    // Relies on add_video_codec having just appended the entry, so nothing may be added in
    // between.
    s->video_codecs[s->video_codec_count - 1].apt = apt;
    return 0;
}

int kova_p2p_sdp_add_application(kova_p2p_sdp_t *s, const char *name, uint32_t port, uint32_t channels) {
    if (!s || !room(s, s->app_count, KOVA_P2P_SDP_MAX_APPS, "applications")) return -1;
    kova_p2p_sdp_app &a = s->apps[s->app_count++];
    copy(a.name, name);
    a.port = port;
    a.channels = channels;
    return 0;
}

int kova_p2p_sdp_add_candidate(kova_p2p_sdp_t *s, const char *text) {
    if (!s || !text) return -1;
    char t[256];
    // Cut to the stored length before comparing, so a long candidate still matches its stored copy
    // when it comes again.
    copy(t, text);
    // Checked before the room test: a repeated candidate succeeds even when the list is full and
    // is not counted as dropped.
    for (uint32_t i = 0; i < s->candidate_count; ++i)
        if (strcmp(s->candidates[i].text, t) == 0) return 0;
    if (!room(s, s->candidate_count, KOVA_P2P_SDP_MAX_CANDIDATES, "candidates")) return -1;
    kova_p2p_sdp_candidate &c = s->candidates[s->candidate_count++];
    memcpy(c.text, t, sizeof t);
    c.time = (uint32_t)kova_p2p_misc_now_ms();
    return 0;
}

int kova_p2p_sdp_update_audio_codec(kova_p2p_sdp_t *s, int pt, const char *name, const uint32_t *clock,
                                    const uint32_t *channels) {
    kova_p2p_sdp_audio_codec *c = s ? audio_by_pt(s, pt) : nullptr;
    if (!c) return -1;
    if (name) copy(c->name, name);
    if (clock) c->clock = *clock;
    // A null clock keeps the old value, but null channels sets 1, the meaning of an rtpmap line
    // without a channel count.
    c->channels = channels ? *channels : 1;
    P2P_LOGD(SDP_SRC, "update audio codec: pt = %d, codec = %s, %u, %u\n", pt, c->name, c->clock, c->channels);
    return 0;
}

int kova_p2p_sdp_update_video_codec(kova_p2p_sdp_t *s, int pt, const char *name, const uint32_t *clock) {
    kova_p2p_sdp_video_codec *c = s ? video_by_pt(s, pt) : nullptr;
    if (!c) return -1;
    if (name) copy(c->name, name);
    if (clock) c->clock = *clock;
    P2P_LOGD(SDP_SRC, "update video codec: pt = %d, codec = %s, %u\n", pt, c->name, c->clock);
    return 0;
}

int kova_p2p_sdp_served_sections(const kova_p2p_sdp_t *s) {
    if (!s) return 0;
    int n = 0;
    for (uint32_t i = 0; i < s->media_count; ++i)
        if (served(s, s->media[i])) n++;
    return n;
}

// Writes the description and returns its length without the terminator, or -1 when it does not
// fit, in which case buf may hold the beginning of the text. seconds becomes the session id of the
// origin line. Any type but "answer" is written as an offer.
int kova_p2p_sdp_write_at(const kova_p2p_sdp_t *s, const char *type, char *buf, size_t size, uint64_t seconds) {
    if (!s || !buf || size == 0) return -1;
    bool answer = is_answer(type);
    char mids[64] = "";
    size_t ml = 0;
    // Collects the mids for the group line (" 0 1") before anything is written, because that line
    // stands ahead of the sections.
    for (uint32_t i = 0; i < s->media_count; ++i) {
        // A refused section leaves the bundle.
        if ((answer && !served(s, s->media[i])) || strcmp(s->media[i].type, "other") == 0 || !s->media[i].mid[0])
            continue;
        int n = snprintf(mids + ml, sizeof mids - ml, " %s", s->media[i].mid);
        if (n < 0 || (size_t)n >= sizeof mids - ml) return -1;
        ml += (size_t)n;
    }
    Out o{buf, size};
    o.add("v=0\r\no=- %llu %llu IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n", (unsigned long long)seconds,
          (unsigned long long)(s->version ? s->version : 1));
    // An answer has a group only where the offer had one, and only with a
    // section in it (RFC 8843 7.3).
    if (!answer || (s->bundle && ml)) o.add("a=group:BUNDLE%s\r\n", mids);
    o.add("a=msid-semantic: WMS %s\r\n", s->stream_id);
    for (uint32_t i = 0; i < s->media_count && o.ok; ++i) {
        const kova_p2p_sdp_media &m = s->media[i];
        if (strcmp(m.type, "audio") == 0) write_audio(o, s, m, answer);
        else if (strcmp(m.type, "video") == 0) write_video(o, s, m, answer);
        else if (strcmp(m.type, "kova") == 0) write_app(o, s, m, answer);
        else if (strcmp(m.type, "other") == 0 && answer && m.line[0]) write_other(o, s, m);
    }
    return o.ok ? (int)o.pos : -1;
}

int kova_p2p_sdp_write(const kova_p2p_sdp_t *s, const char *type, char *buf, size_t size) {
    // A stored origin is used again, so that a description written repeatedly keeps its session
    // id; without one the wall clock in seconds supplies it.
    return kova_p2p_sdp_write_at(s, type, buf, size, s && s->origin ? s->origin : board_wall_ms() / 1000);
}

// Adds to the record without clearing it, so s must have been initialised and must not hold the
// lists of an earlier text. Lines that cannot be read are skipped, and the result is still 0.
int kova_p2p_sdp_parse(kova_p2p_sdp_t *s, const char *text) {
    if (!s || !text) return -1;
    sv rest(text);
    Section sec = NONE;
    bool had_candidate = false, first = true;
    Seen seen{false, false, false, {0}, nullptr, {}, false};
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        sv line = rest.substr(0, nl);
        rest.remove_prefix(nl == sv::npos ? rest.size() : nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The first line is passed over whatever it holds; in SDP it is the version line.
        if (first) {
            first = false;
            continue;
        }
        parse_line(s, line, &sec, &had_candidate, &seen);
    }
    // Runs after the last line, when the mids are known. A mid in the group that no section has is
    // ignored.
    for (sv w = next_word(seen.group); !w.empty(); w = next_word(seen.group)) {
        for (uint32_t i = 0; i < s->media_count; ++i)
            if (w == s->media[i].mid) s->media[i].bundled = 1;
    }
    if (had_candidate) {
        // The end of the peer's candidates, for the ICE agent.
        if (room(s, s->candidate_count, KOVA_P2P_SDP_MAX_CANDIDATES, "candidates")) {
            s->candidates[s->candidate_count].text[0] = 0;
            s->candidates[s->candidate_count++].time = (uint32_t)kova_p2p_misc_now_ms();
        }
    }
    return 0;
}

// Fills in both records. The order matters: the codecs first, then retransmission, which depends
// on the chosen video type, and last the sections, which depend on the codec names. Any type but
// "offer" is taken as the peer's answer.
int kova_p2p_sdp_negotiate(kova_p2p_sdp_t *l, kova_p2p_sdp_t *r, const char *type) {
    if (!l || !r) return -1;
    bool offer = type && strcmp(type, "offer") == 0;
    if (offer) {
        copy(l->aes_key, sv(r->aes_key));
        answer_offer_terms(l, r);
    }
    // The outer loop runs over the local list, so the station's order of preference decides, not
    // the peer's. A name that is already set skips the search.
    for (uint32_t i = 0; i < l->audio_codec_count && !l->audio.name[0]; ++i) {
        const kova_p2p_sdp_audio_codec &lc = l->audio_codecs[i];
        for (uint32_t k = 0; k < r->audio_codec_count; ++k) {
            const kova_p2p_sdp_audio_codec &rc = r->audio_codecs[k];
            if (strcmp(lc.name, rc.name) != 0 || lc.clock != rc.clock || lc.channels != rc.channels) continue;
            l->audio = lc;
            // The codec and its source are the station's, but the payload type is the peer's
            // number for it.
            l->audio.pt = rc.pt;
            copy(r->audio.name, sv(rc.name));
            r->audio.clock = rc.clock;
            r->audio.channels = rc.channels;
            r->audio.pt = rc.pt;
            break;
        }
    }
    for (uint32_t i = 0; i < l->video_codec_count && !l->video.name[0]; ++i) {
        const kova_p2p_sdp_video_codec &lc = l->video_codecs[i];
        if (strcmp(lc.name, "rtx") == 0) continue;
        for (uint32_t k = 0; k < r->video_codec_count; ++k) {
            const kova_p2p_sdp_video_codec &rc = r->video_codecs[k];
            if (!video_fits(lc, rc)) continue;
            copy(l->video.name, sv(lc.name));
            l->video.clock = lc.clock;
            l->video.ssrc = lc.ssrc;
            copy(l->video.fmtp, sv(lc.fmtp));
            // The peer's parameters are kept beside the station's own profile so that an answer
            // can repeat them.
            copy(l->video.params, sv(rc.params));
            // With H264 entered locally as 96 and offered as 102, 102 is used from here on.
            l->video.pt = rc.pt;
            l->video.rtx_pt = -1;
            copy(r->video.name, sv(rc.name));
            r->video.clock = rc.clock;
            copy(r->video.fmtp, sv(rc.fmtp));
            copy(r->video.params, sv(rc.params));
            r->video.pt = rc.pt;
            r->video.rtx_pt = -1;
            break;
        }
    }
    // Looks for the retransmission type made for the chosen codec: with video on 102, an entry
    // "rtx" on 103 with apt 102 matches, and one with apt 96 does not. Without a match r keeps its
    // previous values.
    for (uint32_t k = 0; k < r->video_codec_count && r->video.name[0]; ++k) {
        const kova_p2p_sdp_video_codec &rc = r->video_codecs[k];
        if (strcmp(rc.name, "rtx") == 0 && rc.apt == r->video.pt) {
            r->rtx_flag = 2;
            r->rtx_pt = rc.pt;
            if (rc.ssrc) r->rtx_ssrc = rc.ssrc;
            break;
        }
    }
    for (uint32_t i = 0; i < l->video_codec_count; ++i) {
        if (strcmp(l->video_codecs[i].name, "rtx") != 0) continue;
        // The retransmission source and clock come from the station's own list, since the station
        // sends that stream; only the payload type is the peer's.
        l->rtx_ssrc = l->video_codecs[i].ssrc;
        l->rtx_clock = l->video_codecs[i].clock;
        break;
    }
    // Copied after the search above, which stores its result in r.
    l->rtx_pt = r->rtx_pt;
    l->rtx_flag = r->rtx_flag;
    if (offer) answer_sections(l, r);
    else take_answer_refusals(l, r);
    for (kova_p2p_sdp_t *d : {l, r}) {
        copy(d->app.name, "AES/KCP");
        d->app.port = 6001;
        d->app.channels = 3;
    }
    return 0;
}

}  // extern "C"
