// The provisioning sniffer's frame classifier, and the switch of the
// sniffer with the four callbacks it feeds.
#include "wf_sniffer_intf.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "uni_log.h"
#include "wf_basic_intf.h"

namespace {

// Beacon: 24-byte header, timestamp (8), interval (2), capability (2), then
// the elements.
constexpr uint32_t kBeaconElements = 36;
constexpr uint32_t kBeaconBssid = 16;
constexpr uint8_t kElemSsid = 0;
constexpr uint8_t kElemRates = 1;
constexpr uint8_t kElemDs = 3;
// Data frames: three addresses and the sequence control end at byte 24.
constexpr uint32_t kDataHeader = 24;
// The record follows a one-byte marker, so such a frame needs at least 13 bytes.
constexpr uint32_t kMimoRecord = 12;

const uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// data points into the captured frame and is not a copy: it is good only as long as the frame is.
struct Element {
    uint8_t id;
    uint8_t len;
    const uint8_t *data;
};

// The element at off, when it fits in the frame.
bool element_at(const uint8_t *f, uint32_t len, uint32_t off, Element *e) {
    // Two bounds, in this order: id and length byte must exist before they are read, then the body
    // they announce. At off 36 in a 40-byte frame the first passes (38), but a length of 3 needs
    // 41 and is refused.
    if (off + 2 > len) return false;
    e->id = f[off];
    e->len = f[off + 1];
    if (off + 2 + e->len > len) return false;
    e->data = f + off + 2;
    return true;
}

// Takes SSID, rates and channel elements only in this order, each found from the length of the one
// before; a beacon laid out otherwise is ignored.
WF_FRAME_KIND_E classify_beacon(const uint8_t *f, uint32_t len, const WfSnifferCbs *cbs) {
    Element ssid, rates, ds;
    if (!element_at(f, len, kBeaconElements, &ssid)) {
        PR_DEBUG("beacon too short: %u", len);
        return WF_FRAME_IGNORED;
    }
    if (ssid.id != kElemSsid) {
        PR_DEBUG("beacon ssid id error:%d", ssid.id);
        return WF_FRAME_IGNORED;
    }
    // Keeps the copy and its terminator below within text[33].
    if (ssid.len > 32) {
        PR_DEBUG("beacon ssid length error:%d", ssid.len);
        return WF_FRAME_IGNORED;
    }
    // With a 5-byte SSID the rates start at 36 + 2 + 5 = 43; 8 rates then put the channel element
    // at 53.
    const uint32_t rates_off = kBeaconElements + 2 + ssid.len;
    if (!element_at(f, len, rates_off, &rates)) return WF_FRAME_IGNORED;
    if (rates.id != kElemRates) {
        PR_DEBUG("beacon rate id error:%d", rates.id);
        return WF_FRAME_IGNORED;
    }
    // An empty element passes element_at, but data[0] is read below, hence the length test.
    if (!element_at(f, len, rates_off + 2 + rates.len, &ds) || ds.len < 1) return WF_FRAME_IGNORED;
    if (ds.id != kElemDs) {
        PR_DEBUG("beacon channel id error:%d", ds.id);
        return WF_FRAME_IGNORED;
    }
    if (cbs->beacon) {
        // The text lives on this stack frame: a callback that wants the name later must copy it.
        // The channel is passed on as heard, without a range check.
        char text[33];
        std::memcpy(text, ssid.data, ssid.len);
        text[ssid.len] = '\0';
        cbs->beacon(text, ssid.len, f + kBeaconBssid, ds.data[0]);
    }
    return WF_FRAME_BEACON;
}

WF_FRAME_KIND_E classify_mimo(const uint8_t *f, uint32_t len, const WfSnifferCbs *cbs) {
    if (len < 1 + kMimoRecord) return WF_FRAME_IGNORED;
    const uint8_t *r = f + 1;
    WfMimoRecord rec;
    rec.rssi = static_cast<int8_t>(r[0]);
    // Little-endian, put together byte by byte, so neither the record's alignment nor the host's
    // byte order matters.
    rec.type = static_cast<uint32_t>(r[4]) | static_cast<uint32_t>(r[5]) << 8 | static_cast<uint32_t>(r[6]) << 16 |
               static_cast<uint32_t>(r[7]) << 24;
    rec.len = static_cast<uint16_t>(r[8] | r[9] << 8);
    rec.channel = r[10];
    if (cbs->mimo) cbs->mimo(&rec);
    return WF_FRAME_MIMO;
}

WF_FRAME_KIND_E classify_data(const uint8_t *f, uint32_t len, const WfSnifferCbs *cbs) {
    if (len < kDataHeader) return WF_FRAME_IGNORED;
    const uint8_t *a1 = f + 4, *a2 = f + 10, *a3 = f + 16;
    const uint8_t *da, *sa, *bssid;
    uint8_t dir;
    // The To DS and From DS bits decide which role each of the three addresses has.
    switch (f[1] & 3) {
        case 1:  // to the access point
            da = a3, bssid = a1, sa = a2, dir = WF_DIR_TO_AP;
            break;
        case 2:  // from the access point
            da = a1, bssid = a2, sa = a3, dir = WF_DIR_FROM_AP;
            break;
        default:  // station to station, or a wireless bridge
            return WF_FRAME_IGNORED;
    }
    // Clamped, since a plain cast would turn 65536 into 0.
    const uint16_t frame_len = len > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(len);
    // 01:00:5E is the Ethernet prefix of IPv4 multicast.
    if (da[0] == 0x01 && da[1] == 0x00 && da[2] == 0x5E) {
        if (cbs->mc) cbs->mc(da, sa, bssid, frame_len);
        return WF_FRAME_MULTICAST;
    }
    if (std::memcmp(da, kBroadcast, 6) == 0) {
        // The low 4 bits are the fragment number, the upper 12 the sequence number: bytes 30 12
        // give 0x1230, so 0x123. The result stays within 0 to 4095.
        const uint16_t seq = static_cast<uint16_t>((f[22] | f[23] << 8) >> 4);
        if (cbs->bc) cbs->bc(da, sa, bssid, frame_len, dir, seq);
        return WF_FRAME_BROADCAST;
    }
    return WF_FRAME_IGNORED;
}

std::mutex g_cbs_mu;
WfSnifferCbs g_cbs{};
// Per thread, so only the thread now inside a callback sees it set.
thread_local bool t_in_callback = false;

void sniffer_cb(const uint8_t *frame, uint16_t len) {
    WfSnifferCbs cbs;
    {
        // Copied so that the callbacks run without this lock; a frame that already took its copy
        // still reaches them after the set is cleared.
        std::lock_guard<std::mutex> lk(g_cbs_mu);
        cbs = g_cbs;
    }
    t_in_callback = true;
    wf_sniffer_classify(frame, len, &cbs);
    t_in_callback = false;
}

}  // namespace

