// The station's STUN codec on the command line, for the python3-aioice
// cross-check:
//   stun_codec_peer check KEY                  an ICE check request (hex)
//   stun_codec_peer answer KEY IP PORT         a signed Binding success (hex)
//   stun_codec_peer error KEY CODE             a signed Binding error (hex)
//   stun_codec_peer decode HEX KEY             verifies and lists a message
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fake_timers.h"
#include "kova_stun_session.h"
#include "test_bytes.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Holds the first packet a session sends. The send callback fills it and print_hex reads it, so a
// command must have its session send before it prints.
Bytes g_out;

// Messages go out through a session, as the ICE agent's do.
struct Session {
    // Must outlive the session, which keeps using these timer hooks. The destructor body destroys
    // s before the members go, so this holds.
    kova_test::FakeTimers timers;
    kova_p2p_stun_session *s = nullptr;
    kova_p2p_stun_cred cred{};
    explicit Session(const std::string &user, const std::string &key) {
        kova_p2p_stun_config c;
        kova_p2p_stun_config_default(&c);
        c.use_fingerprint = 1;
        c.timer_ops = kova_test::FakeTimers::ops();
        c.timer_user = timers.user();
        c.send = [](kova_p2p_stun_session *, void *, const uint8_t *d, uint32_t n, const kova_p2p_sockaddr *) {
            // Only the first packet is kept; a later send, such as a retransmission, leaves the
            // output unchanged.
            if (g_out.empty()) g_out.assign(d, d + n);
        };
        kova_p2p_stun_session_create(&c, &s);
        cred.type = KOVA_P2P_STUN_CRED_SHORT_TERM;
        snprintf(cred.username, sizeof cred.username, "%s", user.c_str());
        memcpy(cred.key, key.data(), key.size());
        cred.key_len = (uint32_t)key.size();
        // The callback reads cred through this each time the session asks, so changes made to cred
        // after construction still take effect. A Session must therefore stay at the address where
        // it was built.
        kova_p2p_stun_auth_cred ac = {this, [](void *u, int, int, const kova_p2p_str_t *, kova_p2p_stun_cred *out) {
                                          *out = static_cast<Session *>(u)->cred;
                                          return 0;
                                      },
                                      nullptr};
        kova_p2p_stun_session_set_credential(s, &ac);
    }
    ~Session() { kova_p2p_stun_session_destroy(s); }
};

void print_hex() { printf("%s\n", kova_test::hex(g_out).c_str()); }

int cmd_check(const std::string &key) {
    // Ufrags of 31 characters each: the longest the station carries.
    std::string user = std::string(31, 'R') + ":" + std::string(31, 'L');
    // The name is 31 + 1 + 31 = 63 bytes, not a multiple of four, so the USERNAME attribute also
    // exercises STUN's padding to 64.
    Session s(user, key);
    kova_p2p_stun_request t;
    memset(&t, 0, sizeof t);
    t.msg.type = KOVA_P2P_STUN_BINDING_REQUEST;
    kova_p2p_sockaddr_parse(&t.dst, "198.18.0.2", 40000);
    // The decode command prints this in decimal, as 1862270975.
    kova_p2p_stun_msg_add_uint_attr(&t.msg, KOVA_P2P_STUN_ATTR_PRIORITY, 0x6EFFFFFF);
    kova_p2p_stun_msg_add_empty_attr(&t.msg, KOVA_P2P_STUN_ATTR_USE_CANDIDATE);
    // The two 32-bit halves differ, so a truncated value or swapped halves would show up in the
    // peer's output.
    kova_p2p_stun_msg_add_uint64_attr(&t.msg, KOVA_P2P_STUN_ATTR_ICE_CONTROLLING, 0xFFFFFFFF12345678ull);
    int r = kova_p2p_stun_session_send_request(s.s, nullptr, &t);
    // Cleared before the result is tested, so the attributes are released on failure too.
    kova_p2p_stun_msg_clear(&t.msg);
    if (r != 0) return 1;
    print_hex();
    return 0;
}

// Serves both response commands: answer passes an address and code 0, error passes a null ip and
// its code.
int cmd_answer(const std::string &key, const char *ip, int port, int code) {
    Session s("", key);
    // cred started zeroed and the empty user wrote only a terminator, so this one character makes
    // the name "x".
    s.cred.username[0] = 'x';  // responses are signed when a user and key exist
    kova_p2p_stun_msg *req = nullptr;
    // No request arrives here; this one exists only to give the response something to reply to.
    kova_p2p_stun_msg_create(KOVA_P2P_STUN_BINDING_REQUEST, KOVA_P2P_STUN_MAGIC, nullptr, &req);
    kova_p2p_stun_request extra;
    memset(&extra, 0, sizeof extra);
    kova_p2p_sockaddr a;
    // Parsed even for errors, because respond also takes it as the destination; only a success
    // reports it as an attribute.
    kova_p2p_sockaddr_parse(&a, ip ? ip : "198.18.0.1", (uint16_t)port);
    if (ip) kova_p2p_stun_msg_add_sockaddr_attr(&extra.msg, KOVA_P2P_STUN_ATTR_XOR_MAPPED_ADDR, 1, &a);
    int r = kova_p2p_stun_session_respond(s.s, nullptr, req, &extra, (uint32_t)code, nullptr, &a);
    kova_p2p_stun_msg_clear(&extra.msg);
    kova_p2p_stun_msg_destroy(req);
    if (r != 0) return 1;
    print_hex();
    return 0;
}

