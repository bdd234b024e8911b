// p2p_probe rtp-send: an Annex-B H.264 file sent as plain RTP through the
// transport's packetizer and RTP header writer, one access unit every
// 40 ms, so that a standard receiver (ffmpeg with an SDP file) can check
// the packets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kova_p2p_test_hooks.h"
#include "p2p_probe.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kFrameTicks = 90000 / 25;
constexpr uint32_t kPoolNodes = 4096;  // a 1080p key frame needs a few hundred

bool read_file(const char *path, Bytes *out) {
    FILE *f = fopen(path, "rb");
    if (!f) return false;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

/* HOST:PORT with a numeric IPv4 or bracketed IPv6 address, or localhost. */
bool parse_target(const std::string &text, sockaddr_storage *ss, socklen_t *len) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string host = text.substr(0, colon);
    int port = atoi(text.c_str() + colon + 1);
    if (port <= 0 || port > 65535) return false;
    if (host == "localhost") host = "127.0.0.1";
    memset(ss, 0, sizeof *ss);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        auto *a = reinterpret_cast<sockaddr_in6 *>(ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons((uint16_t)port);
        *len = sizeof *a;
        return inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a->sin6_addr) == 1;
    }
    auto *a = reinterpret_cast<sockaddr_in *>(ss);
    a->sin_family = AF_INET;
    a->sin_port = htons((uint16_t)port);
    *len = sizeof *a;
    return inet_pton(AF_INET, host.c_str(), &a->sin_addr) == 1;
}

bool is_vcl(uint8_t type) { return type >= 1 && type <= 5; }

/* Splits the stream into access units: a new one starts at an access unit
 * delimiter, SEI, SPS or PPS, or at a slice whose first macroblock is 0,
 * once the unit being gathered holds a slice. */
std::vector<Bytes> access_units(const Bytes &file) {
    std::vector<Bytes> units;
    Bytes cur;
    bool has_slice = false;
    const uint8_t *p = file.data();
    const uint8_t *end = file.data() + file.size();
    const uint8_t *payload = nullptr, *nal_end = nullptr;
    uint8_t header = 0;
    while (p < end && kova_p2p_h264_find_next_nal(p, end, &payload, &nal_end, &header) == 0) {
        uint8_t type = header & 0x1F;
        bool first_mb_zero = payload < nal_end && (payload[0] & 0x80);
        bool starts_unit = (type == 9 || type == 6 || type == 7 || type == 8) || (is_vcl(type) && first_mb_zero);
        if (starts_unit && has_slice) {
            units.push_back(cur);
            cur.clear();
            has_slice = false;
        }
        cur.insert(cur.end(), {0, 0, 0, 1, header});
        cur.insert(cur.end(), payload, nal_end);
        has_slice = has_slice || is_vcl(type);
        p = nal_end;
    }
    if (!cur.empty()) units.push_back(cur);
    return units;
}

struct Sender {
    int fd = -1;
    sockaddr_storage to{};
    socklen_t to_len = 0;
    kova_p2p_rtp_session rtp{};
    kova_p2p_memory_pool *pool = nullptr;
    uint64_t packets = 0, bytes = 0;

    /* Packetizes one access unit and sends its packets; false on failure. */
    bool send_unit(const Bytes &unit, uint32_t ts_inc) {
        kova_p2p_rtc_frame_t frame{};
        frame.data = const_cast<uint8_t *>(unit.data());
        frame.length = (uint32_t)unit.size();
        frame.type = 1;
        packetized_frame *f = kova_p2p_rtc_packetize_frame(pool, &frame);
        if (!f) return false;
        bool ok = true;
        for (rtc_packet *p = kova_p2p_rtc_packetized_frame_first_packet(f); p && ok;
             kova_p2p_rtc_packetized_frame_next_packet(f), p = kova_p2p_rtc_packetized_frame_current_packet(f)) {
            uint32_t hlen = 0;
            kova_p2p_rtp_encode_rtp(&rtp, -1, (int)p->marker, p->payload_len, ts_inc, p->hdr, &hlen);
            ts_inc = 0;
            // The header area sits right before the payload: one datagram.
            ssize_t n = sendto(fd, p->hdr, hlen + p->payload_len, 0, reinterpret_cast<sockaddr *>(&to), to_len);
            ok = n == (ssize_t)(hlen + p->payload_len);
            if (!ok) perror("p2p_probe: sendto");
            packets++;
            bytes += (uint64_t)(hlen + p->payload_len);
        }
        kova_p2p_rtc_packetized_frame_destroy(nullptr, f);
        return ok;
    }
};

}  // namespace

int p2p_probe_rtp_send(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: p2p_probe rtp-send FILE.h264 HOST:PORT\n");
        return 2;
    }
    kova_p2p_log_set_level(KOVA_P2P_LOG_WARN);
    Sender s;
    if (!parse_target(argv[1], &s.to, &s.to_len)) {
        fprintf(stderr, "p2p_probe: bad address %s (want IPv4:PORT, [IPv6]:PORT or localhost:PORT)\n", argv[1]);
        return 2;
    }
    Bytes file;
    if (!read_file(argv[0], &file)) {
        fprintf(stderr, "p2p_probe: cannot read %s: %s\n", argv[0], strerror(errno));
        return 1;
    }
    std::vector<Bytes> units = access_units(file);
    if (units.empty()) {
        fprintf(stderr, "p2p_probe: no H.264 access unit in %s\n", argv[0]);
        return 1;
    }
    s.fd = socket(s.to.ss_family, SOCK_DGRAM, 0);
    s.pool = kova_p2p_memory_pool_create(kPoolNodes, 1500);
    if (s.fd < 0 || !s.pool) {
        perror("p2p_probe: socket");
        return 1;
    }
    kova_p2p_rtp_session_init(&s.rtp, 96, 0);
    auto start = std::chrono::steady_clock::now();
    int rc = 0;
    for (size_t i = 0; i < units.size(); ++i) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(40 * i));
        if (!s.send_unit(units[i], i ? kFrameTicks : 0)) {
            fprintf(stderr, "p2p_probe: access unit %zu could not be sent\n", i);
            rc = 1;
            break;
        }
    }
    printf("sent %zu frames, %llu packets, %llu bytes\n", units.size(), (unsigned long long)s.packets,
           (unsigned long long)s.bytes);
    close(s.fd);
    kova_p2p_memory_pool_destroy(s.pool);
    return rc;
}
