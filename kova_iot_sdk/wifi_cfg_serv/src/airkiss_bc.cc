// AirKiss broadcast decoder. A frame's value is its length minus the
// source's guide base; values 0x00-0x3F carry the magic field (total length
// and SSID CRC), 0x40-0x7F the prefix field (pass-phrase length and its
// CRC), 0x80-0xFF group headers (CRC, group index) and 0x100-0x1FF data
// bytes. The data is the pass phrase, one random byte, then the SSID.
#include "airkiss_bc.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "bc_capture.h"
#include "crc_calc.h"
#include "log_mask.h"
#include "uni_log.h"

namespace {

using wf_cfg::GuideCapture;
using wf_cfg::Window;

constexpr uint16_t kGuide[4] = {1, 2, 3, 4};
// The magic field's 8-bit total carries at most 98 bytes: 64 of pass phrase,
// the random byte and 32 of SSID (plus slack the phone never uses).
constexpr uint32_t kMaxTotal = 98;
constexpr uint32_t kMaxGroups = (kMaxTotal + 3) / 4;
constexpr int kSignalSpan = 15;
// Sources: the two directions of broadcast frames, and driver records.
constexpr int kSources = 3;
constexpr int kMimoSource = 2;
constexpr uint8_t kStageGuide = 0, kStageData = 1, kStageDone = 4;

struct Source {
    uint8_t stage = kStageGuide;
    GuideCapture guide;
    uint16_t base = 0;
    Window<4> magic;
    Window<4> prefix;
    Window<6> data;
};

struct State {
    WF_NW_CFG_LOCK_CB lock_cb = nullptr;
    WF_NW_CFG_FIN_CB fin_cb = nullptr;
    bool reported = false;
    Source src[kSources];
    // Magic samples: two in a row must agree.
    uint8_t sample_n = 0;
    uint8_t sample_total = 0, sample_crc = 0;
    bool magic_done = false, prefix_done = false;
    uint8_t total = 0;
    uint8_t ssid_crc = 0;
    uint8_t pass_len = 0, pass_crc = 0;
    int random = -1;
    int last_index = -1;
    uint32_t finish_mask = 0, recv_mask = 0;
    uint8_t bytes[kMaxGroups * 4]{};
    WifiCfgResult result{};
    // Driver records.
    wf_cfg::MimoTable mimo_types;
    uint8_t mimo_bases_n = 0;
    uint16_t mimo_bases[2]{};
    uint32_t mimo_base_type = 0;
    bool mimo_lock_asked = false;
    bool mimo_locked = false;
    uint32_t mimo_type = 0;
    int mimo_rssi = 0;
    uint8_t mimo_chan = 0;
};

std::recursive_mutex g_mu;
std::unique_ptr<State> g_st;

bool valid_channel(uint8_t ch) { return ch >= 1 && ch <= 14; }

uint8_t crc8_of(const uint8_t *d, size_t n) { return crc8_calc(d, static_cast<uint16_t>(n)); }

void forget_all(State &s) {
    s.sample_n = 0;
    s.magic_done = s.prefix_done = false;
    s.recv_mask = s.finish_mask = 0;
    s.last_index = -1;
    for (Source &src : s.src) {
        src.magic.clear();
        src.prefix.clear();
        src.data.clear();
    }
}

// Magic field: upper nibbles 0, 1, 2, 3. True once two samples agree.
bool magic_parse(State &s, Source &src, uint16_t v) {
    if (s.magic_done || v > 0x3F) return false;
    src.magic.push(v);
    if (!src.magic.full()) return false;
    const Window<4> &w = src.magic;
    for (int i = 0; i < 4; ++i)
        if ((w[i] >> 4) != i) return false;  // keeps sliding
    PR_DEBUG("mgk_parse Temp Buf :%02x %02x %02x %02x", w[0], w[1], w[2], w[3]);
    const uint8_t hi = (w[0] & 15) == 8 ? 0 : (w[0] & 15);
    const uint32_t total = static_cast<uint32_t>(hi) << 4 | (w[1] & 15);
    const uint8_t crc = static_cast<uint8_t>((w[2] & 15) << 4 | (w[3] & 15));
    src.magic.clear();
    // The data holds at least the random byte and one SSID character.
    if (total > kMaxTotal || total < 2) return false;
    if (s.sample_n > 0 && s.sample_total == total && s.sample_crc == crc) {
        s.magic_done = true;
        s.total = static_cast<uint8_t>(total);
        s.ssid_crc = crc;
        const uint32_t groups = (total + 3) / 4;
        s.last_index = static_cast<int>(groups) - 1;
        s.finish_mask = (1u << groups) - 1;
        PR_DEBUG("Rev mgk Success,totalLen %02x, finish_flag:%x need_seq:%u", total, s.finish_mask, groups);
        return true;
    }
    s.sample_n = 1;
    s.sample_total = static_cast<uint8_t>(total);
    s.sample_crc = crc;
    return false;
}

// Prefix field: upper nibbles 4, 5, 6, 7: pass-phrase length and its CRC-8.
bool prefix_parse(State &s, Source &src, uint16_t v) {
    if (s.prefix_done || v < 0x40 || v > 0x7F) return false;
    src.prefix.push(v);
    if (!src.prefix.full()) return false;
    const Window<4> &w = src.prefix;
    for (int i = 0; i < 4; ++i)
        if ((w[i] >> 4) != 4 + i) return false;
    const uint8_t len = static_cast<uint8_t>((w[0] & 15) << 4 | (w[1] & 15));
    const uint8_t crc = static_cast<uint8_t>((w[2] & 15) << 4 | (w[3] & 15));
    if (len > WF_CFG_PASSWD_MAX || crc != crc8_of(&len, 1)) {
        src.prefix.clear();
        return false;
    }
    PR_DEBUG("mgk_prefix Temp Buf :%02x %02x %02x %02x", w[0], w[1], w[2], w[3]);
    s.pass_len = len;
    s.pass_crc = crc;
    s.prefix_done = true;
    src.prefix.clear();
    PR_DEBUG("Rev mgk_prefix Success,p_len %02x, finish_flag:%x", len, s.finish_mask);
    return true;
}

// Splits the data into pass phrase, random byte and SSID; false when the
// lengths do not fit the result.
bool fill_result(State &s) {
    const uint32_t total = s.total, plen = s.pass_len;
    if (plen + 1 > total || total - 1 - plen > WF_CFG_SSID_MAX || total - 1 - plen == 0) {
        PR_ERR("airkiss lengths refused: total %u, pass phrase %u", total, plen);
        return false;
    }
    const uint32_t slen = total - 1 - plen;
    WifiCfgResult &r = s.result;
    std::memset(&r, 0, sizeof r);
    std::memcpy(r.passwd, s.bytes, plen);
    r.p_len = static_cast<uint8_t>(plen);
    s.random = s.bytes[plen];
    std::memcpy(r.ssid, s.bytes + plen + 1, slen);
    r.s_len = static_cast<uint8_t>(slen);
    PR_DEBUG("Rev Data Success,ssid:%s random:%02x", log_text(r.ssid).c_str(), s.random);
    return true;
}

// Data groups: header (CRC), header (index), then the group's bytes (four,
// fewer in a short last group). A window that does not start a valid group
// drops its first value, so the decode finds the next group boundary.
op_ret data_parse(State &s, Source &src, uint16_t v) {
    if (v < 0x80 || v > 0x1FF) return OPRT_COM_ERROR;
    Window<6> &w = src.data;
    w.push(v);
    for (;;) {
        if (w.fill < 2) return OPRT_COM_ERROR;
        const int index = w[1] & 127;
        // Before the magic the group count is unknown; a group beyond the
        // last one would land outside the data.
        if (w[0] > 0xFF || w[1] > 0xFF || !s.magic_done || index > s.last_index) {
            w.drop_front();
            continue;
        }
        const uint32_t n = (index == s.last_index && (s.total & 3)) ? (s.total & 3) : 4;
        bool data_ok = true;
        for (uint32_t i = 0; i < n && 2 + i < w.fill; ++i) data_ok = data_ok && w[2 + i] >= 0x100;
        if (!data_ok) {
            w.drop_front();
            continue;
        }
        if (w.fill < 2 + n) return OPRT_COM_ERROR;
        uint8_t buf[5] = {static_cast<uint8_t>(index)};
        for (uint32_t i = 0; i < n; ++i) buf[1 + i] = static_cast<uint8_t>(w[2 + i]);
        if ((crc8_of(buf, 1 + n) & 0x7F) != (w[0] & 0x7F)) {
            w.drop_front();
            continue;
        }
        w.drop_front(2 + n);
        if (!(s.recv_mask & (1u << index))) {
            PR_DEBUG("index:%d data:%02x %02x %02x %02x", index, buf[1], buf[2], buf[3], buf[4]);
            std::memcpy(s.bytes + index * 4, buf + 1, n);
            s.recv_mask |= 1u << index;
            PR_DEBUG("index:%d crc ok. finish_flag:0x%x recv_da_flag:0x%x", index, s.finish_mask, s.recv_mask);
        }
        break;
    }
    if (s.recv_mask != s.finish_mask || !s.prefix_done) return OPRT_WF_NW_CFG_PROGRESS;
    if (!fill_result(s)) {
        forget_all(s);
        return OPRT_COM_ERROR;
    }
    return OPRT_OK;
}

void report(State &s) {
    if (s.reported) return;
    s.reported = true;
    if (s.fin_cb) s.fin_cb(WF_NW_CFG_AIRKISS, &s.result);
}

// The magic, prefix and data parses of a source in the data stage.
op_ret parse_value(State &s, Source &src, uint16_t v) {
    if (magic_parse(s, src, v)) return OPRT_WF_NW_CFG_PROGRESS;
    if (prefix_parse(s, src, v)) return OPRT_WF_NW_CFG_PROGRESS;
    op_ret r = data_parse(s, src, v);
    if (r == OPRT_OK) {
        src.stage = kStageDone;
        report(s);
    }
    return r;
}

op_ret hd_parse(State &s, const uint8_t *sa, const uint8_t *bssid, uint16_t len, uint8_t channel, int from) {
    Source &src = s.src[from];
    return wf_cfg::guide_frame(s, src, sa, bssid, len, channel, from, kGuide, WF_NW_CFG_AIRKISS, kStageData, kStageDone,
                               [&](uint16_t v) { return parse_value(s, src, v); });
}

op_ret mimo_parse(State &s, int8_t rssi, uint32_t type, uint16_t len, uint8_t channel) {
    Source &src = s.src[kMimoSource];
    if (s.mimo_locked) {
        if (type != s.mimo_type || std::abs(rssi - s.mimo_rssi) > kSignalSpan) return OPRT_COM_ERROR;
        if (s.reported || src.stage == kStageDone) return OPRT_OK;
        return parse_value(s, src, static_cast<uint16_t>(len - src.base));
    }
    if (s.reported) return OPRT_OK;
    wf_cfg::MimoType *m = s.mimo_types.find_or_add(type);
    uint16_t base = 0;
    int avg = 0;
    if (!wf_cfg::mimo_guide(*m, rssi, len, channel, kGuide, &base, &avg)) return OPRT_COM_ERROR;
    if (s.mimo_bases_n == 1 && s.mimo_base_type != type) s.mimo_bases_n = 0;
    s.mimo_base_type = type;
    s.mimo_bases[s.mimo_bases_n++] = base;
    PR_DEBUG("from:mimo Captrue hd BasicVal[%d]:%d", s.mimo_bases_n, base);
    if (!s.mimo_lock_asked) {
        s.mimo_lock_asked = true;
        PR_NOTICE("Capture Success. Curr best channel:%d ", channel);
        PR_NOTICE("Lock channel:%d", channel);
        if (s.lock_cb) s.lock_cb(WF_NW_CFG_AIRKISS, nullptr, nullptr, channel);
    }
    if (s.mimo_bases_n < 2) return OPRT_WF_NW_CFG_PROGRESS;
    s.mimo_bases_n = 0;
    if (s.mimo_bases[0] != s.mimo_bases[1]) return OPRT_WF_NW_CFG_PROGRESS;
    s.mimo_locked = true;
    s.mimo_type = type;
    s.mimo_rssi = avg;
    s.mimo_chan = channel;
    src.base = base;
    src.stage = kStageData;
    PR_NOTICE("[mimo lock] type:%u rssi:%d chan:%d", type, avg, channel);
    return OPRT_OK;
}

}  // namespace

