// Wi-Fi credential sender: router SSID, password (AES-128-CBC) and token
// coded in multicast group addresses 226.a.b.c, one datagram per tick of a
// "cmmod" timer message.
#include "thing_config.h"

#include <cJSON.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>
#include <mutex>

#include "aes_codec.h"
#include "crc_calc.h"
#include "gw_cntl.h"
#include "thing_config_key.h"
#include "thing_config_test_hooks.h"
#include "uni_log.h"
#include "uni_msg_queue.h"
#include "uni_network.h"

namespace {

constexpr uint32_t kTickMs = 10;
constexpr uint32_t kPauseMs = 1000;
constexpr uint32_t kPauseEvery = 500;
// Sixty sends give each of the three preamble groups 20 turns before the SSID phase begins.
constexpr uint32_t kPreambleSends = 60;
constexpr uint8_t kRounds = 5;
// Converts the timeout to ticks at 10 ms each. Pauses are not counted in it: a timeout of 60 gives
// 6000 ticks, 12 of which wait a full second, so the run lasts about 72 seconds.
constexpr uint32_t kTicksPerSecond = 100;

const tc_group kPreamble[3] = {{{0x78, 0x59, 0x54}}, {{0x79, 0x54, 0x53}}, {{0x7A, 0x31, 0x30}}};

enum Phase : uint8_t { kPhPreamble, kPhSsid, kPhPasswd, kPhToken };

// One encoded field. Only the first n entries of g are valid, and a successful encode gives at
// least 3.
struct Field {
    tc_group g[TC_GROUP_MAX];
    uint8_t n = 0;
};

// State of one transmission. The timer message and the socket are plain handles without a
// destructor, so a published Sender has to go through finish() to release them.
struct Sender {
    int sock = -1;
    tm_msg *tm = nullptr;
    Field ssid, passwd, token;
    uint32_t timeout = 0;
    uint8_t round = 0;
    uint32_t tick = 0;
    uint32_t pauses = 0;
    uint32_t sent = 0;
};

// Guards g_tc, g_phase and g_cnt. It is not recursive, so take() must not be called while it is
// held.
std::mutex g_mu;
// Non-null while a transmission runs; whoever moves it out owns the cleanup.
std::unique_ptr<Sender> g_tc;
// Where the transmission stands is kept across transmissions.
Phase g_phase = kPhPreamble;
// Position within the current phase: sends made in the preamble, otherwise the index of the next
// group in the field.
uint32_t g_cnt = 0;

void close_sock(Sender &s) {
    if (s.sock >= 0) close(s.sock);
    s.sock = -1;
}

// Opens the socket on first use and closes it after a failed send, so the next tick tries a new
// one. The group of a failed tick is not repeated at once, because next_group() has already moved
// on.
void send_group(Sender &s, const tc_group &g) {
    if (s.sock < 0) {
        s.sock = unw_socket_create(UNW_TRANS_UDP);
        if (s.sock < 0) {
            PR_ERR("thing_config socket create failed");
            s.sock = -1;
            return;
        }
    }
    char text[20];
    std::snprintf(text, sizeof text, "226.%d.%d.%d", g.b[0], g.b[1], g.b[2]);
    // The information is in the destination address; the payload is just the first character of
    // the text.
    if (unw_send_to(s.sock, text, 1, unw_str2addr(text), TC_PORT) < 0) {
        PR_ERR("thingconfig sendto failed... errno:%d", unw_get_errno());
        close_sock(s);
        return;
    }
    ++s.sent;
}

// The group of this tick; moves the phase on.
const tc_group &next_group(Sender &s) {
    if (g_phase == kPhPreamble) {
        const tc_group &g = kPreamble[g_cnt % 3];
        if (++g_cnt >= kPreambleSends) {
            g_phase = kPhSsid;
            g_cnt = 0;
            s.round = 0;
        }
        // The reference stays valid after the phase change, as it points into the constant table;
        // field groups likewise live in the Sender.
        return g;
    }
    const Field &f = g_phase == kPhSsid ? s.ssid : g_phase == kPhPasswd ? s.passwd : s.token;
    // The index falls back to 0 so that a counter beyond this field never reads an entry outside
    // its n groups.
    const tc_group &g = f.g[g_cnt < f.n ? g_cnt : 0];
    if (++g_cnt >= f.n) {
        g_cnt = 0;
        if (g_phase == kPhSsid) {
            g_phase = kPhPasswd;
        } else if (g_phase == kPhPasswd) {
            g_phase = kPhToken;
        } else {
            // After five passes over SSID, password and token the preamble is sent again, and its
            // end sets round back to 0.
            ++s.round;
            g_phase = s.round < kRounds ? kPhSsid : kPhPreamble;
        }
    }
    return g;
}

// Empties g_tc under the lock, so of two callers ending the same transmission only one gets the
// Sender and the other gets null.
std::unique_ptr<Sender> take() {
    std::lock_guard<std::mutex> lk(g_mu);
    return std::move(g_tc);
}

void finish(std::unique_ptr<Sender> s) {
    if (!s) return;
    if (s->tm) cmmod_release_tm_msg(s->tm);
    close_sock(*s);
}

void timer_cb(tm_msg *tm) {
    bool done = false;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        Sender *s = g_tc.get();
        // A callback may arrive after its transmission was taken away or replaced; comparing the
        // timer message keeps it from advancing another one.
        if (!s || s->tm != tm) return;
        send_group(*s, next_group(*s));
        ++s->tick;
        if (s->tick <= s->timeout * kTicksPerSecond) {
            const bool pause = s->tick % kPauseEvery == 0;
            if (pause) {
                PR_DEBUG(">>>>>>>>>>>>>>>>>>>stop 1s<<<<<<<<<<<<<<<<<<<<<<<<");
                ++s->pauses;
            }
            // The timer is armed for one shot at a time, which lets each tick choose its own
            // delay.
            if (cmmod_start_tm_msg(tm, pause ? kPauseMs : kTickMs, 0) != OPRT_OK)
                PR_ERR("thing_config timer start failed");
        } else {
            PR_NOTICE("send finish...");
            done = true;
        }
    }
    // Runs after the lock scope has closed, since take() locks g_mu itself. If a stop came first,
    // finish() gets null and does nothing.
    if (done) finish(take());
}

