// MQTT 3.1 packets: byte vectors for every packet the codec builds or
// reads, the variable-length boundaries, malformed packets, and a session
// with a real mosquitto broker on a loopback port chosen now.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mqtt_packet.h"
#include "transport_test_util.h"

using tt::hex;
using tt::unhex;

namespace {

// Stands in for the network: a packet the codec builds goes through the broker struct's send
// operation into capture_send, which stores its bytes here for comparison with hex vectors. The
// build and parse tests below use it through Codec, while the mosquitto session at the end puts a
// real socket behind the same operation. Packet ids come from a counter inside the broker struct,
// so a test that reuses one struct depends on the order of its calls.
struct Capture {
    std::vector<std::vector<uint8_t>> sent;
    int short_by = 0;  // make the send report this many bytes fewer
};

// The bytes are recorded before the count is reduced, so a packet reported as short still adds an
// entry to sent. With short_by 1, a two-byte ping is stored whole but reported as 1.
int capture_send(void *info, const uint8_t *buf, uint32_t len) {
    auto *c = static_cast<Capture *>(info);
    c->sent.emplace_back(buf, buf + len);
    return int(len) - c->short_by;
}

// socket_info points at this object's own cap, so a copied Codec would still record into the
// original. Each test therefore builds its Codec in place.
struct Codec {
    Capture cap;
    mq_broker b{};
    // The default id "abc" is the 0003616263 in the CONNECT vectors. A null id is passed through
    // to mq_pkt_init to reach the codec's fallback name.
    explicit Codec(const char *id = "abc") {
        mq_pkt_init(&b, id);
        b.socket_info = &cap;
        b.send = capture_send;
    }
    std::string last() const { return cap.sent.empty() ? "" : hex(cap.sent.back()); }
};

TEST(MqttBuild, PacketsAgainstByteVectors) {
    Codec c;
    mq_pkt_set_auth(&c.b, "u", "p");
    ASSERT_EQ(mq_pkt_connect(&c.b), 1);
    // The remaining length 0x17 is 23: 9 bytes of protocol name and version, 1 of flags, 2 of
    // keep-alive, then 5 + 3 + 3 for id, user and password. No keep-alive was set, so 012c pins
    // the default of 300 s.
    EXPECT_EQ(c.last(), "1017" "00064d514973647003" "c2" "012c" "0003616263" "000175" "000170");

    Codec anon(nullptr);
    EXPECT_STREQ(anon.b.client_id, "emqtt");
    mq_pkt_set_alive(&anon.b, 60);
    ASSERT_EQ(mq_pkt_connect(&anon.b), 1);
    // Without credentials the flags drop from c2 to 02, leaving only the clean-session bit, and no
    // user or password fields follow the id. The length becomes 12 + 7 = 19, or 0x13.
    EXPECT_EQ(anon.last(), "1013" "00064d514973647003" "02" "003c" "0005656d717474");

    // The rows share one Codec and run in order, so the ids drawn from its counter are part of the
    // vectors: 1 for the first SUBSCRIBE, 2 for the two-topic one, 3 for UNSUBSCRIBE. A new row
    // that draws an id shifts the ones after it; the PUBLISH and PUBACK rows pass their ids in and
    // leave the counter alone.
    struct Row {
        int (*build)(mq_broker *);
        const char *bytes;
    } rows[] = {
        {[](mq_broker *b) { return mq_pkt_publish(b, "a/b", reinterpret_cast<const uint8_t *>("hi"), 2, 0, 0, 0); },
         "3007" "0003612f62" "6869"},
        {[](mq_broker *b) { return mq_pkt_publish(b, "a/b", reinterpret_cast<const uint8_t *>("hi"), 2, 1, 1, 1); },
         "3309" "0003612f62" "0001" "6869"},
        {[](mq_broker *b) { return mq_pkt_publish(b, "a/b", nullptr, 0, 0, 2, 5); }, "3407" "0003612f62" "0005"},
        {[](mq_broker *b) { return mq_pkt_puback(b, 7); }, "40020007"},
        {[](mq_broker *b) { return mq_pkt_subscribe(b, "a/b", nullptr); }, "8208" "0001" "0003612f62" "00"},
        {[](mq_broker *b) {
             // Each topic is followed by its own requested-QoS byte, so the length is 2 for the
             // id, 4 for "a" and 5 for "bc": 11, or 0x0b.
             const char *t[] = {"a", "bc"};
             return mqtt_multi_topics_subscribe(b, 2, t, nullptr);
         },
         "820b" "0002" "00016100" "0002626300"},
        {[](mq_broker *b) { return mq_pkt_unsubscribe(b, "a/b", nullptr); }, "a207" "0003" "0003612f62"},
        {[](mq_broker *b) { return mq_pkt_ping(b); }, "c000"},
        {[](mq_broker *b) { return mq_pkt_disconnect(b); }, "e000"},
    };
    Codec k;
    for (const auto &r : rows) {
        EXPECT_EQ(r.build(&k.b), 1) << r.bytes;
        EXPECT_EQ(k.last(), r.bytes);
        // Every built packet reads back whole through the parser.
        const auto &p = k.cap.sent.back();
        EXPECT_EQ(mq_pkt_check(p.data(), uint32_t(p.size())), int32_t(p.size())) << r.bytes;
    }
    // Packet ids read back from the built SUBSCRIBE and UNSUBSCRIBE.
    EXPECT_EQ(mq_pkt_msg_id(unhex("8208" "0001" "0003612f62" "00").data()), 1);
    EXPECT_EQ(mq_pkt_msg_id(unhex("a207" "0003" "0003612f62").data()), 3);
    auto connect = unhex("1017" "00064d514973647003" "c2" "012c" "0003616263" "000175" "000170");
    // 25 is the 23 bytes of remaining length plus the type byte and one length byte. CONNECT
    // carries no packet id, which the next check expects to read as 0.
    EXPECT_EQ(mq_pkt_check(connect.data(), uint32_t(connect.size())), 25);
    EXPECT_EQ(mq_pkt_msg_id(connect.data()), 0);
}

// The serialisers alone write into the caller's buffer: a size query, a
// buffer one byte short (refused, untouched), and the exact size.
TEST(MqttSerialise, IntoTheCallersBuffer) {
    // Static so that the lambdas can use it without capturing; a lambda with a capture would not
    // convert to the plain function pointer Ser.
    static mq_broker broker{};
    mq_pkt_init(&broker, "abc");
    mq_pkt_set_auth(&broker, "u", "p");
    using Ser = int32_t (*)(uint8_t *, uint32_t);
    struct Row {
        Ser ser;
        const char *bytes;  // empty: refused with MQ_PKT_ERR_PARAM
    } rows[] = {
        {[](uint8_t *b, uint32_t c) { return mq_ser_connect(&broker, b, c); },
         "1017" "00064d514973647003" "c2" "012c" "0003616263" "000175" "000170"},
        {[](uint8_t *b, uint32_t c) {
             return mq_ser_publish("a/b", reinterpret_cast<const uint8_t *>("hi"), 2, 1, 1, 1, b, c);
         },
         "3309" "0003612f62" "0001" "6869"},
        // QoS 3 is reserved: refused, never sent as QoS 0.
        {[](uint8_t *b, uint32_t c) { return mq_ser_publish("t", reinterpret_cast<const uint8_t *>("x"), 1, 0, 3, 9, b, c); },
         ""},
        {[](uint8_t *b, uint32_t c) { return mq_ser_puback(7, b, c); }, "40020007"},
        {[](uint8_t *b, uint32_t c) {
             // The serialiser takes the packet id from its caller, here 2, where
             // mqtt_multi_topics_subscribe draws it from the broker's counter.
             const char *t[] = {"a", "bc"};
             return mq_ser_subscribe(2, t, 2, b, c);
         },
         "820b" "0002" "00016100" "0002626300"},
        {[](uint8_t *b, uint32_t c) { return mq_ser_unsubscribe("a/b", 3, b, c); }, "a207" "0003" "0003612f62"},
        {[](uint8_t *b, uint32_t c) { return mq_ser_ping(b, c); }, "c000"},
        {[](uint8_t *b, uint32_t c) { return mq_ser_disconnect(b, c); }, "e000"},
        {[](uint8_t *b, uint32_t c) { return mq_ser_connect(nullptr, b, c); }, ""},
        {[](uint8_t *b, uint32_t c) { return mq_ser_publish(nullptr, nullptr, 0, 0, 0, 0, b, c); }, ""},
        {[](uint8_t *b, uint32_t c) { return mq_ser_publish("t", nullptr, 1, 0, 0, 0, b, c); }, ""},
        {[](uint8_t *b, uint32_t c) { return mq_ser_publish("t", nullptr, 0, 0, 1, 0, b, c); }, ""},
        {[](uint8_t *b, uint32_t c) { return mq_ser_puback(0, b, c); }, ""},
        {[](uint8_t *b, uint32_t c) {
             // A null in the second place must refuse the whole list, not yield a packet with the
             // first topic alone.
             const char *t[] = {"a", nullptr};
             return mq_ser_subscribe(2, t, 1, b, c);
         },
         ""},
        {[](uint8_t *b, uint32_t c) {
             const char *t[] = {"a"};
             return mq_ser_subscribe(1, t, 0, b, c);
         },
         ""},
        {[](uint8_t *b, uint32_t c) {
             // 70000 characters do not fit the two-byte length field of an MQTT string, whose
             // largest value is 65535. Static, so the string is built once although the row is
             // called twice.
             static const std::string huge(70000, 'h');
             return mq_ser_unsubscribe(huge.c_str(), 1, b, c);
         },
         ""},
    };
    for (const Row &r : rows) {
        std::vector<uint8_t> want = unhex(r.bytes);
        // Eight spare bytes filled with 0xEE show a write past the end, and also a write made
        // before a refusal. For PUBACK the buffer is 12 bytes, of which 4 may change.
        std::vector<uint8_t> buf(want.size() + 8, 0xEE);
        if (want.empty()) {
            // Bad arguments are refused in the size query too, so a caller learns of them before
            // providing a buffer.
            EXPECT_EQ(r.ser(nullptr, 0), MQ_PKT_ERR_PARAM);
            EXPECT_EQ(r.ser(buf.data(), uint32_t(buf.size())), MQ_PKT_ERR_PARAM);
            EXPECT_EQ(buf, std::vector<uint8_t>(buf.size(), 0xEE));
            continue;
        }
        EXPECT_EQ(r.ser(nullptr, 0), int32_t(want.size())) << r.bytes;
        // One byte short must give the space error and leave even the bytes that would have fitted
        // unwritten, so a caller never finds half a packet.
        EXPECT_EQ(r.ser(buf.data(), uint32_t(want.size() - 1)), MQ_PKT_ERR_SPACE) << r.bytes;
        EXPECT_EQ(buf, std::vector<uint8_t>(buf.size(), 0xEE)) << r.bytes;
        ASSERT_EQ(r.ser(buf.data(), uint32_t(want.size())), int32_t(want.size())) << r.bytes;
        EXPECT_EQ(hex(buf.data(), want.size()), r.bytes);
        // The byte just after the packet still holds the fill, so the serialiser kept to the exact
        // capacity it was given.
        EXPECT_EQ(buf[want.size()], 0xEE) << r.bytes;
        EXPECT_EQ(mq_pkt_check(buf.data(), uint32_t(want.size())), int32_t(want.size())) << r.bytes;
    }
}

TEST(MqttBuild, PublishOfTheExampleSizeUsesTwoLengthBytes) {
    Codec c;
    std::string topic(40, 't');
    std::vector<uint8_t> msg(100, 'm');
    ASSERT_EQ(mq_pkt_publish(&c.b, topic.c_str(), msg.data(), 100, 0, 1, 1), 1);
    const auto &p = c.cap.sent.back();
    // The remaining length is 2 + 40 for the topic, 2 for the id and 100 for the message: 144. Its
    // low seven bits are 16, sent as 0x90 with the continuation bit, then 01 for the one 128. With
    // the type byte the packet is 147 bytes.
    EXPECT_EQ(hex(p.data(), 3), "329001");
    EXPECT_EQ(mq_pkt_rem_len(p.data()), 144);
    EXPECT_EQ(p.size(), 147u);
}

TEST(MqttBuild, MessageIdsCountUpSkipZeroAndSurviveReconnection) {
    Codec c;
    uint16_t id = 0;
    ASSERT_EQ(mq_pkt_next_msg_id(&c.b, 1, &id), 0);
    EXPECT_EQ(id, 1);
    // SUBSCRIBE and UNSUBSCRIBE draw from the same counter as mq_pkt_next_msg_id and report the id
    // through the pointer, so the sequence runs on across all three calls.
    ASSERT_EQ(mq_pkt_subscribe(&c.b, "x", &id), 1);
    EXPECT_EQ(id, 2);
    // The output is overwritten with 0 but the counter does not move: the UNSUBSCRIBE that follows
    // gets 3, not 4.
    ASSERT_EQ(mq_pkt_next_msg_id(&c.b, 0, &id), 0);
    EXPECT_EQ(id, 0);  // QoS 0 takes no id
    ASSERT_EQ(mq_pkt_unsubscribe(&c.b, "x", &id), 1);
    EXPECT_EQ(id, 3);
    c.b.socket_info = nullptr;  // a reconnection keeps the counter
    c.b.socket_info = &c.cap;
    ASSERT_EQ(mq_pkt_next_msg_id(&c.b, 2, &id), 0);
    EXPECT_EQ(id, 4);
    // message_id holds the next id to hand out, so setting it to 65535 makes the next call return
    // 65535 itself, and the one after it wraps.
    c.b.message_id = 65535;
    ASSERT_EQ(mq_pkt_next_msg_id(&c.b, 1, &id), 0);
    EXPECT_EQ(id, 65535);
    ASSERT_EQ(mq_pkt_subscribe(&c.b, "x", &id), 1);
    EXPECT_EQ(id, 1);  // 0 is never used after the wrap
    // Offset 2 is where the id starts, after the type byte and a single length byte. This shows
    // that the wrapped id went on the wire and not only into the output variable.
    EXPECT_EQ(hex(c.cap.sent.back().data() + 2, 2), "0001");
}

TEST(MqttBuild, RefusalsAndShortSends) {
    Codec c;
    c.cap.short_by = 1;
    // A short send has its own result for CONNECT, -6, while PUBLISH and PING give -4; callers
    // that tell them apart rely on these values.
    EXPECT_EQ(mq_pkt_connect(&c.b), -6);
    EXPECT_EQ(mq_pkt_publish(&c.b, "t", nullptr, 0, 0, 0, 0), -4);
    EXPECT_EQ(mq_pkt_ping(&c.b), -4);
    c.cap.short_by = 0;
    EXPECT_EQ(mq_pkt_publish(&c.b, "t", nullptr, 0, 0, 1, 0), MQ_PKT_ERR_PARAM);  // id 0 at QoS 1
    EXPECT_EQ(mq_pkt_publish(&c.b, nullptr, nullptr, 0, 0, 0, 0), MQ_PKT_ERR_PARAM);
    EXPECT_EQ(mq_pkt_publish(&c.b, "t", nullptr, 0, 0, 3, 7), MQ_PKT_ERR_PARAM);  // reserved QoS
    EXPECT_EQ(mq_pkt_publish(&c.b, "t", nullptr, 0, 0, 200, 7), MQ_PKT_ERR_PARAM);
    EXPECT_EQ(mq_pkt_puback(&c.b, 0), MQ_PKT_ERR_PARAM);
    const char *with_null[] = {"a", nullptr};
    // The valid first topic is not sent on its own: the list is refused as a whole, which the
    // count of sent packets below confirms.
    EXPECT_EQ(mqtt_multi_topics_subscribe(&c.b, 2, with_null, nullptr), -1);
    EXPECT_EQ(mqtt_multi_topics_subscribe(&c.b, 0, with_null, nullptr), -1);
    EXPECT_EQ(mqtt_multi_topics_subscribe(&c.b, 1, nullptr, nullptr), -1);
    std::string huge(70000, 'h');
    EXPECT_EQ(mq_pkt_subscribe(&c.b, huge.c_str(), nullptr), MQ_PKT_ERR_PARAM);
    mq_broker unset{};
    mq_pkt_init(&unset, "x");
    EXPECT_EQ(mq_pkt_ping(&unset), MQ_PKT_ERR_PARAM);  // no send operation
    // The three are the CONNECT, PUBLISH and PING reported as short. The refusals after them added
    // nothing, so arguments are checked before the send operation is called.
    EXPECT_EQ(c.cap.sent.size(), 3u);
    // Over-long texts are cut to the fields.
    mq_broker b{};
    std::string id(80, 'i'), user(80, 'u'), pass(80, 'p');
    mq_pkt_init(&b, id.c_str());
    mq_pkt_set_auth(&b, user.c_str(), pass.c_str());
    // Reading the field as a C string also checks that a terminating zero follows the 49
    // characters kept; the same goes for the 40 of the user name and the 16 of the password.
    EXPECT_EQ(std::string(b.client_id), std::string(49, 'i'));
    EXPECT_EQ(std::string(b.username), std::string(40, 'u'));
    EXPECT_EQ(std::string(b.password), std::string(16, 'p'));
    mq_pkt_set_auth(&b, "", nullptr);  // empty or absent leaves them
    EXPECT_EQ(std::string(b.username), std::string(40, 'u'));
}

TEST(MqttBuild, VariableLengthBoundaries) {
    // The rows sit on both sides of each step where the length field grows by a byte, at 128,
    // 16384 and 2097152, since each byte carries seven bits. 128 becomes 80 01: no low bits with
    // the continuation bit set, then one times 128.
    struct Row {
        uint32_t rem;
        const char *len_bytes;
    } rows[] = {{127, "7f"},         {128, "8001"},         {16383, "ff7f"},
                {16384, "808001"},   {2097151, "ffff7f"},   {2097152, "80808001"}};
    for (const auto &r : rows) {
        Codec c;
        // topic "t": 3 bytes of variable header at QoS 0.
        std::vector<uint8_t> msg(r.rem - 3, 0x5a);
        ASSERT_EQ(mq_pkt_publish(&c.b, "t", msg.data(), uint32_t(msg.size()), 0, 0, 0), 1);
        const auto &p = c.cap.sent.back();
        // Two hex digits make one byte, so "8001" gives nb = 2.
        size_t nb = std::string(r.len_bytes).size() / 2;
        EXPECT_EQ(hex(p.data() + 1, nb), r.len_bytes) << r.rem;
        EXPECT_EQ(mq_pkt_rem_len_bytes(p.data()), int(nb));
        EXPECT_EQ(mq_pkt_rem_len(p.data()), int32_t(r.rem));
        EXPECT_EQ(mq_pkt_check(p.data(), uint32_t(p.size())), int32_t(p.size()));
        EXPECT_EQ(mq_pkt_check(p.data(), uint32_t(p.size() - 1)), 0);  // one byte short: incomplete
        const uint8_t *pl = nullptr;
        EXPECT_EQ(mq_pkt_payload_ptr(p.data(), &pl), msg.size());
        // The payload starts after the type byte, the nb length bytes and the 3 bytes of topic.
        // For a remaining length of 128 that is offset 6, with 125 payload bytes behind it.
        EXPECT_EQ(pl, p.data() + 1 + nb + 3);
    }
}

TEST(MqttParse, ReceivedPacketsAgainstByteVectors) {
    // msg_id is 0 for packets that carry none: CONNACK, PINGRESP and a QoS-0 PUBLISH. The id
    // 0x0102 has two different bytes, so reading them in the wrong order would show as 0x0201.
    struct Row {
        const char *bytes;
        int type;
        uint16_t msg_id;
    } rows[] = {
        {"20020000", MQ_PKT_CONNACK, 0},   {"9003000100", MQ_PKT_SUBACK, 1},  {"40020007", MQ_PKT_PUBACK, 7},
        {"d000", MQ_PKT_PINGRESP, 0},      {"b0020003", MQ_PKT_UNSUBACK, 3},  {"3007" "0003612f62" "6869", MQ_PKT_PUBLISH, 0},
        {"3209" "0003612f62" "0102" "6869", MQ_PKT_PUBLISH, 0x0102},
    };
    for (const auto &r : rows) {
        auto p = unhex(r.bytes);
        EXPECT_EQ(mq_pkt_check(p.data(), uint32_t(p.size())), int32_t(p.size())) << r.bytes;
        EXPECT_EQ(MQ_PKT_TYPE(p.data()), r.type);
        EXPECT_EQ(mq_pkt_msg_id(p.data()), r.msg_id) << r.bytes;
    }
    auto pub = unhex("3209" "0003612f62" "0102" "6869");
    // mq_pkt_topic and mq_pkt_payload copy into the caller's array and are given no size, so the
    // array must be large enough beforehand. The strings are built from the returned lengths and
    // need no terminator.
    uint8_t topic[8] = {0}, payload[8] = {0};
    EXPECT_EQ(mq_pkt_topic(pub.data(), topic), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(topic), 3), "a/b");
    EXPECT_EQ(mq_pkt_payload(pub.data(), payload), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(payload), 2), "hi");
    // Not a PUBLISH: no topic, no payload.
    auto ack = unhex("40020007");
    // Starts out non-null, so the null found afterwards was written by the call.
    const uint8_t *ptr = ack.data();
    EXPECT_EQ(mq_pkt_topic_ptr(ack.data(), &ptr), 0);
    EXPECT_EQ(ptr, nullptr);
    EXPECT_EQ(mq_pkt_payload_ptr(ack.data(), &ptr), 0u);
}

