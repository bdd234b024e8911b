// MQTT 3.1 packets as the cloud broker expects them: serialisers that write
// a whole packet into the caller's buffer, and in-place parsers. Every
// length taken from a received packet is checked against the packet before
// it is used, and outgoing lengths use the full variable-length encoding, so
// no packet leaves with a length that disagrees with its bytes. Sending is
// the client's (mqtt_broker.cc).
#include "mqtt_packet.h"

#include <cstring>
#include <string_view>
#include <kova/byte_order.h>

using kova::load_be16;

namespace {

constexpr uint32_t kMaxTopic = 0xFFFF;  // topics carry a two-byte length

// Each length byte carries seven bits, so the thresholds are 2^7, 2^14 and 2^21: 127 takes one
// byte, 128 takes two. The result must match what the Writer constructor emits, because buffer
// checks rest on it. Values of 2^28 or more would need a fifth byte and are not handled here.
uint32_t len_bytes(uint32_t v) { return v < 128 ? 1 : v < 16384 ? 2 : v < 2097152 ? 3 : 4; }

/* Bytes of a packet with this remaining length. */
uint32_t packet_size(uint32_t rem_len) { return 1 + len_bytes(rem_len) + rem_len; }

/* For a size query (no buffer) the packet's size; MQ_PKT_ERR_SPACE when the
 * buffer is too small; 0 when the packet may be written. */
int32_t query_or_refuse(uint32_t need, const uint8_t *buf, uint32_t cap) {
    // A null buffer wins over cap, so callers can pass any capacity when they only want the size.
    // The serialisers return any nonzero result straight to their caller.
    if (buf == nullptr) return int32_t(need);
    if (cap < need) return MQ_PKT_ERR_SPACE;
    return 0;
}

// Writes one packet into a buffer already checked to hold it.
class Writer {
public:
    // Emits the fixed header at once, lowest seven bits of the length first. For 321, the first
    // byte is 0x41 with the continuation bit, 0xC1, and the second is 0x02. The fields written
    // afterwards must add up to exactly rem_len, since nothing here checks positions against the
    // buffer or the announced length.
    Writer(uint8_t *buf, uint8_t fixed, uint32_t rem_len) : buf_(buf) {
        u8(fixed);
        uint32_t v = rem_len;
        do {
            uint8_t b = v & 0x7F;
            v >>= 7;
            if (v != 0) b |= 0x80;
            u8(b);
        } while (v != 0);
    }
    void u8(uint8_t v) { buf_[pos_++] = v; }
    void u16(uint16_t v) {
        u8(uint8_t(v >> 8));
        u8(uint8_t(v));
    }
    void raw(const void *p, uint32_t n) {
        // An empty payload may come with a null pointer, which memcpy must not be given even for
        // zero bytes.
        if (n) std::memcpy(buf_ + pos_, p, n);
        pos_ += n;
    }
    void str(std::string_view s) {
        u16(uint16_t(s.size()));
        raw(s.data(), uint32_t(s.size()));
    }
    int32_t done() const { return int32_t(pos_); }

private:
    uint8_t *buf_;
    uint32_t pos_ = 0;
};

// Remaining length and its byte count from up to avail bytes after byte 0:
// 1 decoded, 0 incomplete, -1 malformed.
int decode_len(const uint8_t *p, uint32_t avail, uint32_t *value, uint32_t *nbytes) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        if (i >= avail) return 0;
        v |= uint32_t(p[i] & 0x7F) << (7 * i);
        if ((p[i] & 0x80) == 0) {
            *value = v;
            *nbytes = i + 1;
            return 1;
        }
    }
    return -1;
}

// Offsets inside a PUBLISH whose header has been decoded.
struct PublishView {
    uint32_t hdr;
    uint32_t rem;
    uint16_t topic_len;
    uint32_t id_off;   // 0 at QoS 0
    uint32_t payload;  // offset of the payload
    bool ok;
};

