// EZ multicast decoder. Each multicast frame's destination MAC
// 01:00:5E:D3:D4:D5 carries data: three header parts (D3 0x78-0x7A) spell
// the marker, then data frames fill three fields (SSID, password, token),
// each with its length, CRC-32 and payload pairs, addressed by the field
// bits and sub-index in D3. The password travels AES-128-CBC encrypted.
#include "ez_mc.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "aes_codec.h"
#include "crc_calc.h"
#include "uni_log.h"

namespace {

constexpr char kMarker[] = "KOST01";
// The password key the phone app encrypts with; the IV is all zero.
constexpr char kPasswdKey[] = "q8w2e5r7t1y4u6i3";
constexpr uint8_t kHeaderD3 = 0x78;
constexpr uint8_t kFieldBits = 0x60;
constexpr uint8_t kTagSsid = 0x40, kTagPasswd = 0x00, kTagToken = 0x20;
constexpr uint8_t kStageHeader = 0, kStageData = 1, kStageDone = 2;
constexpr int kChannels = 14;
// A sub-index has 5 bits: 0 length, 1-2 CRC, 3-31 payload pairs, so a field
// carries at most 58 payload bytes.
constexpr uint32_t kMaxSub = 31;

struct Field {
    uint8_t tag = 0;
    uint8_t cap = 0;       // bytes the result can hold
    bool has_len = false;
    uint8_t payload = 0;   // payload length
    uint32_t crc = 0;
    uint32_t mask = 0;     // received sub-indices
    uint8_t buf[64]{};
    // Sub-indices 0 .. m, m = (payload + 5) / 2, must all be in.
    uint32_t need() const {
        const uint32_t m = (payload + 5u) / 2u;
        return m >= 31 ? 0xFFFFFFFFu : (1u << (m + 1)) - 1u;
    }
    bool complete() const { return has_len && (mask & need()) == need(); }
};

struct State {
    WF_NW_CFG_LOCK_CB lock_cb = nullptr;
    WF_NW_CFG_FIN_CB fin_cb = nullptr;
    bool reported = false;
    uint8_t stage = kStageHeader;
    uint8_t header_flags = 0;
    Field fields[3];  // SSID, password, token
    bool locked = false;
    uint16_t chan_cnt[kChannels + 1]{};
    uint8_t ring[4][6]{};
    uint8_t ring_pos = 0, ring_fill = 0;
    WifiCfgResult result{};
};

std::recursive_mutex g_mu;
std::unique_ptr<State> g_st;

void count_channel(State &s, uint8_t ch) {
    if (s.chan_cnt[ch] < 0xFFFF) ++s.chan_cnt[ch];
}

void lock_chan(State &s, const uint8_t *sa, const uint8_t *bssid, uint8_t channel) {
    if (s.locked) return;
    uint8_t best = channel;
    uint16_t best_cnt = 0;
    for (uint8_t ch = 1; ch <= kChannels; ++ch)
        if (s.chan_cnt[ch] > best_cnt) best = ch, best_cnt = s.chan_cnt[ch];
    if (best_cnt == 0) best = channel;
    PR_NOTICE("EZ Lock Chan %d %d", channel, best);
    s.locked = true;
    if (s.lock_cb) s.lock_cb(WF_NW_CFG_EZ, sa, bssid, best);
}

// Four pattern frames in a row from one BSSID lock the channel.
void pattern_check(State &s, const uint8_t *sa, const uint8_t *bssid, uint8_t channel) {
    if (s.locked || s.header_flags == 0) return;
    std::memcpy(s.ring[s.ring_pos], bssid, 6);
    s.ring_pos = static_cast<uint8_t>((s.ring_pos + 1) & 3);
    if (s.ring_fill < 4) ++s.ring_fill;
    if (s.ring_fill < 4) return;
    for (int i = 1; i < 4; ++i)
        if (std::memcmp(s.ring[0], s.ring[i], 6) != 0) return;
    lock_chan(s, sa, bssid, channel);
}

op_ret header_search(State &s, const uint8_t *da, const uint8_t *sa, const uint8_t *bssid, uint8_t channel) {
    const uint8_t d3 = da[3], d4 = da[4], d5 = da[5];
    if (d3 >= kHeaderD3 && d3 <= kHeaderD3 + 2) {
        const int n = d3 & 3;
        count_channel(s, channel);
        pattern_check(s, sa, bssid, channel);
        if (!(s.header_flags & (1 << n)) && d4 == static_cast<uint8_t>(kMarker[2 * n + 1]) &&
            d5 == static_cast<uint8_t>(kMarker[2 * n])) {
            s.header_flags |= static_cast<uint8_t>(1 << n);
            PR_DEBUG("EZ Header Find. Seq:%02x flag:%02x", d3, s.header_flags);
        }
        if (s.header_flags == 7) {
            PR_NOTICE("EZ Header Complete. Lock Chan:%d", channel);
            lock_chan(s, sa, bssid, channel);
            s.stage = kStageData;
            return OPRT_OK;
        }
        return OPRT_WF_NW_CFG_PROGRESS;
    }
    if (s.header_flags && !s.locked && ((d3 >= 64 && d3 <= 94) || (d3 & ~0x20) <= 30)) {
        PR_TRACE("EZ Pattern. Match");
        count_channel(s, channel);
        pattern_check(s, sa, bssid, channel);
    }
    return OPRT_WF_NW_CFG_PROGRESS;
}

Field *field_of(State &s, uint8_t tag) {
    for (Field &f : s.fields)
        if (f.tag == tag) return &f;
    return nullptr;
}

// Stores one data frame in its field; false when it is refused.
bool store(State &s, uint8_t d3, uint8_t d4, uint8_t d5) {
    const uint8_t sel = d3 & kFieldBits;
    if (sel == kFieldBits) return false;
    Field *f = field_of(s, sel);
    if (!f) return false;
    const uint32_t sub = d3 & 0x1F;
    if (sub == 0) {
        // Refused: a payload the field cannot hold (its length byte would
        // wrap as "payload + 4"), or more than the sub-indices can address,
        // or an encrypted password that is not whole AES blocks.
        if (d4 > f->cap || (d4 + 5u) / 2u > kMaxSub || (f->tag == kTagPasswd && d4 % 16 != 0)) return false;
        f->payload = d4;
        f->has_len = true;
    } else if (sub == 1) {
        f->crc = (f->crc & 0xFFFF0000u) | static_cast<uint32_t>(d4) << 8 | d5;
    } else if (sub == 2) {
        f->crc = (f->crc & 0x0000FFFFu) | static_cast<uint32_t>(d4) << 24 | static_cast<uint32_t>(d5) << 16;
    } else {
        const uint32_t at = 2 * (sub - 3);
        if (at + 1 >= f->cap) return false;
        f->buf[at] = d5;
        f->buf[at + 1] = d4;
    }
    f->mask |= 1u << sub;
    return true;
}

bool check_plain(const Field &f, char *out) {
    if (crc32_calc(f.buf, f.payload) != f.crc) return false;
    std::memcpy(out, f.buf, f.payload);
    out[f.payload] = '\0';
    return true;
}

bool check_passwd(const Field &f, WifiCfgResult &r) {
    if (f.payload == 0) {
        PR_DEBUG("Password Len 0");
        r.passwd[0] = '\0';
        r.p_len = 0;
        return true;
    }
    uint8_t plain[64]{};
    uint8_t iv[16]{};
    if (aes128_cbc_decode_raw(f.buf, f.payload, reinterpret_cast<const uint8_t *>(kPasswdKey), iv, plain) !=
        OPRT_OK) {
        PR_ERR("EZ Passwd AES Fail");
        return false;
    }
    size_t n = 0;
    while (n < f.payload && plain[n] != 0) ++n;
    if (crc32_calc(plain, static_cast<uint16_t>(n)) != f.crc) return false;
    std::memcpy(r.passwd, plain, n);
    r.passwd[n] = '\0';
    r.p_len = static_cast<uint8_t>(n);
    return true;
}

op_ret data_stage(State &s, const uint8_t *da) {
    if (!store(s, da[3], da[4], da[5])) return OPRT_COM_ERROR;
    for (const Field &f : s.fields)
        if (!f.complete()) return OPRT_COM_ERROR;
    WifiCfgResult r{};
    const Field &ssid = s.fields[0], &pass = s.fields[1], &token = s.fields[2];
    if (!check_plain(ssid, r.ssid) || !check_plain(token, r.token) || !check_passwd(pass, r)) {
        PR_DEBUG("EZ crc mismatch: waiting for the fields to repeat");
        return OPRT_COM_ERROR;
    }
    r.s_len = ssid.payload;
    r.t_len = token.payload;
    s.result = r;
    s.stage = kStageDone;
    return OPRT_OK;
}

}  // namespace

