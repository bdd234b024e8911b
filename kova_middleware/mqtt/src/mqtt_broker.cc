// The client side of the MQTT packets: the broker record (identity, keep
// alive, packet ids) and the sending of each packet, serialised by
// mqtt_packet.cc into a buffer of its exact size and handed whole to the
// broker's send operation.
#include <cstring>

#include "mem_pool.h"
#include "mqtt_packet.h"
#include "uni_log.h"

namespace {

// A packet buffer for the length of one send.
class PacketBuffer {
public:
    explicit PacketBuffer(int32_t size) : size_(size), buf_(static_cast<uint8_t *>(Malloc(uint32_t(size)))) {}
    ~PacketBuffer() { Free(buf_); }
    PacketBuffer(const PacketBuffer &) = delete;
    PacketBuffer &operator=(const PacketBuffer &) = delete;
    bool ok() const { return buf_ != nullptr; }
    uint8_t *data() const { return buf_; }
    uint32_t size() const { return uint32_t(size_); }
    // True when the whole packet was accepted by the send operation.
    bool send(const mq_broker *b, int32_t written) const {
        return written == size_ && b->send(b->socket_info, buf_, uint32_t(size_)) == size_;
    }

private:
    int32_t size_;
    uint8_t *buf_;
};

bool usable(const mq_broker *b) { return b != nullptr && b->send != nullptr; }

void copy_field(char *dst, size_t cap, const char *src) {
    size_t n = std::strlen(src);
    if (n > cap - 1) n = cap - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

uint16_t take_id(mq_broker *b) {
    uint16_t id = b->message_id;
    if (id == 0) id = 1;
    // Packet id 0 is not a valid id for the broker: the counter skips it.
    b->message_id = uint16_t(id + 1) == 0 ? 1 : uint16_t(id + 1);
    return id;
}

/* Serialises a packet whose content is settled (size query first, then the
 * write) and sends it: 1 when sent whole, alloc_err without memory,
 * send_err when the send fell short. */
template <typename Serialise>
int send_packet(const mq_broker *b, Serialise ser, int alloc_err, int send_err) {
    int32_t need = ser(nullptr, 0);
    if (need < 0) return need;
    PacketBuffer p(need);
    if (!p.ok()) return alloc_err;
    return p.send(b, ser(p.data(), p.size())) ? 1 : send_err;
}

}  // namespace

extern "C" void mq_pkt_init(mq_broker *broker, const char *client_id) {
    if (broker == nullptr) return;
    broker->alive = 300;
    broker->message_id = 1;
    std::memset(broker->client_id, 0, sizeof broker->client_id);
    std::memset(broker->username, 0, sizeof broker->username);
    std::memset(broker->password, 0, sizeof broker->password);
    copy_field(broker->client_id, sizeof broker->client_id,
               client_id != nullptr && client_id[0] != '\0' ? client_id : "emqtt");
    broker->clean_session = 1;
}

extern "C" void mq_pkt_set_auth(mq_broker *broker, const char *username, const char *password) {
    if (broker == nullptr) return;
    if (username != nullptr && username[0] != '\0') copy_field(broker->username, sizeof broker->username, username);
    if (password != nullptr && password[0] != '\0') copy_field(broker->password, sizeof broker->password, password);
}

extern "C" void mq_pkt_set_alive(mq_broker *broker, uint16_t alive) {
    if (broker != nullptr) broker->alive = alive;
}

extern "C" int mq_pkt_next_msg_id(mq_broker *broker, uint8_t qos, uint16_t *msg_id) {
    if (broker == nullptr || msg_id == nullptr) return -1;
    *msg_id = (qos == 1 || qos == 2) ? take_id(broker) : 0;
    return 0;
}

extern "C" int mq_pkt_connect(mq_broker *broker) {
    if (!usable(broker)) return MQ_PKT_ERR_PARAM;
    return send_packet(
        broker, [&](uint8_t *buf, uint32_t cap) { return mq_ser_connect(broker, buf, cap); }, -5, -6);
}

extern "C" int mq_pkt_publish(mq_broker *broker, const char *topic, const uint8_t *msg, uint32_t len,
                              uint8_t retain, uint8_t qos, uint16_t msg_id) {
    if (!usable(broker)) return MQ_PKT_ERR_PARAM;
    return send_packet(
        broker,
        [&](uint8_t *buf, uint32_t cap) { return mq_ser_publish(topic, msg, len, retain, qos, msg_id, buf, cap); },
        -1, -4);
}

extern "C" int mq_pkt_puback(mq_broker *broker, uint16_t msg_id) {
    if (!usable(broker)) return MQ_PKT_ERR_PARAM;
    return send_packet(
        broker, [&](uint8_t *buf, uint32_t cap) { return mq_ser_puback(msg_id, buf, cap); }, -1, -4);
}

/* SUBSCRIBE and UNSUBSCRIBE take the next packet id once their buffer is
 * there, so a refused or unallocated packet uses up no id. */
template <typename Serialise>
static int send_with_new_id(mq_broker *broker, Serialise ser, uint16_t *msg_id) {
    int32_t need = ser(uint16_t(1), nullptr, 0);
    if (need < 0) return need;
    PacketBuffer p(need);
    if (!p.ok()) return -1;
    uint16_t id = take_id(broker);
    if (msg_id != nullptr) *msg_id = id;
    return p.send(broker, ser(id, p.data(), p.size())) ? 1 : -4;
}

extern "C" int mqtt_multi_topics_subscribe(mq_broker *broker, uint32_t count, const char *const *topics,
                                           uint16_t *msg_id) {
    bool bad = topics == nullptr || count == 0;
    for (uint32_t i = 0; !bad && i < count; ++i) bad = topics[i] == nullptr;
    if (bad) {
        PR_ERR(" %s para is error\n", __func__);
        return -1;
    }
    if (!usable(broker)) return MQ_PKT_ERR_PARAM;
    return send_with_new_id(
        broker,
        [&](uint16_t id, uint8_t *buf, uint32_t cap) { return mq_ser_subscribe(count, topics, id, buf, cap); },
        msg_id);
}

extern "C" int mq_pkt_subscribe(mq_broker *broker, const char *topic, uint16_t *msg_id) {
    if (topic == nullptr) return MQ_PKT_ERR_PARAM;
    const char *one[1] = {topic};
    return mqtt_multi_topics_subscribe(broker, 1, one, msg_id);
}

extern "C" int mq_pkt_unsubscribe(mq_broker *broker, const char *topic, uint16_t *msg_id) {
    if (!usable(broker) || topic == nullptr) return MQ_PKT_ERR_PARAM;
    return send_with_new_id(
        broker, [&](uint16_t id, uint8_t *buf, uint32_t cap) { return mq_ser_unsubscribe(topic, id, buf, cap); },
        msg_id);
}

extern "C" int mq_pkt_ping(mq_broker *broker) {
    if (!usable(broker)) return MQ_PKT_ERR_PARAM;
    return send_packet(broker, mq_ser_ping, -1, -4);
}

extern "C" int mq_pkt_disconnect(mq_broker *broker) {
    if (!usable(broker)) return MQ_PKT_ERR_PARAM;
    return send_packet(broker, mq_ser_disconnect, -1, -4);
}
