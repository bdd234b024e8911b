// The pacing sampler: delivery-rate samples over the round-trip time, a
// windowed maximum filter and the gain cycle that sets the pacing rate.
#include "ikcp.h"

#include "kova_p2p_misc.h"

// Gains in 256ths: 320 probes at 1.25 times the measured rate, 192 drops to 0.75, and the rest
// hold it. The eight average exactly 256.
static const uint32_t kGainCycle[8] = {320, 192, 256, 256, 256, 256, 256, 256};

kcp_pacing_t *ikcp_pacing_init(void) {
    auto *p = static_cast<kcp_pacing_t *>(ikcp_zmalloc(sizeof(kcp_pacing_t)));
    if (!p) return nullptr;
    // A random starting phase keeps connections from probing in step.
    p->cycle_index = kova_p2p_misc_rand_u32() % 8;
    // A defined gain until the sampler sets one.
    p->pacing_gain = 256;
    p->pacing_rate = 800;
    return p;
}

void ikcp_pacing_release(kcp_pacing_t *p) { ikcp_free(p); }

void ikcp_pacing_sample(ikcpcb *k) {
    kcp_pacing_t *p = k->pacing;
    if (!p) return;
    uint32_t rto = (uint32_t)k->rx_rto;
    // A time_mark of 0 means no interval is open, so this call only opens one.
    if (p->time_mark == 0) {
        p->time_mark = k->current;
        p->delivered_mark = k->snd_una;
        return;
    }
    // snd_una counts segments, and the signed difference survives its wraparound. Without progress
    // the marks stay, so elapsed keeps growing.
    int32_t delivered = itimediff(k->snd_una, p->delivered_mark);
    int32_t elapsed = itimediff(k->current, p->time_mark);
    if (delivered <= 0) {
        ikcp_log(k, IKCP_LOG_PACING, "kcp pacing drop this sample for sampling not start current %d last_stamp %d ",
                 (int)k->current, (int)p->time_mark);
    } else if (elapsed > (int32_t)(16 * rto)) {
        // Too old to be a useful rate: it is only logged, and a new interval starts. With an rto
        // of 200, samples need more than 800 ms and are dropped beyond 3200.
        int64_t bw = ((int64_t)delivered << 24) / elapsed;
        ikcp_log(k, IKCP_LOG_PACING, "kcp pacing drop this sample and delivered = %d delta = %d bw = %d ", delivered,
                 elapsed, (int)bw);
        p->time_mark = k->current;
        p->delivered_mark = k->snd_una;
    } else if (elapsed > (int32_t)(4 * rto)) {
        // Segments per millisecond with 24 fraction bits. The shift needs 64 bits, since 128
        // segments would already overflow a signed 32-bit value.
        int64_t bw64 = ((int64_t)delivered << 24) / elapsed;
        uint32_t bw = (uint32_t)bw64;
        ikcp_log(k, IKCP_LOG_PACING, "kcp pacing cal delivered = %d delta = %d bw = %d", delivered, elapsed, (int)bw);
        p->sample_count++;
        uint32_t max = p->filter.s[0].v;
        uint32_t diff = bw > max ? bw - max : max - bw;
        if (diff * 256u > max * 32u && ((uint64_t)990 * diff) / (1ull << 24) >= 11) {
            minmax_running_max(&p->filter, 48 * rto, k->current, bw);
            p->time_mark = k->current;
            p->delivered_mark = k->snd_una;
        } else {
            // A small change enters as the average with the current maximum. The marks stay, so
            // the next sample spans a longer time from the same start.
            minmax_running_max(&p->filter, 48 * rto, k->current, (max + bw) / 2);
            p->pacing_gain = 256;
        }
    }
    // The gain advances on its own clock, even in calls that took no sample, and may replace the
    // gain set just above.
    if (itimediff(k->current, p->cycle_stamp) > (int32_t)(2 * rto)) {
        p->cycle_stamp = k->current;
        p->cycle_index = (p->cycle_index + 1) % 8;
        p->pacing_gain = kGainCycle[p->cycle_index];
    }
    // The initial rate stands until the fifth sample. A maximum of 1 << 24, one segment per
    // millisecond, gives 990 at gain 256 and 1237 at gain 320; 100 is the floor.
    if (p->sample_count > 4) {
        uint64_t max = p->filter.s[0].v;
        uint64_t rate = (990ull * ((p->pacing_gain * max) / 256)) >> 24;
        if (rate < 100) rate = 100;
        p->pacing_rate = (uint32_t)rate;
        if (p->pacing_gain == 256) ikcp_log(k, IKCP_LOG_PACING, "set kcp %d rate=%d ", (int)k->conv, (int)p->pacing_rate);
    }
}

// Keeps s[0] as the best value and s[1] and s[2] as later fallbacks, so the best can expire
// without rescanning old samples.
uint32_t minmax_subwin_update(minmax *m, uint32_t win, const minmax_sample *val) {
    uint32_t dt = val->t - m->s[0].t;
    if (dt > win) {
        m->s[0] = m->s[1];
        m->s[1] = m->s[2];
        m->s[2] = *val;
        // The promoted entry may have expired too. One more shift is enough, because the callers
        // restart the filter when s[2] is older than the window.
        if (val->t - m->s[0].t > win) {
            m->s[0] = m->s[1];
            m->s[1] = m->s[2];
            m->s[2] = *val;
        }
    } else if (m->s[1].t == m->s[0].t && dt > win / 4) {
        // No separate fallback exists yet after a quarter of the window, so this sample becomes
        // one, even if it is worse. The next branch does the same for s[2] after half.
        m->s[2] = m->s[1] = *val;
    } else if (m->s[2].t == m->s[1].t && dt > win / 2) {
        m->s[2] = *val;
    }
    return m->s[0].v;
}

uint32_t minmax_running_max(minmax *m, uint32_t win, uint32_t t, uint32_t v) {
    minmax_sample val = {t, v};
    // A new or equal maximum makes older entries pointless, so all three restart from it, renewing
    // its age.
    if (v >= m->s[0].v || t - m->s[2].t > win) {
        m->s[0] = m->s[1] = m->s[2] = val;
        return v;
    }
    if (v >= m->s[1].v) m->s[2] = m->s[1] = val;
    else if (v >= m->s[2].v) m->s[2] = val;
    return minmax_subwin_update(m, win, &val);
}

// Mirror of the maximum filter. Zeroed entries count as samples of value 0 at time 0.
uint32_t minmax_running_min(minmax *m, uint32_t win, uint32_t t, uint32_t v) {
    minmax_sample val = {t, v};
    if (v <= m->s[0].v || t - m->s[2].t > win) {
        m->s[0] = m->s[1] = m->s[2] = val;
        return v;
    }
    if (v <= m->s[1].v) m->s[2] = m->s[1] = val;
    else if (v <= m->s[2].v) m->s[2] = val;
    return minmax_subwin_update(m, win, &val);
}