extern "C" WF_FRAME_KIND_E wf_sniffer_classify(const uint8_t *frame, uint32_t len, const WfSnifferCbs *cbs) {
    if (!frame || !cbs || len < 2) return WF_FRAME_IGNORED;
    if (frame[0] == 0x80) return classify_beacon(frame, len, cbs);
    if (frame[0] == 0xFF) return classify_mimo(frame, len, cbs);
    // Tests only the type bits, so plain data (0x08) and QoS data (0x88) both pass.
    if ((frame[0] & 0x0C) == 0x08) return classify_data(frame, len, cbs);
    return WF_FRAME_IGNORED;
}

extern "C" op_ret wf_sniffer_start(wf_bc_frame_cb bc, wf_mc_frame_cb mc, wf_mimo_record_cb mimo,
                                   wf_beacon_cb beacon) {
    if (!bc || !mc || !mimo || !beacon) return OPRT_INVALID_PARM;
    op_ret r = wf_wk_mode_set(WWM_SNIFFER);
    if (r != OPRT_OK) {
        PR_ERR("wf_wk_mode_set err:%d", r);
        return r;
    }
    {
        // Stored before capture is switched on, so the first frame finds them. A repeated start
        // replaces the set.
        std::lock_guard<std::mutex> lk(g_cbs_mu);
        g_cbs = WfSnifferCbs{bc, mc, mimo, beacon};
    }
    r = wf_set_sniffer(1, sniffer_cb);
    if (r != OPRT_OK) PR_ERR("wf_set_sniffer err:%d", r);
    return r;
}

extern "C" op_ret wf_sniffer_stop(void) {
    // Called without g_cbs_mu, which sniffer_cb needs to finish a frame. The callbacks are cleared
    // even when switching off fails.
    op_ret r = wf_set_sniffer(0, nullptr);
    std::lock_guard<std::mutex> lk(g_cbs_mu);
    g_cbs = WfSnifferCbs{};
    return r;
}

extern "C" int wf_sniffer_in_callback(void) { return t_in_callback ? 1 : 0; }