TEST(MqttParse, LongTopicOffsetsUseTheFullTopicLength) {
    Codec c;
    // 300 is 0x012c, so both bytes of the topic length count. An offset computed from the low byte
    // alone would use 44 and find the id and payload inside the topic.
    std::string topic(300, 'q');
    ASSERT_EQ(mq_pkt_publish(&c.b, topic.c_str(), reinterpret_cast<const uint8_t *>("body"), 4, 0, 1, 0x4242), 1);
    auto p = c.cap.sent.back();
    p[0] = 0x32;
    ASSERT_GT(mq_pkt_check(p.data(), uint32_t(p.size())), 0);
    EXPECT_EQ(mq_pkt_msg_id(p.data()), 0x4242);
    const uint8_t *t = nullptr;
    EXPECT_EQ(mq_pkt_topic_ptr(p.data(), &t), 300);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(t), 300), topic);
    const uint8_t *pl = nullptr;
    ASSERT_EQ(mq_pkt_payload_ptr(p.data(), &pl), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(pl), 4), "body");
}

TEST(MqttParse, MalformedPacketsAreRefused) {
    // The two results mean different things to a reader: 0 asks for more bytes, as read_packet
    // below does, while -1 can't be cured by more data. So 3006 with a topic length of 16 inside a
    // 6-byte body is -1, but 3010 with only 5 of its 16 bytes present is 0.
    struct Row {
        const char *bytes;
        int32_t expect;  // -1 malformed, 0 incomplete
    } rows[] = {
        {"30ffffffff01", -1},              // fifth length byte
        {"3080", 0},                       // length continues past the data
        {"30", 0},                         // only the first byte
        {"3006" "0010" "61626364", -1},    // topic longer than the packet
        {"3201" "00", -1},                 // no room for a topic length
        {"3204" "0001" "61" "00", -1},     // QoS 1 without room for the id
        {"3205" "0001" "61" "0000", -1},   // packet id 0
        {"3603" "000161", -1},             // QoS 3
        {"200300000", -1},                 // CONNACK of 3 bytes
        {"d00100", -1},                    // PINGRESP with a body
        {"40020000", -1},                  // PUBACK id 0
        {"9002" "0001", -1},               // SUBACK without a return code
        {"0000", -1},                      // type 0
        {"f000", -1},                      // type 15
        {"3010" "0003612f62", 0},          // body not yet received
    };
    for (const auto &r : rows) {
        auto p = unhex(r.bytes);
        EXPECT_EQ(mq_pkt_check(p.data(), uint32_t(p.size())), r.expect) << r.bytes;
    }
    auto five = unhex("30ffffffff01");
    // The readers cope with malformed bytes by themselves, without mq_pkt_check having been called
    // first: the lengths give -1, and the topic, payload and id below give 0.
    EXPECT_EQ(mq_pkt_rem_len_bytes(five.data()), -1);
    EXPECT_EQ(mq_pkt_rem_len(five.data()), -1);
    auto bad_topic = unhex("3006" "0010" "61626364");
    const uint8_t *t = bad_topic.data();
    EXPECT_EQ(mq_pkt_topic_ptr(bad_topic.data(), &t), 0);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(mq_pkt_payload_ptr(bad_topic.data(), &t), 0u);
    EXPECT_EQ(mq_pkt_msg_id(bad_topic.data()), 0);
    EXPECT_EQ(mq_pkt_check(nullptr, 4), 0);
}

