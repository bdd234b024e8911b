// Pieces shared by the two broadcast-length decoders: the guide capture of
// one frame source, a sliding window of values, and the per-type table of
// driver records. Private to the provisioning decoders.
#ifndef KOVA_BC_CAPTURE_H
#define KOVA_BC_CAPTURE_H

#include <stdint.h>

#include <array>
#include <cstddef>

#include "uni_log.h"
#include "wf_nw_cfg.h"

namespace wf_cfg {

// Guide bases at or above this are not counted (the guide's lengths sit
// just above the base; larger bases are ordinary traffic).
constexpr uint16_t kMaxBase = 128;

// The last n values; a full window slides by one on push.
template <size_t N>
struct Window {
    std::array<uint16_t, N> v{};
    size_t fill = 0;
    void clear() { fill = 0; }
    bool full() const { return fill == N; }
    void drop_front(size_t n = 1) {
        if (n >= fill) {
            fill = 0;
            return;
        }
        for (size_t i = n; i < fill; ++i) v[i - n] = v[i];
        fill -= n;
    }
    void push(uint16_t x) {
        if (fill == N) {
            for (size_t i = 1; i < N; ++i) v[i - 1] = v[i];
            v[N - 1] = x;
        } else {
            v[fill++] = x;
        }
    }
    uint16_t operator[](size_t i) const { return v[i]; }
};

// The four guide lengths x+o0, x+o1, x+o2, x+o3 in any rotation (the guide
// repeats, and capture may start in the middle of it): the base x, or -1.
inline int guide_base(const uint16_t ring[4], const uint16_t off[4]) {
    for (int start = 0; start < 4; ++start) {
        const uint16_t x = static_cast<uint16_t>(ring[start] - off[0]);
        bool ok = true;
        for (int k = 1; k < 4 && ok; ++k) ok = ring[(start + k) % 4] == static_cast<uint16_t>(x + off[k]);
        if (ok) return x;
    }
    return -1;
}

// Guide capture of one source: the last four lengths, then two bases.
struct GuideCapture {
    uint16_t ring[4]{};
    uint8_t pos = 0;
    uint8_t fill = 0;
    uint8_t bases_n = 0;
    uint16_t bases[2]{};
    bool lock_asked = false;

    enum Outcome { kNone, kCounted, kNotEqual, kCaptured };

    void clear_ring() { pos = fill = 0; }
    // Feeds one length. kCounted: a base was counted (first or second, not
    // yet decided); kCaptured: two equal bases; kNotEqual: two different
    // bases, capture restarts.
    Outcome feed(uint16_t len, const uint16_t off[4], uint16_t *base) {
        ring[pos] = len;
        pos = static_cast<uint8_t>((pos + 1) & 3);
        if (fill < 4) ++fill;
        if (fill < 4) return kNone;
        uint16_t in_order[4];
        for (int i = 0; i < 4; ++i) in_order[i] = ring[(pos + i) & 3];
        const int x = guide_base(in_order, off);
        if (x < 0 || x >= kMaxBase) return kNone;
        clear_ring();
        *base = static_cast<uint16_t>(x);
        bases[bases_n++] = static_cast<uint16_t>(x);
        if (bases_n < 2) return kCounted;
        if (bases[0] == bases[1]) return kCaptured;
        bases_n = 0;
        return kNotEqual;
    }
};

// Driver records before the lock: per record type the last four lengths,
// signals and channels. The driver decides the types, so the table is
// bounded: a new type takes the place of the one heard least recently.
constexpr size_t kMimoTypes = 8;

struct MimoType {
    bool used = false;
    uint32_t type = 0;
    uint16_t len[4]{};
    int8_t rssi[4]{};
    uint8_t chan[4]{};
    uint8_t pos = 0;
    uint8_t fill = 0;
    uint32_t heard = 0;
};

struct MimoTable {
    std::array<MimoType, kMimoTypes> t{};
    uint32_t clock = 0;
    MimoType *find_or_add(uint32_t type) {
        ++clock;
        MimoType *oldest = &t[0];
        for (MimoType &m : t) {
            if (m.used && m.type == type) {
                m.heard = clock;
                return &m;
            }
            if (!m.used || (oldest->used && m.heard < oldest->heard)) oldest = &m;
        }
        *oldest = MimoType{};
        oldest->used = true;
        oldest->type = type;
        oldest->heard = clock;
        return oldest;
    }
};

// Feeds a record to its type; when the last four records of the type share
// one channel and their lengths form the guide, gives the base and the
// average signal and clears the type's ring.
inline bool mimo_guide(MimoType &m, int8_t rssi, uint16_t len, uint8_t chan, const uint16_t off[4], uint16_t *base,
                       int *avg_rssi) {
    m.len[m.pos] = len;
    m.rssi[m.pos] = rssi;
    m.chan[m.pos] = chan;
    m.pos = static_cast<uint8_t>((m.pos + 1) & 3);
    if (m.fill < 4) ++m.fill;
    if (m.fill < 4) return false;
    uint16_t in_order[4];
    int sum = 0;
    for (int i = 0; i < 4; ++i) {
        const int k = (m.pos + i) & 3;
        if (m.chan[k] != chan) return false;
        in_order[i] = m.len[k];
        sum += m.rssi[k];
    }
    const int x = guide_base(in_order, off);
    if (x < 0 || x >= kMaxBase) return false;
    m.pos = m.fill = 0;
    *base = static_cast<uint16_t>(x);
    *avg_rssi = sum / 4;
    return true;
}

// One frame length from a decoder's own source. Until the guide is captured
// it feeds the guide capture, asking the engine once to lock the channel;
// afterwards each length above the captured base goes to `value`. `kind` is
// the decoder's kind in the lock callback, `data` and `done` its stage
// numbers.
template <class State, class Source, class Value>
op_ret guide_frame(State &s, Source &src, const uint8_t *sa, const uint8_t *bssid, uint16_t len, uint8_t channel,
                   int from, const uint16_t guide[4], uint8_t kind, uint8_t data, uint8_t done, Value value) {
    if (s.reported) return OPRT_OK;
    if (src.stage == done) return OPRT_OK;
    if (src.stage == data) return value(static_cast<uint16_t>(len - src.base));
    uint16_t base = 0;
    const GuideCapture::Outcome o = src.guide.feed(len, guide, &base);
    if (o == GuideCapture::kNone) return OPRT_COM_ERROR;
    PR_DEBUG("from:%d Captrue hd BasicVal[%d]:%d", from, src.guide.bases_n, base);
    if (!src.guide.lock_asked) {
        src.guide.lock_asked = true;
        PR_NOTICE("Capture Success. Curr best channel:%d ", channel);
        PR_NOTICE("Lock channel:%d", channel);
        if (s.lock_cb) s.lock_cb(kind, sa, bssid, channel);
    }
    if (o == GuideCapture::kCounted) return OPRT_WF_NW_CFG_PROGRESS;
    if (o == GuideCapture::kNotEqual) {
        PR_DEBUG("from:%d Capture Not Equal %d-%d", from, src.guide.bases[0], src.guide.bases[1]);
        return OPRT_WF_NW_CFG_PROGRESS;
    }
    src.base = base;
    src.stage = data;
    return OPRT_OK;
}

}  // namespace wf_cfg

#endif