extern "C" op_ret ez_mc_init(WF_NW_CFG_LOCK_CB lock_cb, WF_NW_CFG_FIN_CB fin_cb) {
    if (!lock_cb || !fin_cb) return OPRT_INVALID_PARM;
    std::lock_guard<std::recursive_mutex> lk(g_mu);
    if (!g_st) {
        g_st.reset(new (std::nothrow) State);
        if (!g_st) return OPRT_MALLOC_FAILED;
    }
    *g_st = State{};
    g_st->lock_cb = lock_cb;
    g_st->fin_cb = fin_cb;
    const uint8_t tags[3] = {kTagSsid, kTagPasswd, kTagToken};
    const uint8_t caps[3] = {WF_CFG_SSID_MAX, WF_CFG_PASSWD_MAX, WF_CFG_TOKEN_MAX};
    for (int i = 0; i < 3; ++i) {
        g_st->fields[i].tag = tags[i];
        g_st->fields[i].cap = caps[i];
    }
    return OPRT_OK;
}

extern "C" op_ret __ez_mc_data_parse(const uint8_t *da, const uint8_t *sa, const uint8_t *bssid, uint16_t,
                                     uint8_t channel) {
    std::lock_guard<std::recursive_mutex> lk(g_mu);
    if (!g_st || !da || !sa || !bssid || channel < 1 || channel > kChannels) return OPRT_INVALID_PARM;
    State &s = *g_st;
    if (s.stage == kStageHeader) return header_search(s, da, sa, bssid, channel);
    if (s.stage == kStageData) {
        op_ret r = data_stage(s, da);
        if (r != OPRT_OK) return r;
    }
    if (!s.reported) {
        s.reported = true;
        if (s.fin_cb) s.fin_cb(WF_NW_CFG_EZ, &s.result);
    }
    return OPRT_OK;
}

extern "C" void ez_mc_uninit(void) {
    std::lock_guard<std::recursive_mutex> lk(g_mu);
    g_st.reset();
}