// --- A session with mosquitto -----------------------------------------------

int sock_send(void *info, const uint8_t *buf, uint32_t len) {
    // The descriptor itself travels in the pointer value; socket_info is not an address here and
    // must not be dereferenced.
    int fd = int(reinterpret_cast<intptr_t>(info));
    uint32_t done = 0;
    // A stream socket may accept only part of the buffer, so the rest is offered again. On an
    // error the count so far is returned, and the codec sees a short send.
    while (done < len) {
        // MSG_NOSIGNAL turns a write to a connection the broker has closed into an error return;
        // otherwise SIGPIPE would end the whole test process.
        ssize_t n = send(fd, buf + done, len - done, MSG_NOSIGNAL);
        if (n <= 0) return int(done);
        done += uint32_t(n);
    }
    return int(done);
}

// Reads one whole packet (bounded by 5 s).
std::vector<uint8_t> read_packet(int fd, std::vector<uint8_t> &pending) {
    for (int i = 0; i < 250; ++i) {
        // Bytes already held are checked before the socket is polled, because one recv may bring
        // two packets and the second would otherwise wait for data that never comes.
        int32_t n = mq_pkt_check(pending.data(), uint32_t(pending.size()));
        // An empty result stands for a malformed packet, a closed connection and a time-out alike,
        // so callers can only test for emptiness.
        if (n < 0) return {};
        if (n > 0) {
            std::vector<uint8_t> p(pending.begin(), pending.begin() + n);
            // Only the returned packet is removed; the start of the next one stays in pending for
            // the following call.
            pending.erase(pending.begin(), pending.begin() + n);
            return p;
        }
        pollfd pfd{fd, POLLIN, 0};
        // Each quiet turn costs at most 20 ms, and 250 of them make the 5 s.
        if (poll(&pfd, 1, 20) <= 0) continue;
        uint8_t buf[4096];
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0) return {};
        pending.insert(pending.end(), buf, buf + r);
    }
    return {};
}

