// MQTT packet check and parsers on an arbitrary received buffer: every
// accessor stays inside a packet the check passed, and a PUBLISH the builder
// can make again re-encodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mqtt_packet.h"
#include "uni_log.h"

namespace {
std::vector<uint8_t> g_sent;
int capture(void *, const uint8_t *buf, uint32_t len) {
    g_sent.insert(g_sent.end(), buf, buf + len);
    return static_cast<int>(len);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = (uni_log_set_level(0), true);
    (void)quiet;
    // Each packet of the buffer in turn, as the receive loop takes them.
    size_t off = 0;
    while (off < size) {
        std::vector<uint8_t> rest(data + off, data + size);  // exact size: ASan sees any over-read
        int32_t total = mq_pkt_check(rest.data(), static_cast<uint32_t>(rest.size()));
        if (total <= 0) break;
        if (static_cast<size_t>(total) > rest.size()) abort();
        std::vector<uint8_t> pkt(rest.begin(), rest.begin() + total);
        int hb = mq_pkt_rem_len_bytes(pkt.data());
        int32_t rem = mq_pkt_rem_len(pkt.data());
        if (hb < 1 || hb > 4 || rem < 0 || 1 + hb + rem != total) abort();
        if (MQ_PKT_TYPE(pkt.data()) == MQ_PKT_PUBLISH) {
            const uint8_t *topic = nullptr, *payload = nullptr;
            uint16_t tlen = mq_pkt_topic_ptr(pkt.data(), &topic);
            uint32_t plen = mq_pkt_payload_ptr(pkt.data(), &payload);
            const uint8_t *end = pkt.data() + pkt.size();
            if (topic < pkt.data() || topic + tlen > end || payload < pkt.data() || payload + plen > end) abort();
            std::vector<uint8_t> tbuf(tlen + 1u), pbuf(plen + 1u);
            if (mq_pkt_topic(pkt.data(), tbuf.data()) != tlen || mq_pkt_payload(pkt.data(), pbuf.data()) != plen) abort();
            uint16_t id = mq_pkt_msg_id(pkt.data());
            uint8_t qos = (pkt[0] >> 1) & 3;
            bool minimal = hb == 1 || pkt[static_cast<size_t>(hb)] != 0;  // shortest length encoding
            if (minimal && (pkt[0] & 0x08) == 0 && std::memchr(topic, 0, tlen) == nullptr) {
                std::string t(reinterpret_cast<const char *>(topic), tlen);
                mq_broker b{};
                mq_pkt_init(&b, "fuzz");
                b.socket_info = &b;
                b.send = capture;
                g_sent.clear();
                if (mq_pkt_publish(&b, t.c_str(), payload, plen, pkt[0] & 1, qos, id) == 1 && g_sent != pkt) abort();
            }
        } else {
            (void)mq_pkt_msg_id(pkt.data());
        }
        off += static_cast<size_t>(total);
    }
    return 0;
}