extern "C" op_ret ak_bc_init(WF_NW_CFG_LOCK_CB lock_cb, WF_NW_CFG_FIN_CB fin_cb, const ApScanRecord *, uint32_t) {
    if (!lock_cb || !fin_cb) return OPRT_INVALID_PARM;
    std::lock_guard<std::recursive_mutex> lk(g_mu);
    if (!g_st) {
        g_st.reset(new (std::nothrow) State);
        if (!g_st) return OPRT_MALLOC_FAILED;
    }
    *g_st = State{};
    g_st->lock_cb = lock_cb;
    g_st->fin_cb = fin_cb;
    return OPRT_OK;
}

extern "C" op_ret ak_bc_parse(const uint8_t *sa, const uint8_t *bssid, uint16_t len, uint8_t channel, uint8_t dir) {
    std::lock_guard<std::recursive_mutex> lk(g_mu);
    if (!g_st || !valid_channel(channel) || dir > 1) return OPRT_INVALID_PARM;
    return hd_parse(*g_st, sa, bssid, len, channel, dir);
}

extern "C" op_ret __mimo_ak_bc_hd_parse(int8_t rssi, uint32_t type, uint8_t, uint16_t len, uint8_t channel) {
    std::lock_guard<std::recursive_mutex> lk(g_mu);
    if (!g_st || !valid_channel(channel)) return OPRT_INVALID_PARM;
    return mimo_parse(*g_st, rssi, type, len, channel);
}

extern "C" int ak_bc_get_random(void) {
    std::lock_guard<std::recursive_mutex> lk(g_mu);
    if (!g_st || !g_st->reported) return -1;
    return g_st->random;
}

extern "C" void ak_bc_uninit(void) {
    std::lock_guard<std::recursive_mutex> lk(g_mu);
    g_st.reset();
}