// Encrypts the password before encoding it. The length sent is that of the ciphertext, while the
// CRC covers the plain password. A null or empty password becomes three header groups with length
// and CRC 0.
int encode_passwd(const char *passwd, Field &f) {
    const size_t len = passwd ? std::strlen(passwd) : 0;
    if (len == 0) return thing_config_multicast_encode_data(TC_TP_PASSWD, nullptr, 0, 0, f.g, TC_GROUP_MAX);
    // The text with its zeros, rounded down to whole blocks plus one.
    uint8_t plain[TC_PASSWD_MAX + 1 + 16] = {};
    std::memcpy(plain, passwd, len);
    // There is always at least one zero byte after the text: 8 characters give 16 bytes, and 16
    // characters give 32. The 17 extra bytes in plain leave room for this at the longest password.
    const uint32_t enc_len = static_cast<uint32_t>(len / 16 * 16 + 16);
    uint8_t key[16], iv[16] = {}, cipher[sizeof plain];
    thing_config_key::get(key);
    op_ret r = aes128_cbc_encode_raw(plain, enc_len, key, iv, cipher);
    std::memset(key, 0, sizeof key);
    std::memset(plain, 0, sizeof plain);
    if (r != OPRT_OK) {
        PR_ERR("aes128_cbc_encode_raw error...:%d", r);
        return r;
    }
    const uint32_t crc = crc32_calc(reinterpret_cast<const uint8_t *>(passwd), static_cast<uint16_t>(len));
    return thing_config_multicast_encode_data(TC_TP_PASSWD, cipher, enc_len, crc, f.g, TC_GROUP_MAX);
}