int cmd_decode(const std::string &hexmsg, const std::string &key) {
    Bytes pkt = kova_test::unhex(hexmsg);
    kova_p2p_stun_msg *m = nullptr;
    int r = kova_p2p_stun_msg_decode(pkt.data(), (uint32_t)pkt.size(), 3, &m, nullptr, nullptr);
    if (r != 0) {
        printf("decode %d\n", r);
        return 1;
    }
    // Stays null when the message has no USERNAME, and the request check then gets an empty name.
    auto *un = reinterpret_cast<kova_p2p_stun_string_attr *>(kova_p2p_stun_msg_find_attr(m, KOVA_P2P_STUN_ATTR_USERNAME, 0));
    // A request is checked against the name it carries itself, so the outcome turns on the key. A
    // response is checked with the key alone.
    if (KOVA_P2P_STUN_IS_REQUEST(m->type))
        r = kova_p2p_stun_auth_check_request(pkt.data(), (uint32_t)pkt.size(), m, un ? un->value.ptr : "",
                                             reinterpret_cast<const uint8_t *>(key.data()), (uint32_t)key.size());
    else
        r = kova_p2p_stun_authenticate_response(pkt.data(), (uint32_t)pkt.size(), m,
                                                reinterpret_cast<const uint8_t *>(key.data()), (uint32_t)key.size());
    // A failed check does not stop the listing or change the exit status; callers must read this
    // line.
    printf("type 0x%04x\nintegrity %d\n", m->type, r);
    for (uint32_t i = 0; i < m->attr_count; ++i) {
        kova_p2p_stun_attr_hdr *a = m->attr[i];
        printf("%s ", kova_p2p_stun_get_attr_name(a->type));
        switch (a->type) {
        case KOVA_P2P_STUN_ATTR_USERNAME:
        case KOVA_P2P_STUN_ATTR_SOFTWARE: {
            auto *s = reinterpret_cast<kova_p2p_stun_string_attr *>(a);
            // The length bounds the print, since STUN strings carry no terminator on the wire.
            printf("%.*s", (int)s->value.len, s->value.ptr);
            break;
        }
        case KOVA_P2P_STUN_ATTR_PRIORITY: printf("%u", reinterpret_cast<kova_p2p_stun_uint_attr *>(a)->value); break;
        case KOVA_P2P_STUN_ATTR_ICE_CONTROLLED:
        case KOVA_P2P_STUN_ATTR_ICE_CONTROLLING: printf("%llu", (unsigned long long)kova_p2p_stun_get_uint64_value(a)); break;
        case KOVA_P2P_STUN_ATTR_XOR_MAPPED_ADDR: {
            char b[80];
            printf("%s", kova_p2p_sockaddr_print(&reinterpret_cast<kova_p2p_stun_sockaddr_attr *>(a)->sockaddr, b, sizeof b, 1));
            break;
        }
        case KOVA_P2P_STUN_ATTR_ERROR_CODE: {
            auto *e = reinterpret_cast<kova_p2p_stun_errcode_attr *>(a);
            printf("%u %.*s", e->err_code, (int)e->reason.len, e->reason.ptr);
            break;
        }
        // Other attributes, such as the valueless USE_CANDIDATE, are listed by name only.
        default: break;
        }
        printf("\n");
    }
    kova_p2p_stun_msg_destroy(m);
    return 0;
}

}  // namespace

// argc includes the program name, so answer with its three arguments needs 5. Exit status is 0
// when done, 1 when the codec fails and 2 for wrong usage.
int main(int argc, char **argv) {
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "check" && argc == 3) return cmd_check(argv[2]);
    if (cmd == "answer" && argc == 5) return cmd_answer(argv[2], argv[3], atoi(argv[4]), 0);
    if (cmd == "error" && argc == 4) return cmd_answer(argv[2], nullptr, 0, atoi(argv[3]));
    if (cmd == "decode" && argc == 4) return cmd_decode(argv[2], argv[3]);
    fprintf(stderr, "usage: stun_codec_peer check KEY | answer KEY IP PORT | error KEY CODE | decode HEX KEY\n");
    return 2;
}
