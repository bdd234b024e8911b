// Test helper: RTP and RTCP bytes through the transport's codec, as hex
// text on the command line, for independent peers (python3-aiortc) to
// check and to feed.
//   encode PT SSRC SEQ TS MARKER PAYLOAD_HEX   -> packet hex
//   decode HEX                                 -> header fields or "error CODE"
//   rtcp HEX                                   -> one line per packet of a compound
//   nack SENDER MEDIA PID:BLP...               -> generic NACK hex
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kova_p2p_log.h"
#include "kova_p2p_rtp.h"
#include <kova/byte_order.h>

using kova::load_be32;

namespace {

using Bytes = std::vector<uint8_t>;

// Reads two digits at a time; strtol stops at the first character that is not a hex digit, so "1g"
// leaves end on the g and fails. Empty text succeeds with no bytes. On failure the bytes converted
// so far stay in the output, so callers must check the result first.
bool from_hex(const char *text, Bytes *out) {
    size_t n = strlen(text);
    if (n % 2) return false;
    for (size_t i = 0; i < n; i += 2) {
        char pair[3] = {text[i], text[i + 1], 0};
        char *end = nullptr;
        long v = strtol(pair, &end, 16);
        if (*end) return false;
        out->push_back((uint8_t)v);
    }
    return true;
}

std::string hex(const uint8_t *p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// The encoder advances the sequence number before writing it, so the session starts one below the
// requested SEQ. For SEQ 0 the cast turns -1 into 65535, which wraps back to 0. The timestamp
// increment is 0, so TS appears as given.
int encode(char **a) {
    kova_p2p_rtp_session s;
    kova_p2p_rtp_session_init_opts(&s, 1 | 2 | 4 | 8, atoi(a[0]), (uint32_t)strtoul(a[1], nullptr, 0),
                                   (uint16_t)(atoi(a[2]) - 1), (uint32_t)strtoul(a[3], nullptr, 0));
    Bytes payload;
    // An empty payload is refused because the encoder writes no header for length 0.
    if (!from_hex(a[5], &payload) || payload.empty()) return 2;
    uint8_t hdr[12];
    uint32_t len = 0;
    kova_p2p_rtp_encode_rtp(&s, -1, atoi(a[4]), (uint32_t)payload.size(), 0, hdr, &len);
    printf("%s%s\n", hex(hdr, len).c_str(), hex(payload.data(), payload.size()).c_str());
    return 0;
}

int decode(const char *text) {
    Bytes b;
    if (!from_hex(text, &b)) return 2;
    const uint8_t *h = nullptr, *pl = nullptr;
    uint32_t plen = 0;
    kova_p2p_rtp_ext ext;
    int rc = kova_p2p_rtp_decode_rtp(nullptr, b.data(), (uint32_t)b.size(), &h, &ext, &pl, &plen);
    // A codec error is a valid answer for the caller to compare, so it is printed with exit status
    // 0; status 2 means the hex text itself was unusable.
    if (rc) {
        printf("error %d\n", rc);
        return 0;
    }
    printf("pt=%u marker=%u seq=%u ts=%u ssrc=%u csrc=%u ext_words=%u payload=%s\n", h[1] & 0x7Fu, h[1] >> 7,
           kova_p2p_rtp_get_seq(h), kova_p2p_rtp_get_timestamp(h), load_be32(h + 8), h[0] & 0x0Fu, ext.len,
           hex(pl, plen).c_str());
    return 0;
}

int rtcp(const char *text) {
    Bytes b;
    if (!from_hex(text, &b)) return 2;
    size_t off = 0;
    while (off < b.size()) {
        kova_p2p_rtcp_hdr h;
        kova_p2p_rtcp_payload p;
        uint32_t pad = 0;
        int n = kova_p2p_rtcp_parse(b.data() + off, (uint32_t)(b.size() - off), &h, &p, &pad);
        if (n < 0) {
            printf("error\n");
            return 0;
        }
        printf("packet type=%u count=%u payload=%u\n", h.type, h.count, p.len);
        // For type 205 the count field holds the feedback format, and 1 is the generic NACK.
        if (h.type == 205 && h.count == 1) {
            std::vector<uint16_t> lost(kova_p2p_rtcp_nack_list_room(p.len) + 1);
            kova_p2p_rtcp_ssrc_pair pair{};
            int c = kova_p2p_rtcp_parse_nack(p.data, p.len, &pair, lost.data());
            printf("nack sender=%u media=%u lost=", pair.sender_ssrc, pair.media_ssrc);
            // A payload too small for one entry gives c = -1, so the list after "lost=" stays
            // empty.
            for (int i = 0; i < c; ++i) printf(i ? ",%u" : "%u", lost[i]);
            printf("\n");
        }
        // n covers header, payload and padding, so the next packet starts right here.
        off += (size_t)n;
    }
    return 0;
}

// The buffer grows first and the address is taken afterwards, since resize may move the storage.
void append_be32(Bytes &b, uint32_t v) {
    b.resize(b.size() + 4);
    kova::store_be32(&b[b.size() - 4], v);
}

int nack(int argc, char **a) {
    // Four bytes are held back for the header, which is written last because its length depends on
    // how many entries follow.
    Bytes b(4);
    append_be32(b, (uint32_t)strtoul(a[0], nullptr, 0));
    append_be32(b, (uint32_t)strtoul(a[1], nullptr, 0));
    for (int i = 2; i < argc; ++i) {
        unsigned pid = 0, blp = 0;
        if (sscanf(a[i], "%u:%u", &pid, &blp) != 2) return 2;
        // The mask keeps an oversized BLP from spilling into the PID half; 100:5 becomes
        // 0x00640005.
        append_be32(b, pid << 16 | (blp & 0xFFFF));
    }
    // RTCP length counts 32-bit words minus one: two entries make 4 + 8 + 8 = 20 bytes, so 20 / 4
    // - 1 = 4.
    kova_p2p_rtcp_write_hdr(b.data(), 1, 205, (uint16_t)(b.size() / 4 - 1));
    printf("%s\n", hex(b.data(), b.size()).c_str());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    kova_p2p_log_set_level(KOVA_P2P_LOG_FATAL);
    // The argument counts are checked here because the subcommands index their arguments without
    // checking. For nack, 5 means both SSRCs and at least one PID:BLP pair.
    if (argc == 8 && !strcmp(argv[1], "encode")) return encode(argv + 2);
    if (argc == 3 && !strcmp(argv[1], "decode")) return decode(argv[2]);
    if (argc == 3 && !strcmp(argv[1], "rtcp")) return rtcp(argv[2]);
    if (argc >= 5 && !strcmp(argv[1], "nack")) return nack(argc - 2, argv + 2);
    fprintf(stderr, "usage: rtp_vector_tool encode|decode|rtcp|nack ...\n");
    return 2;
}
