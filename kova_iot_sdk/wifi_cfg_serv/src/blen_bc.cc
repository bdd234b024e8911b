// Broadcast-length decoder. A frame's value is its length minus the
// source's guide base. Values 0x10-0x6F carry the data-CRC field (total and
// its CRC-8 in upper nibbles 1-4, the data's CRC-8 in 5-6), 0x10-0x4F the
// magic field (the same first four), 0x80-0xFF group headers (CRC, index)
// and 0x100-0x1FF data bytes, four per group. The data is: pass-phrase
// length, pass phrase, token length, token, SSID.
#include "blen_bc.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "bc_capture.h"
#include "crc_calc.h"
#include "uni_log.h"

namespace {

using wf_cfg::GuideCapture;
using wf_cfg::Window;

// With base 40 the guide appears as lengths 41, 43, 46 and 50. The steps 2, 3, 4 and -9 all
// differ, so a capture that starts in the middle matches in one rotation only.
constexpr uint16_t kGuide[4] = {1, 3, 6, 10};
// Length byte, 64 of pass phrase, length byte, 16 of token, 32 of SSID: a
// larger total cannot be a valid decode (and would overflow the group mask).
constexpr uint32_t kMaxTotal = 2 + WF_CFG_PASSWD_MAX + WF_CFG_TOKEN_MAX + WF_CFG_SSID_MAX;
// The largest total, 114 bytes, makes 29 groups: the group mask still fits in 32 bits and the
// buffer holds 116 bytes.
constexpr uint32_t kMaxGroups = (kMaxTotal + 3) / 4;
constexpr int kSignalSpan = 15;
constexpr int kSources = 3;
// Sources 0 and 1 are the two directions of ordinary frames; driver records take the third slot.
constexpr int kMimoSource = 2;
constexpr uint8_t kStageGuide = 0, kStageData = 1, kStageDone = 3;
// The order matters: crc_parse stops taking samples from kCrcAgreed upwards.
enum CrcState : uint8_t { kCrcNone = 0, kCrcSeen = 1, kCrcAgreed = 2, kCrcVerified = 3 };

// Each source has its own base and windows, because values interleaved from two sources would
// break the runs the parsers look for.
struct Source {
    uint8_t stage = kStageGuide;
    GuideCapture guide;
    uint16_t base = 0;
    Window<6> crc;
    Window<4> magic;
    Window<6> data;
};

// The magic, the CRC samples and the group bytes are shared, so groups heard from different
// sources complete one another.
struct State {
    WF_NW_CFG_LOCK_CB lock_cb = nullptr;
    WF_NW_CFG_FIN_CB fin_cb = nullptr;
    bool reported = false;
    Source src[kSources];
    bool magic_done = false;
    uint8_t total = 0;
    uint32_t groups = 0;
    uint32_t finish_mask = 0, recv_mask = 0;
    bool all_received = false;
    uint8_t crcs[3]{};
    uint8_t crc_n = 0;
    CrcState crc_state = kCrcNone;
    uint8_t crc = 0;
    uint8_t bytes[kMaxGroups * 4]{};
    WifiCfgResult result{};
    wf_cfg::MimoTable mimo_types;
    uint8_t mimo_bases_n = 0;
    uint16_t mimo_bases[2]{};
    uint32_t mimo_base_type = 0;
    bool mimo_lock_asked = false;
    bool mimo_locked = false;
    uint32_t mimo_type = 0;
    int mimo_rssi = 0;
};

// Recursive because the lock and finish callbacks run with it held and may enter this decoder
// again on the same thread.
std::recursive_mutex g_mu;
std::unique_ptr<State> g_st;

bool valid_channel(uint8_t ch) { return ch >= 1 && ch <= 14; }

uint8_t crc8_of(const uint8_t *d, size_t n) { return crc8_calc(d, static_cast<uint16_t>(n)); }

bool nibbles(const uint16_t *w, int n, int first) {
    for (int i = 0; i < n; ++i)
        if ((w[i] >> 4) != first + i) return false;
    return true;
}

// Total (w0, w1) and its CRC-8 (w2, w3): the total when they agree, else -1.
int checked_total(const uint16_t *w) {
    const uint8_t total = static_cast<uint8_t>((w[0] & 15) << 4 | (w[1] & 15));
    const uint8_t crc = static_cast<uint8_t>((w[2] & 15) << 4 | (w[3] & 15));
    return crc == crc8_of(&total, 1) ? total : -1;
}

// Clearing the mask is enough: data_parse then overwrites the old bytes. The magic stays valid, so
// only the groups have to be heard again.
void forget_groups(State &s) {
    s.recv_mask = 0;
    s.all_received = false;
    for (Source &src : s.src) src.data.clear();
}

// Collects up to three samples of the data CRC and settles on a value seen twice. Samples A, B, B
// agree on B; A, B, C are all dropped and sampling restarts. After one sample, or two that differ,
// the state stays kCrcSeen.
void crc_parse(State &s, Source &src, uint16_t v) {
    if (s.crc_state >= kCrcAgreed || v < 0x10 || v > 0x6F) return;
    src.crc.push(v);
    if (!src.crc.full()) return;
    const uint16_t *w = src.crc.v.data();
    if (!nibbles(w, 6, 1) || checked_total(w) < 0) return;  // keeps sliding
    const uint8_t dcrc = static_cast<uint8_t>((w[4] & 15) << 4 | (w[5] & 15));
    PR_DEBUG("crc_da:%02x %02x %02x %02x %02x %02x", w[0], w[1], w[2], w[3], w[4], w[5]);
    src.crc.clear();
    s.crcs[s.crc_n++] = dcrc;
    s.crc_state = kCrcSeen;
    if (s.crc_n == 2 && s.crcs[1] == s.crcs[0]) {
        s.crc = s.crcs[0];
    } else if (s.crc_n == 3 && (s.crcs[2] == s.crcs[0] || s.crcs[2] == s.crcs[1])) {
        s.crc = s.crcs[2];
    } else if (s.crc_n == 3) {
        PR_ERR("blen_bc->crc error: %02x %02x %02x", s.crcs[0], s.crcs[1], s.crcs[2]);
        s.crc_n = 0;
        s.crc_state = kCrcNone;
        return;
    } else {
        return;
    }
    s.crc_state = kCrcAgreed;
    PR_DEBUG("blen_bc->crc:%02x", s.crc);
}

// The CRC field begins with the same four values, so it can supply the magic too; its last two
// values lie above 0x4F and never enter this window.
bool mgk_parse(State &s, Source &src, uint16_t v) {
    if (s.magic_done || v < 0x10 || v > 0x4F) return false;
    src.magic.push(v);
    if (!src.magic.full()) return false;
    const uint16_t *w = src.magic.v.data();
    if (!nibbles(w, 4, 1)) return false;
    PR_DEBUG("mgk data:%04x %04x %04x %04x", w[0], w[1], w[2], w[3]);
    const int total = checked_total(w);
    // A total beyond what the fields can hold is refused before its group
    // mask is made (a 255-byte total would need 64 groups).
    if (total < 3 || total > static_cast<int>(kMaxTotal)) {
        src.magic.clear();
        return false;
    }
    s.total = static_cast<uint8_t>(total);
    // Total 21 gives 6 groups and the mask 0x3F.
    s.groups = (total + 3) / 4;
    s.finish_mask = (1u << s.groups) - 1;
    s.magic_done = true;
    src.magic.clear();
    PR_DEBUG("t_len check ok.Need Seq:%u Flag:%x", s.groups, s.finish_mask);
    return true;
}

// Splits the collected data; false when a length does not fit.
bool split(State &s) {
    const uint32_t total = s.total;
    const uint8_t *d = s.bytes;
    const uint32_t plen = d[0];
    if (plen > WF_CFG_PASSWD_MAX || plen + 2 > total) return false;
    const uint32_t tlen = d[1 + plen];
    if (tlen > WF_CFG_TOKEN_MAX || plen + tlen + 2 > total) return false;
    const uint32_t slen = total - plen - tlen - 2;
    if (slen == 0 || slen > WF_CFG_SSID_MAX) return false;
    WifiCfgResult &r = s.result;
    // Each text array is one longer than its maximum, so the zero fill also terminates the texts.
    std::memset(&r, 0, sizeof r);
    std::memcpy(r.passwd, d + 1, plen);
    r.p_len = static_cast<uint8_t>(plen);
    std::memcpy(r.token, d + 2 + plen, tlen);
    r.t_len = static_cast<uint8_t>(tlen);
    std::memcpy(r.ssid, d + 2 + plen + tlen, slen);
    r.s_len = static_cast<uint8_t>(slen);
    PR_DEBUG("Parse Passwd Len:%u", plen);
    PR_DEBUG("Parse Token Len:%u", tlen);
    PR_DEBUG("Parse SSID Len:%u", slen);
    PR_DEBUG("Parse SSID:%s", r.ssid);
    return true;
}

op_ret data_parse(State &s, Source &src, uint16_t v) {
    // Once all groups are in, further values pass straight through so that parse_value runs
    // data_check again as new CRC samples arrive.
    if (s.all_received) return OPRT_OK;
    if (v < 0x80 || v > 0x1FF) return OPRT_COM_ERROR;
    src.data.push(v);
    if (!src.data.full()) return OPRT_COM_ERROR;
    const uint16_t *w = src.data.v.data();
    // A window that does not have the shape of a group is kept and slides by one with the next
    // value, until a group boundary lines up.
    if (w[0] > 0xFF || w[1] > 0xFF) return OPRT_COM_ERROR;
    for (int i = 2; i < 6; ++i)
        if (w[i] < 0x100) return OPRT_COM_ERROR;
    const uint32_t index = w[1] & 127;
    // The group count is known once the magic is: an index at or past it
    // would land outside the data.
    if (!s.magic_done || index >= s.groups) return OPRT_COM_ERROR;
    uint8_t buf[5] = {static_cast<uint8_t>(index)};
    for (int i = 0; i < 4; ++i) buf[1 + i] = static_cast<uint8_t>(w[2 + i]);
    // clear() only resets the fill count, so w[0] can still be read below.
    src.data.clear();
    // A header has only 7 bits for the CRC, as its top bit marks the header range. The CRC covers
    // the index and always four bytes, even in the last group.
    if ((crc8_of(buf, 5) & 0x7F) != (w[0] & 0x7F)) return OPRT_COM_ERROR;
    if (!(s.recv_mask & (1u << index))) {
        std::memcpy(s.bytes + index * 4, buf + 1, 4);
        s.recv_mask |= 1u << index;
        PR_DEBUG("index:%u crc ok. finish_flag:0x%x recv_da_flag:0x%x", index, s.finish_mask, s.recv_mask);
    }
    if (s.recv_mask != s.finish_mask) return OPRT_WF_NW_CFG_PROGRESS;
    PR_DEBUG("ALL Rev Finish");
    s.all_received = true;
    if (!split(s)) {
        PR_ERR("blen lengths refused: total %u", s.total);
        forget_groups(s);
        return OPRT_COM_ERROR;
    }
    return OPRT_OK;
}

op_ret data_check(State &s) {
    if (!s.all_received) return OPRT_WF_NW_CFG_PROGRESS;
    // Only the first total bytes count; the filler of a short last group is left out.
    const uint8_t got = crc8_of(s.bytes, s.total);
    switch (s.crc_state) {
        case kCrcAgreed:
            if (got == s.crc) {
                PR_DEBUG("data crc is success, crc_cnt:%u", s.crc_n);
                s.crc_state = kCrcVerified;
                return OPRT_OK;
            }
            PR_ERR("data crc is failed %02X %02X", got, s.crc);
            // A mismatch does not tell whether the data or the agreed CRC is wrong, so both are
            // collected again.
            forget_groups(s);
            s.crc_n = 0;
            s.crc_state = kCrcNone;
            return OPRT_COM_ERROR;
        case kCrcSeen:
            PR_DEBUG("total_len: %02X ", s.total);
            // A single sample that matches the data is enough; otherwise the groups are kept until
            // the samples agree.
            if (s.crc_n > 0 && got == s.crcs[0]) {
                s.crc_state = kCrcVerified;
                return OPRT_OK;
            }
            return OPRT_WF_NW_CFG_PROGRESS;
        default:
            return OPRT_OK;
    }
}

void report(State &s) {
    if (s.reported) return;
    // Set before the callback, so a nested call cannot deliver the result twice.
    s.reported = true;
    if (s.fin_cb) s.fin_cb(WF_NW_CFG_BLEN, &s.result);
}

// A value goes to the CRC parser first and then on to the magic parser, since their ranges
// overlap. The result is reported only after data_parse and data_check both succeed.
op_ret parse_value(State &s, Source &src, uint16_t v) {
    crc_parse(s, src, v);
    if (mgk_parse(s, src, v)) return OPRT_WF_NW_CFG_PROGRESS;
    op_ret r = data_parse(s, src, v);
    if (r != OPRT_OK) return r;
    r = data_check(s);
    if (r != OPRT_OK) return r;
    src.stage = kStageDone;
    report(s);
    return OPRT_OK;
}

op_ret hd_parse(State &s, const uint8_t *sa, const uint8_t *bssid, uint16_t len, uint8_t channel, int from) {
    Source &src = s.src[from];
    return wf_cfg::guide_frame(s, src, sa, bssid, len, channel, from, kGuide, WF_NW_CFG_BLEN, kStageData, kStageDone,
                               [&](uint16_t v) { return parse_value(s, src, v); });
}

// Before the lock, one record type must show the same guide base twice in a row; after it, only
// that type near the average signal of the second guide is decoded.
op_ret mimo_parse(State &s, int8_t rssi, uint32_t type, uint16_t len, uint8_t channel) {
    Source &src = s.src[kMimoSource];
    if (s.mimo_locked) {
        if (type != s.mimo_type || std::abs(rssi - s.mimo_rssi) > kSignalSpan) return OPRT_COM_ERROR;
        if (s.reported || src.stage == kStageDone) return OPRT_OK;
        // A length below the base wraps to a large value, for example 30 - 40 to 65526, which lies
        // outside every field's range.
        return parse_value(s, src, static_cast<uint16_t>(len - src.base));
    }
    if (s.reported) return OPRT_OK;
    wf_cfg::MimoType *m = s.mimo_types.find_or_add(type);
    uint16_t base = 0;
    int avg = 0;
    if (!wf_cfg::mimo_guide(*m, rssi, len, channel, kGuide, &base, &avg)) return OPRT_COM_ERROR;
    // Both bases must come from one record type; another type starts the pair afresh with its own
    // base.
    if (s.mimo_bases_n == 1 && s.mimo_base_type != type) s.mimo_bases_n = 0;
    s.mimo_base_type = type;
    s.mimo_bases[s.mimo_bases_n++] = base;
    if (!s.mimo_lock_asked) {
        s.mimo_lock_asked = true;
        PR_NOTICE("Capture Success. Curr best channel:%d ", channel);
        PR_NOTICE("Lock channel:%d", channel);
        // The callback must not free the decoder: the state is still used after it returns.
        if (s.lock_cb) s.lock_cb(WF_NW_CFG_BLEN, nullptr, nullptr, channel);
    }
    if (s.mimo_bases_n < 2) return OPRT_WF_NW_CFG_PROGRESS;
    s.mimo_bases_n = 0;
    if (s.mimo_bases[0] != s.mimo_bases[1]) return OPRT_WF_NW_CFG_PROGRESS;
    s.mimo_locked = true;
    s.mimo_type = type;
    s.mimo_rssi = avg;
    src.base = base;
    src.stage = kStageData;
    PR_NOTICE("[mimo lock] type:%u rssi:%d chan:%d", type, avg, channel);
    return OPRT_OK;
}

}  // namespace