int encode_text(uint8_t type, const char *text, Field &f) {
    const size_t len = std::strlen(text);
    const auto *d = reinterpret_cast<const uint8_t *>(text);
    return thing_config_multicast_encode_data(type, d, static_cast<uint32_t>(len), crc32_calc(d, static_cast<uint16_t>(len)),
                                              f.g, TC_GROUP_MAX);
}

}  // namespace

// Writes three header groups, then one group per two data bytes, and returns the count. Callers
// treat a negative result as an error.
extern "C" int thing_config_multicast_encode_data(uint8_t type, const uint8_t *data, uint32_t len, uint32_t crc,
                                                  tc_group *groups, uint32_t max) {
    if (!groups || (len && !data) || type > 3 || len > 255) return OPRT_INVALID_PARM;
    const uint32_t n = len / 2 + len % 2 + 3;
    // The index has five bits below the type, hence at most 32 groups. With type at most 3 the
    // first byte stays below 128, so it fits in the 23 address bits that an Ethernet multicast MAC
    // carries.
    if (n > max || n > 32) return OPRT_INVALID_PARM;
    const uint8_t tp = static_cast<uint8_t>(type << 5);
    groups[0] = {{tp, static_cast<uint8_t>(len), static_cast<uint8_t>(len)}};
    // The CRC goes low half first: 0x12345678 puts 0x56, 0x78 here and 0x12, 0x34 in the next
    // group.
    groups[1] = {{static_cast<uint8_t>(1 | tp), static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)}};
    groups[2] = {{static_cast<uint8_t>(2 | tp), static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16)}};
    for (uint32_t k = 0; 3 + k < n; ++k) {
        // Each pair is sent with the later byte first, and an odd length is filled with 0: "abc"
        // gives 5 groups, the last two holding 'b','a' and 0,'c'.
        const uint8_t hi = 2 * k + 1 < len ? data[2 * k + 1] : 0;
        groups[3 + k] = {{static_cast<uint8_t>((3 + k) | tp), hi, data[2 * k]}};
    }
    return static_cast<int>(n);
}

extern "C" op_ret thing_config_start(const char *ssid, const char *passwd, const char *token, uint32_t timeout_s) {
    if (!ssid || !*ssid || !token) return OPRT_INVALID_PARM;
    // Longer fields would not fit in the groups of one field.
    if (std::strlen(ssid) > TC_SSID_MAX || (passwd && std::strlen(passwd) > TC_PASSWD_MAX) ||
        std::strlen(token) > TC_TOKEN_MAX)
        return OPRT_INVALID_PARM;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        // A start during a running transmission succeeds without effect; the new SSID, password
        // and token are not taken over.
        if (g_tc) return OPRT_OK;
    }
    std::unique_ptr<Sender> s(new (std::nothrow) Sender);
    if (!s) {
        PR_ERR("Malloc failed...");
        return OPRT_MALLOC_FAILED;
    }
    s->timeout = timeout_s < TC_TIMEOUT_MIN ? TC_TIMEOUT_MIN : timeout_s;
    int n = encode_text(TC_TP_SSID, ssid, s->ssid);
    if (n < 0) return n;
    s->ssid.n = static_cast<uint8_t>(n);
    n = encode_passwd(passwd, s->passwd);
    if (n < 0) return n;
    s->passwd.n = static_cast<uint8_t>(n);
    n = encode_text(TC_TP_TOKEN, token, s->token);
    if (n < 0) return n;
    s->token.n = static_cast<uint8_t>(n);
    op_ret r = cmmod_init();
    if (r == OPRT_OK) r = cmmod_cr_tm_msg_hand(timer_cb, nullptr, &s->tm);
    if (r != OPRT_OK) {
        PR_ERR("thing_config->tc_tm create failed");
        return r;
    }
    // Kept apart because s is moved into g_tc before the timer is started.
    tm_msg *tm = s->tm;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        // Checked again because the lock was not held during encoding and timer creation. The
        // losing start releases its own timer message.
        if (g_tc) {  // another start came first
            cmmod_release_tm_msg(tm);
            return OPRT_OK;
        }
        // The phase goes on where the last transmission ended, with that
        // phase's groups from the first: the counter may lie past a field
        // of this transmission.
        g_cnt = 0;
        g_tc = std::move(s);
    }
    // Started only after g_tc is set, because a callback that finds no matching Sender returns
    // without arming the timer again.
    r = cmmod_start_tm_msg(tm, kTickMs, 0);
    if (r != OPRT_OK) {
        PR_ERR("thing_config->tc_tm start failed");
        finish(take());
        return r;
    }
    return OPRT_OK;
}