// Works out the offsets without copying. It takes no buffer length, so the whole packet must
// already be in memory. With a one-byte length, rem 10, QoS 1 and a three-byte topic, hdr is 2,
// need is 2 + 3 + 2 = 7, id_off is 7 and payload is 9, leaving three payload bytes. On failure ok
// stays false and the other fields may be only partly filled.
PublishView view_publish(const uint8_t *pkt) {
    PublishView v{};
    uint32_t rem = 0, nb = 0;
    if (pkt == nullptr || MQ_PKT_TYPE(pkt) != MQ_PKT_PUBLISH || decode_len(pkt + 1, 4, &rem, &nb) != 1) return v;
    v.hdr = 1 + nb;
    v.rem = rem;
    if (rem < 2) return v;
    v.topic_len = load_be16(pkt + v.hdr);
    uint32_t qos = (pkt[0] >> 1) & 3;
    uint32_t need = 2u + v.topic_len + (qos ? 2u : 0u);
    // The topic length comes from the packet itself, so it must fit within the remaining length
    // before any offset built on it is used.
    if (qos == 3 || need > rem) return v;
    v.id_off = qos ? v.hdr + 2 + v.topic_len : 0;
    v.payload = v.hdr + need;
    v.ok = true;
    return v;
}

}  // namespace

extern "C" int32_t mq_ser_connect(const mq_broker *broker, uint8_t *buf, uint32_t cap) {
    if (broker == nullptr) return MQ_PKT_ERR_PARAM;
    std::string_view id(broker->client_id), user(broker->username), pass(broker->password);
    uint8_t flags = 0;
    uint32_t payload = 2 + uint32_t(id.size());
    if (!user.empty()) {
        flags |= 0x80;
        payload += 2 + uint32_t(user.size());
    }
    if (!pass.empty()) {
        flags |= 0x40;
        payload += 2 + uint32_t(pass.size());
    }
    if (broker->clean_session) flags |= 0x02;
    // The twelve bytes are the protocol name with its length prefix (2 + 6), the version, the
    // flags and the two-byte keep-alive.
    uint32_t rem = 12 + payload;
    if (int32_t r = query_or_refuse(packet_size(rem), buf, cap)) return r;
    Writer w(buf, 0x10, rem);
    w.str("MQIsdp");
    w.u8(3);
    w.u8(flags);
    w.u16(broker->alive);
    // The order is fixed by the protocol: client id, user name, password. The last two are present
    // only if their flag was set above, so these conditions must match the ones that counted the
    // payload.
    w.str(id);
    if (!user.empty()) w.str(user);
    if (!pass.empty()) w.str(pass);
    return w.done();
}

extern "C" int32_t mq_ser_publish(const char *topic, const uint8_t *msg, uint32_t len, uint8_t retain, uint8_t qos,
                                  uint16_t msg_id, uint8_t *buf, uint32_t cap) {
    if (topic == nullptr || (msg == nullptr && len != 0)) return MQ_PKT_ERR_PARAM;
    size_t tlen = std::strlen(topic);
    if (qos > 2) return MQ_PKT_ERR_PARAM;  // QoS 3 is reserved: never sent as something else
    // Summed in 64 bits so that a len near the 32-bit limit cannot wrap and slip under the maximum
    // tested next.
    uint64_t rem = 2 + uint64_t(tlen) + (qos ? 2 : 0) + len;
    if (tlen > kMaxTopic || rem > MQ_PKT_MAX_REM_LEN || (qos != 0 && msg_id == 0)) return MQ_PKT_ERR_PARAM;
    if (int32_t r = query_or_refuse(packet_size(uint32_t(rem)), buf, cap)) return r;
    // QoS sits in bits 1 and 2 and retain in bit 0, so a retained QoS 1 message starts with 0x33.
    Writer w(buf, uint8_t(0x30 | (qos << 1) | (retain ? 1 : 0)), uint32_t(rem));
    w.str(std::string_view(topic, tlen));
    if (qos) w.u16(msg_id);
    w.raw(msg, len);
    return w.done();
}

extern "C" int32_t mq_ser_puback(uint16_t msg_id, uint8_t *buf, uint32_t cap) {
    if (msg_id == 0) return MQ_PKT_ERR_PARAM;
    if (int32_t r = query_or_refuse(packet_size(2), buf, cap)) return r;
    Writer w(buf, 0x40, 2);
    w.u16(msg_id);
    return w.done();
}