extern "C" op_ret blen_bc_init(WF_NW_CFG_LOCK_CB lock_cb, WF_NW_CFG_FIN_CB fin_cb, const ApScanRecord *, uint32_t) {
    if (!lock_cb || !fin_cb) return OPRT_INVALID_PARM;
    std::lock_guard<std::recursive_mutex> lk(g_mu);
    // A repeated init reuses the allocation but resets all progress, including the reported flag.
    if (!g_st) {
        g_st.reset(new (std::nothrow) State);
        if (!g_st) return OPRT_MALLOC_FAILED;
    }
    *g_st = State{};
    g_st->lock_cb = lock_cb;
    g_st->fin_cb = fin_cb;
    return OPRT_OK;
}

extern "C" op_ret __blen_bc_hd_parse(const uint8_t *sa, const uint8_t *bssid, uint16_t len, uint8_t channel,
                                     uint8_t source) {
    std::lock_guard<std::recursive_mutex> lk(g_mu);
    // Index 2 is refused here because it belongs to the driver records.
    if (!g_st || !valid_channel(channel) || source > 1) return OPRT_INVALID_PARM;
    return hd_parse(*g_st, sa, bssid, len, channel, source);
}

extern "C" op_ret __mimo_blen_bc_hd_parse(int8_t rssi, uint32_t type, uint8_t, uint16_t len, uint8_t channel) {
    std::lock_guard<std::recursive_mutex> lk(g_mu);
    if (!g_st || !valid_channel(channel)) return OPRT_INVALID_PARM;
    return mimo_parse(*g_st, rssi, type, len, channel);
}

// Waits on the lock for a parse running on another thread; later parse calls find no state and
// return OPRT_INVALID_PARM.
extern "C" void blen_bc_uninit(void) {
    std::lock_guard<std::recursive_mutex> lk(g_mu);
    g_st.reset();
}
