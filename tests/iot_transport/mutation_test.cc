// Mutated input for the parsers of outside data: MQTT packets, cloud
// frames and HTTP responses with bytes flipped, cut or extended must give a clean result or a
// clean refusal (ASan and UBSan watch every access). The mutations come
// from a fixed-seed generator so a failure repeats.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "cloud_frame.h"
#include "http_inf.h"
#include "httpc.h"
#include "mem_pool.h"
#include "mqtt_packet.h"
#include "test_board.h"
#include "transport_test_util.h"

namespace {

// Three tests share one mutation step: mutate takes a copy of a valid seed, applies one randomly
// chosen edit and returns it, and the test hands the result to a parser. The seeds are taken in
// turn by i % seeds.size(), so each gets an equal or nearly equal share of the rounds. Every test
// owns a generator with a constant seed, and an added or removed draw therefore changes all inputs
// after it. Where a parser accepts its input, the test checks the returned lengths, pointers or
// text; where it refuses, it moves on or checks the error result.
std::vector<uint8_t> mutate(std::vector<uint8_t> v, std::mt19937 &rng) {
    std::uniform_int_distribution<int> op(0, 3), byte(0, 255);
    switch (op(rng)) {
        case 0:
            if (!v.empty()) v[rng() % v.size()] = uint8_t(byte(rng));
            break;
        case 1:
            // The new size is 0 to size - 1, so the cut removes at least one byte and may leave
            // nothing: 10 bytes become 0 to 9.
            if (!v.empty()) v.resize(rng() % v.size());
            break;
        case 2:
            v.push_back(uint8_t(byte(rng)));
            break;
        default:
            // Flipping one bit changes the byte for certain, while the random byte of case 0 may
            // equal the old one.
            if (!v.empty()) v[rng() % v.size()] ^= uint8_t(1u << (rng() % 8));
            break;
    }
    return v;
}

// Takes the place of a socket send and reports everything as sent. It replaces the vector's
// content, so the vector holds only what the latest call passed.
int capture(void *info, const uint8_t *buf, uint32_t len) {
    static_cast<std::vector<uint8_t> *>(info)->assign(buf, buf + len);
    return int(len);
}

TEST(Mutation, MqttPacketsNeverReadOutsideThemselves) {
    std::vector<std::vector<uint8_t>> seeds;
    std::vector<uint8_t> out;
    mq_broker b{};
    mq_pkt_init(&b, "dev");
    b.socket_info = &out;
    b.send = capture;
    // The long topic forces a two-byte remaining length: 2 + 200 for the topic, 2 for the message
    // id and 7 of payload make 211, above the 127 that one byte can hold.
    std::string topic(200, 't');
    mq_pkt_publish(&b, topic.c_str(), reinterpret_cast<const uint8_t *>("payload"), 7, 0, 1, 9);
    seeds.push_back(out);
    mq_pkt_publish(&b, "a/b", reinterpret_cast<const uint8_t *>("x"), 1, 0, 0, 0);
    seeds.push_back(out);
    for (const char *h : {"20020000", "9003000100", "40020007", "d000", "b0020003"}) seeds.push_back(tt::unhex(h));
    std::mt19937 rng(1234);
    for (int i = 0; i < 20000; ++i) {
        auto v = mutate(seeds[size_t(i) % seeds.size()], rng);
        // The parser sees exactly the bytes that arrived, in a buffer of
        // that size.
        std::vector<uint8_t> exact(v.begin(), v.end());
        int32_t n = mq_pkt_check(exact.data(), uint32_t(exact.size()));
        // A positive n is the length of the packet at the start of the buffer. It can be less than
        // the buffer when a byte was appended, so the checks below measure against n.
        ASSERT_LE(n, int32_t(exact.size()));
        if (n <= 0) continue;
        const uint8_t *p = nullptr;
        uint16_t tl = mq_pkt_topic_ptr(exact.data(), &p);
        if (p != nullptr) {
            ASSERT_LE(p + tl, exact.data() + n);
        }
        uint32_t pl = mq_pkt_payload_ptr(exact.data(), &p);
        if (p != nullptr) {
            // The payload is the rest of the packet, hence equality here where the topic only has
            // to fit.
            ASSERT_EQ(p + pl, exact.data() + n);
        }
        (void)mq_pkt_msg_id(exact.data());
    }
}

TEST(Mutation, CloudFramesAreOpenedOrRefusedCleanly) {
    kova_test::FakeClock clock;
    char pv[4] = "2.2", lpv[4] = "3.3", key[17] = "0123456789abcdef";
    cloud_frame_bind_gw(pv, lpv, key);
    struct Seed {
        uint8_t from;
        const char *version;
        std::vector<uint8_t> frame;
    };
    std::vector<Seed> seeds;
    for (auto [from, version] : {std::pair<uint8_t, const char *>{CLOUD_FRAME_MQTT, "2.2"},
                                 {CLOUD_FRAME_MQTT, "2.1"},
                                 {CLOUD_FRAME_LAN, "3.3"},
                                 {CLOUD_FRAME_LAN, "3.1"}}) {
        // The arrays hold three characters and the terminator, so a longer version string would
        // overflow them. The version must be in place before the frame is packed.
        std::strcpy(from == CLOUD_FRAME_MQTT ? pv : lpv, version);
        uint8_t *f = nullptr;
        uint32_t n = 0;
        ASSERT_EQ(pack_data_with_cmd(from, "{\"dps\":{\"1\":true,\"2\":\"text\"}}", 5, 3, &f, &n), 0);
        seeds.push_back({from, version, std::vector<uint8_t>(f, f + n)});
        Free(f);
    }
    std::mt19937 rng(99);
    int opened = 0;
    for (int i = 0; i < 8000; ++i) {
        const Seed &s = seeds[size_t(i) % seeds.size()];
        // Seeds of different versions alternate, so the version the frame was packed with is
        // restored each round; round 1 would otherwise open a 2.1 frame with 2.2 still set.
        std::strcpy(s.from == CLOUD_FRAME_MQTT ? pv : lpv, s.version);
        auto v = mutate(s.frame, rng);
        char *text = nullptr;
        op_ret rc = parse_data_with_cmd(s.from, v.data(), uint32_t(v.size()), &text);
        if (rc == 0) {
            ASSERT_NE(text, nullptr);
            (void)std::strlen(text);
            opened++;
            Free(text);
        } else {
            // A refusal must leave no text behind, because only the success branch frees it.
            ASSERT_EQ(text, nullptr);
        }
    }
    EXPECT_GT(opened, 0);  // LAN frames with a changed tail byte may still open
    // Unbinds before the local version and key arrays go out of scope.
    cloud_frame_bind_gw(nullptr, nullptr, nullptr);
}

// A session that has sent its request and reads the answer from the
// other end of a socket pair; the answer is written whole and the writing
// side closed, so every read ends at once.
http_session *answered_session(const std::vector<uint8_t> &answer) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return nullptr;
    size_t done = 0;
    while (done < answer.size()) {
        // Nobody reads until this function returns, so the answer must fit the socket's buffer or
        // this blocking send would never finish.
        ssize_t n = send(sv[1], answer.data() + done, answer.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += size_t(n);
    }
    close(sv[1]);
    auto *s = static_cast<http_session *>(Malloc(sizeof(http_session)));
    std::memset(s, 0, sizeof *s);
    s->buffer = static_cast<char *>(Malloc(HTTPC_BUF_SIZE));
    std::memset(s->buffer, 0, HTTPC_BUF_SIZE);
    s->socket = sv[0];
    s->hdr_fields = -1;
    s->state = HTTPC_STATE_SENT;
    s->outstanding = 1;
    std::strcpy(s->host, "127.0.0.1");
    return s;
}

TEST(Mutation, HttpResponsesAreReadOrRefusedCleanly) {
    const std::vector<std::string> seeds = {
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nKeep-Alive: timeout=5, max=9\r\n\r\nhello",
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n3;x=1\r\nfgh\r\n0\r\n\r\n",
        "HTTP/1.0 206 Partial\r\nAccept-Ranges: bytes\r\nContent-Length: 3\r\nConnection: close\r\n\r\nxyz",
        "HTTP/1.1 204 No Content\r\nServer: s\r\nLast-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n",
    };
    std::mt19937 rng(4321);
    for (int i = 0; i < 1500; ++i) {
        const std::string &seed = seeds[size_t(i) % seeds.size()];
        std::vector<uint8_t> v(seed.begin(), seed.end());
        for (int k = 0, n = 1 + int(rng() % 3); k < n; ++k) v = mutate(v, rng);
        http_session *s = answered_session(v);
        ASSERT_NE(s, nullptr);
        http_resp *r = nullptr;
        int rc = http_get_response_hdr(s, &r);
        if (rc == 0) {
            const char *value = nullptr;
            http_get_response_hdr_value(s, "Content-Length", &value);
            // Smaller than the 8-byte body of the chunked seed, so reading that body takes more
            // than one call.
            uint8_t buf[7];
            std::string body;
            // Bounded: a clean answer ends with 0, anything else with an error.
            for (int k = 0; k < 64; ++k) {
                int n = http_read_content(s, buf, sizeof buf);
                if (n <= 0) break;
                ASSERT_LE(n, int(sizeof buf));
                body.append(reinterpret_cast<char *>(buf), size_t(n));
            }
            // The body is part of the answer, so more bytes than were sent would mean some were
            // made up or returned twice.
            EXPECT_LE(body.size(), v.size());
        } else {
            EXPECT_LT(rc, 0);
        }
        http_inf_close(&s);
    }
}

}  // namespace