// Two passes over the topics: the first validates and totals them, the second writes, so nothing
// reaches the buffer unless the whole list is acceptable.
extern "C" int32_t mq_ser_subscribe(uint32_t count, const char *const *topics, uint16_t msg_id, uint8_t *buf,
                                    uint32_t cap) {
    if (topics == nullptr || count == 0 || msg_id == 0) return MQ_PKT_ERR_PARAM;
    uint64_t rem = 2;
    for (uint32_t i = 0; i < count; ++i) {
        if (topics[i] == nullptr) return MQ_PKT_ERR_PARAM;
        size_t n = std::strlen(topics[i]);
        if (n > kMaxTopic) return MQ_PKT_ERR_PARAM;
        // Per topic: a two-byte length, the text and one requested QoS byte.
        rem += 2 + n + 1;
    }
    if (rem > MQ_PKT_MAX_REM_LEN) return MQ_PKT_ERR_PARAM;
    if (int32_t r = query_or_refuse(packet_size(uint32_t(rem)), buf, cap)) return r;
    Writer w(buf, 0x82, uint32_t(rem));
    w.u16(msg_id);
    for (uint32_t i = 0; i < count; ++i) {
        w.str(topics[i]);
        w.u8(0);  // requested QoS 0
    }
    return w.done();
}

extern "C" int32_t mq_ser_unsubscribe(const char *topic, uint16_t msg_id, uint8_t *buf, uint32_t cap) {
    if (topic == nullptr || msg_id == 0) return MQ_PKT_ERR_PARAM;
    size_t n = std::strlen(topic);
    if (n > kMaxTopic) return MQ_PKT_ERR_PARAM;
    // Two bytes of message id and two of topic length, plus the text. Unlike a subscription, no
    // QoS byte follows.
    uint32_t rem = uint32_t(n + 4);
    if (int32_t r = query_or_refuse(packet_size(rem), buf, cap)) return r;
    Writer w(buf, 0xA2, rem);
    w.u16(msg_id);
    w.str(std::string_view(topic, n));
    return w.done();
}

extern "C" int32_t mq_ser_ping(uint8_t *buf, uint32_t cap) {
    if (int32_t r = query_or_refuse(packet_size(0), buf, cap)) return r;
    return Writer(buf, 0xC0, 0).done();
}

extern "C" int32_t mq_ser_disconnect(uint8_t *buf, uint32_t cap) {
    if (int32_t r = query_or_refuse(packet_size(0), buf, cap)) return r;
    return Writer(buf, 0xE0, 0).done();
}

// Returns the total size of the packet at the front of buf, 0 when more bytes are needed, or -1
// when it is malformed. The size lets a caller step to whatever follows in the same buffer. The
// accessors below take no length, so they depend on a packet having been found complete first.
extern "C" int32_t mq_pkt_check(const uint8_t *buf, uint32_t len) {
    if (buf == nullptr || len < 2) return 0;
    uint32_t rem = 0, nb = 0;
    int r = decode_len(buf + 1, len - 1, &rem, &nb);
    if (r <= 0) return r;
    uint64_t total = 1ull + nb + rem;
    uint8_t type = MQ_PKT_TYPE(buf);
    uint8_t flags = buf[0] & 0x0F;
    bool shape;
    switch (type) {
        case MQ_PKT_CONNACK:
        case MQ_PKT_PUBACK:
        case MQ_PKT_PUBREC:
        case MQ_PKT_PUBREL:
        case MQ_PKT_PUBCOMP:
        case MQ_PKT_UNSUBACK: shape = rem == 2; break;
        case MQ_PKT_PINGREQ:
        case MQ_PKT_PINGRESP:
        case MQ_PKT_DISCONNECT: shape = rem == 0 && flags == 0; break;
        case MQ_PKT_SUBACK: shape = rem >= 3; break;
        case MQ_PKT_SUBSCRIBE:
        // A message id plus the smallest topic entry: for SUBSCRIBE an empty topic with its QoS
        // byte, for UNSUBSCRIBE a one-character topic.
        case MQ_PKT_UNSUBSCRIBE: shape = rem >= 2 + 3; break;
        case MQ_PKT_CONNECT: shape = rem >= 12; break;
        case MQ_PKT_PUBLISH: shape = ((flags >> 1) & 3) != 3 && rem >= 2; break;
        default: shape = false; break;
    }
    // Shape is judged from the header alone, before completeness, so a bad packet is refused at
    // once instead of waiting for a body that may never arrive.
    if (!shape) return -1;
    // Everything after this point reads the body, so this test must stay ahead of it.
    if (total > len) return 0;
    if (type == MQ_PKT_PUBLISH) {
        PublishView v = view_publish(buf);
        if (!v.ok || (v.id_off != 0 && load_be16(buf + v.id_off) == 0)) return -1;
    }
    if ((type == MQ_PKT_PUBACK || type == MQ_PKT_SUBACK || type == MQ_PKT_UNSUBACK) && load_be16(buf + 1 + nb) == 0)
        return -1;
    return int32_t(total);
}