TEST(MqttBroker, SessionWithMosquitto) {
    tt::TempDir dir;
    int port = -1;
    tt::Process broker;
    int fd = -1;
    // A free port can be taken by another process before the broker binds it, so a failed
    // connection stops the broker and tries again with a newly chosen port, three times at most.
    for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
        port = tt::free_port();
        dir.write("mosquitto.conf", "listener " + std::to_string(port) +
                                        " 127.0.0.1\nallow_anonymous true\npersistence false\n");
        ASSERT_TRUE(broker.start({"/usr/sbin/mosquitto", "-v", "-c", dir.file("mosquitto.conf")},
                                 dir.file("mosquitto.log")));
        fd = tt::wait_connect(port, 3000);
        if (fd < 0) broker.stop();
    }
    ASSERT_GE(fd, 0) << dir.read("mosquitto.log");

    mq_broker b{};
    mq_pkt_init(&b, "kova-dev-01");
    mq_pkt_set_auth(&b, "kova-dev-01", "secret");
    mq_pkt_set_alive(&b, 60);
    b.socket_info = reinterpret_cast<void *>(intptr_t(fd));
    b.send = sock_send;
    // Lives as long as the connection: bytes read beyond one packet belong to the next read_packet
    // call.
    std::vector<uint8_t> pending;

    ASSERT_EQ(mq_pkt_connect(&b), 1);
    auto p = read_packet(fd, pending);
    ASSERT_EQ(hex(p), "20020000");  // CONNACK accepted

    uint16_t sub_id = 0;
    // The client subscribes to the topic it publishes on, so the broker sends each message back
    // and one connection tests both directions.
    ASSERT_EQ(mq_pkt_subscribe(&b, "smart/device/in/kova-dev-01", &sub_id), 1);
    p = read_packet(fd, pending);
    ASSERT_EQ(p.size(), 5u);
    EXPECT_EQ(MQ_PKT_TYPE(p.data()), MQ_PKT_SUBACK);
    EXPECT_EQ(mq_pkt_msg_id(p.data()), sub_id);
    EXPECT_EQ(p[4], 0);  // granted QoS 0

    const std::string msg0 = "{\"qos\":0}";
    ASSERT_EQ(mq_pkt_publish(&b, "smart/device/in/kova-dev-01", reinterpret_cast<const uint8_t *>(msg0.data()),
                             uint32_t(msg0.size()), 0, 0, 0),
              1);
    // A QoS-0 PUBLISH gets no PUBACK, so the next packet must be the echoed message.
    p = read_packet(fd, pending);
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(MQ_PKT_TYPE(p.data()), MQ_PKT_PUBLISH);
    const uint8_t *pl = nullptr;
    uint32_t n = mq_pkt_payload_ptr(p.data(), &pl);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(pl), n), msg0);

    uint16_t pub_id = 0;
    // PUBLISH does not draw its own id as SUBSCRIBE does; the caller takes one first and keeps it
    // to match the PUBACK.
    mq_pkt_next_msg_id(&b, 1, &pub_id);
    std::string big(20000, 'z');  // three length bytes on the wire
    ASSERT_EQ(mq_pkt_publish(&b, "smart/device/in/kova-dev-01", reinterpret_cast<const uint8_t *>(big.data()),
                             uint32_t(big.size()), 0, 1, pub_id),
              1);
    bool acked = false, delivered = false;
    // The PUBACK and the echoed message may come in either order, so two packets are read and
    // sorted by type, and both flags must be set at the end.
    for (int i = 0; i < 2; ++i) {
        p = read_packet(fd, pending);
        ASSERT_FALSE(p.empty());
        if (MQ_PKT_TYPE(p.data()) == MQ_PKT_PUBACK) {
            EXPECT_EQ(mq_pkt_msg_id(p.data()), pub_id);
            acked = true;
        } else if (MQ_PKT_TYPE(p.data()) == MQ_PKT_PUBLISH) {
            // Room for the 27 characters of the topic; the copy is not bounded by the array's
            // size.
            uint8_t topic[64];
            uint16_t tl = mq_pkt_topic(p.data(), topic);
            EXPECT_EQ(std::string(reinterpret_cast<char *>(topic), tl), "smart/device/in/kova-dev-01");
            EXPECT_EQ(mq_pkt_payload_ptr(p.data(), &pl), big.size());
            delivered = true;
        }
    }
    EXPECT_TRUE(acked);
    EXPECT_TRUE(delivered);

    ASSERT_EQ(mq_pkt_ping(&b), 1);
    p = read_packet(fd, pending);
    EXPECT_EQ(hex(p), "d000");

    uint16_t unsub_id = 0;
    ASSERT_EQ(mq_pkt_unsubscribe(&b, "smart/device/in/kova-dev-01", &unsub_id), 1);
    p = read_packet(fd, pending);
    EXPECT_EQ(MQ_PKT_TYPE(p.data()), MQ_PKT_UNSUBACK);
    EXPECT_EQ(mq_pkt_msg_id(p.data()), unsub_id);

    ASSERT_EQ(mq_pkt_disconnect(&b), 1);
    // The broker closes the connection after DISCONNECT.
    uint8_t tmp[16];
    pollfd pfd{fd, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 3000), 1);
    // A return of 0 is an orderly close with nothing left unread. The poll before it limits the
    // wait to 3 s, so a broker that keeps the connection open fails the test instead of hanging
    // it.
    EXPECT_EQ(recv(fd, tmp, sizeof tmp, 0), 0);
    close(fd);
    broker.stop();
    std::string log = dir.read("mosquitto.log");
    // The broker's own view of the CONNECT: p1 is protocol 3.1, c1 a clean session, and k60 the
    // keep-alive set through mq_pkt_set_alive. This confirms the fields with a parser other than
    // the codec's own.
    EXPECT_NE(log.find("as kova-dev-01 (p1, c1, k60, u'kova-dev-01')"), std::string::npos) << log;
    EXPECT_NE(log.find("Received DISCONNECT from kova-dev-01"), std::string::npos) << log;
}

}  // namespace