extern "C" op_ret thing_config_stop(void) {
    std::unique_ptr<Sender> s = take();
    if (!s) return OPRT_OK;
    finish(std::move(s));
    PR_NOTICE("thing_config_stop");
    return OPRT_OK;
}

// Handles a "start" or "stop" request. Failures are only logged and the result is OPRT_OK in every
// case. The cJSON getters accept null, so a missing "data" ends up as a missing stat.
extern "C" op_ret thing_config_mqc_handle(cJSON *root) {
    const cJSON *data = cJSON_GetObjectItem(root, "data");
    const char *stat = cJSON_GetStringValue(cJSON_GetObjectItem(data, "stat"));
    if (!stat) {
        PR_ERR("thing config request without stat");
        return OPRT_OK;
    }
    PR_NOTICE("stat:%s", stat);
    if (std::strcmp(stat, "start") == 0) {
        const char *token = cJSON_GetStringValue(cJSON_GetObjectItem(data, "token"));
        const cJSON *to = cJSON_GetObjectItem(data, "timeout");
        const double t = cJSON_IsNumber(to) ? cJSON_GetNumberValue(to) : 0;
        // The range is checked before the cast, as converting a double that does not fit is
        // undefined. Missing, non-positive or day-long values become 0, which thing_config_start()
        // raises to TC_TIMEOUT_MIN; 120.9 becomes 120.
        const uint32_t timeout = t > 0 && t < 86400.0 ? static_cast<uint32_t>(t) : 0;
        PR_NOTICE("token:%s", token && *token ? "********" : "(none)");
        PR_NOTICE("timeout:%u", timeout);
        PR_NOTICE("mq thingconfig start");
        const gw_wsm &w = get_gw_cntl()->gw_wsm;
        char ssid[sizeof w.ssid], passwd[sizeof w.passwd];
        std::memcpy(ssid, w.ssid, sizeof ssid);
        std::memcpy(passwd, w.passwd, sizeof passwd);
        // The stored arrays may be filled to the last byte, so the copies are terminated before
        // strlen() sees them.
        ssid[sizeof ssid - 1] = passwd[sizeof passwd - 1] = 0;
        op_ret r = thing_config_start(ssid, passwd, token, timeout);
        std::memset(passwd, 0, sizeof passwd);
        if (r != OPRT_OK) PR_ERR("thing_config_start error:%d", r);
    } else if (std::strcmp(stat, "stop") == 0) {
        PR_NOTICE("mq thingconfig stop");
        thing_config_stop();
    }
    return OPRT_OK;
}

// ---- Test hooks ---------------------------------------------------------------------------

extern "C" int thing_config_test_view(tc_view *v) {
    if (!v) return -2;
    std::lock_guard<std::mutex> lk(g_mu);
    std::memset(v, 0, sizeof *v);
    v->phase = g_phase;
    v->cnt = g_cnt;
    // Phase and counter are already filled in here, as they outlive the Sender; the other values
    // stay 0 when nothing runs.
    if (!g_tc) return -1;
    v->running = 1;
    v->tick = g_tc->tick;
    v->pauses = g_tc->pauses;
    v->sent = g_tc->sent;
    v->timeout = g_tc->timeout;
    v->round = g_tc->round;
    v->n_ssid = g_tc->ssid.n;
    v->n_passwd = g_tc->passwd.n;
    v->n_token = g_tc->token.n;
    return 0;
}