extern "C" int mq_pkt_rem_len_bytes(const uint8_t *packet) {
    if (packet == nullptr) return -1;
    uint32_t rem = 0, nb = 0;
    return decode_len(packet + 1, 4, &rem, &nb) == 1 ? int(nb) : -1;
}

extern "C" int32_t mq_pkt_rem_len(const uint8_t *packet) {
    if (packet == nullptr) return -1;
    uint32_t rem = 0, nb = 0;
    return decode_len(packet + 1, 4, &rem, &nb) == 1 ? int32_t(rem) : -1;
}

// Returns 0 when there is no id, which is unambiguous because the serialisers refuse 0 as an id.
// In a PUBLISH the id follows the topic; in the other types handled here it comes right after the
// fixed header.
extern "C" uint16_t mq_pkt_msg_id(const uint8_t *packet) {
    if (packet == nullptr) return 0;
    uint8_t type = MQ_PKT_TYPE(packet);
    if (type == MQ_PKT_PUBLISH) {
        PublishView v = view_publish(packet);
        return v.ok && v.id_off ? load_be16(packet + v.id_off) : 0;
    }
    if (type < MQ_PKT_PUBACK || type > MQ_PKT_UNSUBACK) return 0;
    int nb = mq_pkt_rem_len_bytes(packet);
    if (nb < 0 || mq_pkt_rem_len(packet) < 2) return 0;
    return load_be16(packet + 1 + nb);
}

// The topic is returned in place, without a terminator, and stays valid only as long as the packet
// buffer does. On failure the pointer is set to null, which tells a bad packet from an empty
// topic, as both return 0.
extern "C" uint16_t mq_pkt_topic_ptr(const uint8_t *packet, const uint8_t **topic) {
    PublishView v = view_publish(packet);
    if (topic != nullptr) *topic = v.ok ? packet + v.hdr + 2 : nullptr;
    return v.ok ? v.topic_len : 0;
}

extern "C" uint16_t mq_pkt_topic(const uint8_t *packet, uint8_t *buf) {
    const uint8_t *t = nullptr;
    uint16_t n = mq_pkt_topic_ptr(packet, &t);
    if (t == nullptr || buf == nullptr) return 0;
    // No capacity is passed in, so buf must have room for the whole topic, up to 65535 bytes, and
    // no terminator is added.
    std::memcpy(buf, t, n);
    return n;
}

extern "C" uint32_t mq_pkt_payload_ptr(const uint8_t *packet, const uint8_t **payload) {
    PublishView v = view_publish(packet);
    if (payload != nullptr) *payload = v.ok ? packet + v.payload : nullptr;
    // The end of the packet is hdr + rem, so whatever lies beyond the payload offset is payload.
    // Zero is a valid length, and the pointer then stands just past the packet.
    return v.ok ? v.hdr + v.rem - v.payload : 0;
}

// As with the topic copy, the caller must provide enough room; mq_pkt_payload_ptr gives the size
// beforehand.
extern "C" uint32_t mq_pkt_payload(const uint8_t *packet, uint8_t *buf) {
    const uint8_t *p = nullptr;
    uint32_t n = mq_pkt_payload_ptr(packet, &p);
    if (p == nullptr || buf == nullptr) return 0;
    if (n) std::memcpy(buf, p, n);
    return n;
}
