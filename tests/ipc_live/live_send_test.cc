// Live sending of the P2P sessions without a transport: the frame loops and
// the send path write into a recording stand-in of the transport's send and
// queue check, whose channel streams are parsed back by their length words
// and depacketized. Command 6 and the video thread run on a slot that has a
// handle but no transport session.
#include "gw_cntl.h"
#include "kova_ipc_p2p.h"
#include "kova_ipc_p2p_common.h"
#include "kova_ipc_p2p_test_hooks.h"
#include "kova_ring_buffer.h"
#include "kv_storage.h"
#include "log_capture.h"
#include "rtp_depack.h"
#include "test_board.h"
#include "test_threads.h"
#include "ws_db.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <kova/byte_order.h>

using kova::load_le16;
using kova::load_le32;

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

const uint8_t kDbKey[16] = {5, 0, 5, 0, 5, 0, 5, 0, 1, 2, 3, 4, 5, 6, 7, 8};
constexpr int kHandle = 77;

// ---- The recording transport ----------------------------------------------

struct Wire {
    std::mutex mu;
    std::condition_variable cv;
    std::map<uint32_t, Bytes> stream;  // by channel
    std::vector<int> closes;           // reasons
    int queued = 0;                    // what the queue check reports
    int check_rc = 0;                  // its result
    long room = -1;                    // bytes it still takes (-1 any)
    size_t piece = 0;                  // at most this much per write (0 any)
    bool unlimited_write_seen = false;
    int checks = 0;
};
Wire *g_wire = nullptr;

int w_check(int, uint32_t, int *send_q, int *recv_q) {
    std::lock_guard<std::mutex> l(g_wire->mu);
    ++g_wire->checks;
    if (send_q) *send_q = g_wire->queued;
    if (recv_q) *recv_q = 0;
    return g_wire->check_rc;
}
int w_send(int handle, uint32_t ch, const void *data, int len, int timeout_ms) {
    std::lock_guard<std::mutex> l(g_wire->mu);
    if (handle != kHandle) return -EAGAIN;
    if (timeout_ms != 0) g_wire->unlimited_write_seen = true;
    size_t n = static_cast<size_t>(len);
    if (g_wire->piece) n = std::min(n, g_wire->piece);
    if (g_wire->room >= 0) n = std::min(n, static_cast<size_t>(g_wire->room));
    if (n == 0) return -ESRCH;
    if (g_wire->room >= 0) g_wire->room -= static_cast<long>(n);
    const auto *p = static_cast<const uint8_t *>(data);
    Bytes &s = g_wire->stream[ch];
    s.insert(s.end(), p, p + n);
    g_wire->cv.notify_all();
    return static_cast<int>(n);
}
int w_close(int, int reason) {
    std::lock_guard<std::mutex> l(g_wire->mu);
    g_wire->closes.push_back(reason);
    g_wire->cv.notify_all();
    return 0;
}
const P2pLiveTransport kWire{w_check, w_send, w_close};

// One record of a media channel as the phone parses it.
struct Record {
    uint32_t req = 0;
    uint64_t time = 0;
    uint32_t header_len = 0;
    uint16_t kind = 0, v[3] = {};
    Bytes rtp;
};

// Cuts a channel's bytes into records by their length words; false when the
// bytes do not end on a record boundary.
bool parse(const Bytes &b, std::vector<Record> *out) {
    size_t at = 0;
    while (at < b.size()) {
        if (b.size() - at < 28) return false;
        Record r;
        r.req = load_le32(&b[at]);
        r.time = load_le32(&b[at + 8]) | static_cast<uint64_t>(load_le32(&b[at + 12])) << 32;
        const uint32_t ext = load_le32(&b[at + 16]);
        if (ext != 0 && ext != 8) return false;
        r.header_len = 28 + ext;
        if (b.size() - at < r.header_len) return false;
        if (ext) {
            r.kind = load_le16(&b[at + 24]);
            for (int i = 0; i < 3; ++i) r.v[i] = load_le16(&b[at + 26 + 2 * i]);
        }
        const uint32_t len = load_le32(&b[at + r.header_len - 4]);
        if (b.size() - at - r.header_len < len) return false;
        r.rtp.assign(b.begin() + static_cast<long>(at + r.header_len),
                     b.begin() + static_cast<long>(at + r.header_len + len));
        out->push_back(std::move(r));
        at += r.header_len + len;
    }
    return true;
}

// A frame of NAL units, each 00 00 00 01 + header byte(s) + filler, of the
// given lengths (start code excluded).
Bytes nal(std::initializer_list<uint8_t> head, size_t len, uint8_t fill) {
    Bytes b{0, 0, 0, 1};
    b.insert(b.end(), head);
    while (b.size() < len + 4) b.push_back(static_cast<uint8_t>(fill + b.size() * 7));
    return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes &p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

// The NAL units of an Annex-B stream, without their start codes.
std::vector<Bytes> units(const Bytes &b) {
    std::vector<Bytes> v;
    size_t i = 0, start = std::string::npos;
    while (i + 3 <= b.size()) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            if (start != std::string::npos) {
                size_t end = i;
                if (end > start && b[end - 1] == 0) --end;
                v.emplace_back(b.begin() + static_cast<long>(start), b.begin() + static_cast<long>(end));
            }
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    if (start != std::string::npos) v.emplace_back(b.begin() + static_cast<long>(start), b.end());
    return v;
}

bool wait_until_true(const std::function<bool()> &f, int ms = 30000) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return f();
}

// ---- The application's side ---------------------------------------------------

std::mutex g_ev_mu;
std::vector<std::pair<int, std::vector<uint32_t>>> g_events;
int on_event(TransferEvent ev, void *args) {
    const uint32_t *w = static_cast<const uint32_t *>(args);
    const int n = (ev == TRANS_LIVE_VIDEO_START || ev == TRANS_LIVE_VIDEO_STOP) ? 2 : 1;
    std::lock_guard<std::mutex> l(g_ev_mu);
    g_events.emplace_back(ev, std::vector<uint32_t>(w, w + n));
    return 0;
}
void on_audio(const P2pTalkFrame *, int) {}

P2pTransferInitParam init_param() {
    P2pTransferInitParam p{};
    p.on_recv_audio_cb = on_audio;
    p.on_event_cb = on_event;
    p.audio_codec = MEDIA_AUDIO_CODEC_G711U;
    p.audio_sample = 8000;
    p.audio_databits = 16;
    p.max_client_num = 2;
    StreamMediaInfo &m = p.media_info;
    m.channel_enable[0] = m.channel_enable[1] = m.channel_enable[MEDIA_CHANNEL_AUDIO] = 1;
    m.video_codec[0] = m.video_codec[1] = MEDIA_VIDEO_CODEC_H264;
    m.video_bitrate[0] = 1024;
    m.video_fps[0] = m.video_fps[1] = 25;
    m.video_width[0] = 1280;
    m.video_height[0] = 720;
    m.video_width[1] = 640;
    m.video_height[1] = 360;
    m.audio_codec[MEDIA_CHANNEL_AUDIO] = MEDIA_AUDIO_CODEC_PCM;
    m.audio_sample[MEDIA_CHANNEL_AUDIO] = 8000;
    m.audio_databits[MEDIA_CHANNEL_AUDIO] = 16;
    return p;
}

void kv_put(const char *key, const std::string &value) {
    ASSERT_EQ(kvs_write(key, reinterpret_cast<const uint8_t *>(value.c_str()), static_cast<uint32_t>(value.size() + 1)),
              0);
}

class LiveSend : public testing::Test {
protected:
    void SetUp() override {
        ipc_test::start_capture();
        root_.write("/DeviceInfo/kova/.keep", "");
        ASSERT_EQ(ws_db_init("/DeviceInfo/kova/", kDbKey, 16), 0);
        gw_cntl *gw = get_gw_cntl();
        if (!gw->mutex) {
            ASSERT_EQ(CreateMutexAndInit(&gw->mutex), 0);
        }
        gw->gw_wsm.stat = 2;
        std::strcpy(gw->gw_if.id, "dev51live");
        std::strcpy(gw->gw_ai.lckey, "0123456789abcdef");
        kv_put(P2P_PWD_KEY, "ad1a2b3c");
        kv_put(P2P_TYPE_KEY, "4");
        // Type 2: the module starts without a transport.
        kv_put(P2P_AUTH_INFO_KEY, R"({"p2pId":"KOVA-1,lic","crcKey":"c","initStr":"i","p2pKey":"k","type":2})");
        g_wire = &wire_;
        p2p_test_set_live_transport(&kWire);
        P2pTransferInitParam p = init_param();
        ASSERT_EQ(kova_ipc_tranfser_init(&p), 0);
        std::lock_guard<std::mutex> l(g_ev_mu);
        g_events.clear();
    }
    void TearDown() override {
        for (uint32_t i = 0; i < 2; ++i) p2p_test_close_slot(i);
        kova_ipc_tranfser_quit();
        p2p_test_set_live_transport(nullptr);
        g_wire = nullptr;
    }
    // Slot 0 streaming playback video (and audio).
    void playback_slot(uint32_t flags = 4 | 8) {
        p2p_test_open_slot(0, kHandle, 2);
        p2p_test_set_slot_media(0, flags, 0, 0);
    }
    std::vector<Record> records(uint32_t ch) {
        std::lock_guard<std::mutex> l(wire_.mu);
        std::vector<Record> v;
        EXPECT_TRUE(parse(wire_.stream[ch], &v)) << "channel " << ch << " does not end on a record";
        return v;
    }
    template <typename F>
    bool wait_wire(F pred, int ms = 20000) {
        std::unique_lock<std::mutex> l(wire_.mu);
        return wire_.cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return pred(wire_); });
    }
    int send_video(const Bytes &frame, uint32_t type = MEDIA_FRAME_TYPE_P, uint32_t codec = MEDIA_VIDEO_CODEC_H264,
                   int client = 0) {
        P2pVideoFrame f{};
        f.codec = codec;
        f.frame_type = type;
        f.data = const_cast<uint8_t *>(frame.data());
        f.size = static_cast<uint32_t>(frame.size());
        f.pts = 123456;
        f.timestamp = 1700000000123ull;
        return kova_ipc_playback_send_video_frame(client, &f);
    }
    int send_audio(const Bytes &data, uint32_t codec) {
        P2pAudioFrame f{};
        f.codec = codec;
        f.sample_rate = 8000;
        f.data_bits = 16;
        f.data = const_cast<uint8_t *>(data.data());
        f.size = static_cast<uint32_t>(data.size());
        f.pts = 5000;
        f.timestamp = 1700000000456ull;
        return kova_ipc_playback_send_audio_frame(0, &f);
    }
    std::vector<std::pair<int, std::vector<uint32_t>>> events() {
        std::lock_guard<std::mutex> l(g_ev_mu);
        return g_events;
    }

    kova_test::TempBoardRoot root_;
    Wire wire_;
};

// Payload bytes of each packet of a NAL unit: the fragment's payload (FU
// indicator and header, or the two-byte payload header and FU header,
// stripped), or the whole unit of a single packet.
uint32_t payload_of(const Bytes &rtp, bool h265) {
    const uint8_t type = h265 ? static_cast<uint8_t>((rtp[12] >> 1) & 0x3F) : static_cast<uint8_t>(rtp[12] & 0x1F);
    const bool fu = h265 ? type == 49 : type == 28;
    if (!fu) return static_cast<uint32_t>(rtp.size() - 12);
    return static_cast<uint32_t>(rtp.size() - 12 - (h265 ? 3 : 2));
}

TEST_F(LiveSend, NalUnitsBecomeThePacketsOfTheTable) {
    playback_slot();
    struct Row {
        const char *name;
        bool h265;
        size_t len;  // NAL unit, start code excluded
        std::vector<uint32_t> payloads;
    } rows[] = {
        {"H.264 1250: single", false, 1250, {1250}},
        {"H.264 1251: single, never a lone fragment", false, 1251, {1251}},
        {"H.264 1252: two fragments", false, 1252, {1250, 1}},
        {"H.264 3000: 1250/1250/499", false, 3000, {1250, 1250, 499}},
        {"H.265 1252: single", true, 1252, {1252}},
        {"H.265 1253: 1250 and 1", true, 1253, {1250, 1}},
        {"H.265 2502: two of 1250", true, 2502, {1250, 1250}},
    };
    for (const Row &r : rows) {
        {
            std::lock_guard<std::mutex> l(wire_.mu);
            wire_.stream.clear();
        }
        const Bytes frame = r.h265 ? nal({0x02, 0x01}, r.len, 3) : nal({0x41}, r.len, 3);
        ASSERT_EQ(send_video(frame, MEDIA_FRAME_TYPE_P, r.h265 ? MEDIA_VIDEO_CODEC_H265 : MEDIA_VIDEO_CODEC_H264), 0)
            << r.name;
        const std::vector<Record> recs = records(1);
        std::vector<uint32_t> got;
        for (const Record &rec : recs) {
            EXPECT_EQ(rec.header_len, 28u) << r.name;
            EXPECT_EQ(rec.time, 1700000000123ull) << r.name;
            EXPECT_EQ(rec.rtp[1] & 0x7F, r.h265 ? 95 : 96) << r.name;
            got.push_back(payload_of(rec.rtp, r.h265));
        }
        EXPECT_EQ(got, r.payloads) << r.name;
        // The phone's depacketizer gives the unit back.
        rtp_depack::Depacketizer d(r.h265 ? rtp_depack::Codec::H265 : rtp_depack::Codec::H264);
        Bytes out;
        for (const Record &rec : recs) ASSERT_EQ(d.push(rec.rtp.data(), rec.rtp.size(), &out), rtp_depack::Status::kOk);
        EXPECT_EQ(units(out), units(frame)) << r.name;
    }
}

TEST_F(LiveSend, AKeyFrameCarriesTheVideoExtensionOnEveryPacket) {
    playback_slot();
    const Bytes frame = cat({nal({0x67}, 20, 1), nal({0x68}, 4, 2), nal({0x65}, 3000, 3)});
    ASSERT_EQ(send_video(frame, MEDIA_FRAME_TYPE_I), 0);
    const std::vector<Record> recs = records(1);
    ASSERT_GE(recs.size(), 3u);
    for (const Record &r : recs) {
        EXPECT_EQ(r.header_len, 36u);
        EXPECT_EQ(r.kind, 1);
        // The slot's default quality 2 reads the sub stream.
        EXPECT_EQ(r.v[0], 640);
        EXPECT_EQ(r.v[1], 360);
        EXPECT_EQ(r.v[2], 25);
    }
    Bytes out;
    rtp_depack::Depacketizer d(rtp_depack::Codec::H264);
    for (const Record &r : recs) ASSERT_EQ(d.push(r.rtp.data(), r.rtp.size(), &out), rtp_depack::Status::kOk);
    EXPECT_EQ(units(out), units(frame));
    // A frame that is not a key frame has the short header.
    {
        std::lock_guard<std::mutex> l(wire_.mu);
        wire_.stream.clear();
    }
    ASSERT_EQ(send_video(nal({0x41}, 100, 4)), 0);
    const std::vector<Record> p = records(1);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].header_len, 28u);
}

TEST_F(LiveSend, PlaybackEntryPointsCheckTheirInput) {
    const Bytes f = nal({0x41}, 100, 1);
    P2pVideoFrame null_data{};
    struct Row {
        const char *name;
        int client;
        const P2pVideoFrame *frame;
        int want;
    } rows[] = {
        {"client = slot count", 2, nullptr, -2},
        {"negative client", -1, nullptr, -2},
        {"null frame", 0, nullptr, -2},
        {"frame without data", 0, &null_data, -2},
    };
    for (const Row &r : rows) {
        if (std::string(r.name).find("client") != std::string::npos)
            EXPECT_EQ(send_video(f, 0, 2, r.client), r.want) << r.name;
        else
            EXPECT_EQ(kova_ipc_playback_send_video_frame(r.client, r.frame), r.want) << r.name;
    }
    EXPECT_TRUE(ipc_test::logged("client num [2]"));
    EXPECT_TRUE(ipc_test::logged("pb input video frame invalid"));
    // A free slot, then a slot that does not stream.
    EXPECT_EQ(send_video(f), -1);
    EXPECT_TRUE(ipc_test::logged("sesion running status[0]"));
    p2p_test_open_slot(0, kHandle, 1);
    EXPECT_EQ(send_video(f), -6);
    EXPECT_EQ(send_audio(Bytes(320, 1), MEDIA_AUDIO_CODEC_PCM), -6);
    // Streaming, playback paused: nothing to send.
    p2p_test_open_slot(0, kHandle, 2);
    p2p_test_set_slot_media(0, 16, 0, 0);
    EXPECT_EQ(send_video(f), 0);
    EXPECT_EQ(send_audio(Bytes(320, 1), MEDIA_AUDIO_CODEC_PCM), 0);
    {
        std::lock_guard<std::mutex> l(wire_.mu);
        EXPECT_TRUE(wire_.stream.empty());
    }
    // With no ring-buffer maximum a frame may hold 307200 bytes.
    p2p_test_set_slot_media(0, 4, 0, 0);
    Bytes big = nal({0x41}, 307201 - 4, 5);
    EXPECT_EQ(send_video(big), -2);
    EXPECT_TRUE(ipc_test::logged("frame len too big[307201]"));
    big.pop_back();
    EXPECT_EQ(send_video(big), 0);
    // Frames without any start code are refused, not sent.
    EXPECT_EQ(send_video(Bytes(100, 0x55)), -2);
    EXPECT_TRUE(ipc_test::logged("video_frame_data not support"));
    // Not initialised.
    p2p_test_close_slot(0);
    kova_ipc_tranfser_quit();
    EXPECT_EQ(send_video(f), -1);
    EXPECT_EQ(kova_ipc_live_send_audio_frame(nullptr), -1);
    EXPECT_TRUE(ipc_test::logged("The Transfer Module Is Not Inited"));
}

// An ADTS frame: header (7 bytes, or 9 with CRC) + payload.
Bytes adts(size_t payload, bool crc = false, int declared = -1) {
    const size_t head = crc ? 9 : 7;
    const size_t len = declared >= 0 ? static_cast<size_t>(declared) : payload + head;
    Bytes b{0xFF, static_cast<uint8_t>(crc ? 0xF0 : 0xF1), 0x50, static_cast<uint8_t>(0x80 | ((len >> 11) & 3)),
            static_cast<uint8_t>(len >> 3), static_cast<uint8_t>(((len & 7) << 5) | 0x1F), 0xFC};
    if (crc) b.insert(b.end(), {0xAB, 0xCD});
    for (size_t i = 0; i < payload; ++i) b.push_back(static_cast<uint8_t>(0x20 + i % 50));
    return b;
}

TEST_F(LiveSend, AudioPayloadsThatDoNotFitThePacketBufferAreRefused) {
    playback_slot();
    struct Row {
        const char *name;
        uint32_t codec;
        Bytes data;
        int want;
        std::vector<size_t> payloads;  // of the packets sent
    } rows[] = {
        {"PCM 1330", MEDIA_AUDIO_CODEC_PCM, Bytes(1330, 1), 0, {1330}},
        {"PCM 1331", MEDIA_AUDIO_CODEC_PCM, Bytes(1331, 1), -2, {}},
        {"G.711 320", MEDIA_AUDIO_CODEC_G711U, Bytes(320, 0x7F), 0, {320}},
        {"AAC 1326", MEDIA_AUDIO_CODEC_AAC, adts(1326), 0, {1326 + 4}},
        {"AAC 1327 skipped", MEDIA_AUDIO_CODEC_AAC, adts(1327), 0, {}},
        {"AAC with CRC: the 9-byte header is cut", MEDIA_AUDIO_CODEC_AAC, adts(300, true), 0, {300 + 4}},
        {"AAC two frames after garbage", MEDIA_AUDIO_CODEC_AAC, cat({Bytes{1, 2, 3}, adts(10), adts(20)}), 0,
         {14, 24}},
        {"AAC length 0 and 3: moved past", MEDIA_AUDIO_CODEC_AAC, cat({adts(0, false, 0), adts(0, false, 3), adts(5)}),
         0, {9}},
        {"AAC running past the buffer", MEDIA_AUDIO_CODEC_AAC, adts(10, false, 40), -1, {}},
    };
    for (const Row &r : rows) {
        {
            std::lock_guard<std::mutex> l(wire_.mu);
            wire_.stream.clear();
        }
        EXPECT_EQ(send_audio(r.data, r.codec), r.want) << r.name;
        std::vector<size_t> got;
        for (const Record &rec : records(2)) {
            EXPECT_EQ(rec.header_len, 36u) << r.name;
            EXPECT_EQ(rec.kind, 2) << r.name;
            got.push_back(rec.rtp.size() - 12);
        }
        EXPECT_EQ(got, r.payloads) << r.name;
    }
    EXPECT_TRUE(ipc_test::logged("data too big 1331"));
    EXPECT_TRUE(ipc_test::logged("aac data too big [1327]"));
}

TEST_F(LiveSend, LiveControlStatesAndEvents) {
    p2p_test_open_slot(0, kHandle, 1);
    using E = std::vector<std::pair<int, std::vector<uint32_t>>>;
    p2p_test_live_command(0, 1, 0, 4);  // audio start without video
    p2p_test_live_command(0, 2, 0, 4);  // again: refused
    EXPECT_TRUE(ipc_test::logged("param error or audio started"));
    EXPECT_EQ(p2p_test_slot_state(0), 1u);
    p2p_test_live_command(0, 3, 4, 0);  // video start, quality 4
    EXPECT_EQ(p2p_test_slot_state(0), 2u);
    EXPECT_EQ(p2p_test_slot_quality(0), 4u);
    p2p_test_live_command(0, 4, 0, 0);
    EXPECT_TRUE(ipc_test::logged("param error or video started"));
    p2p_test_live_command(0, 5, 0, 3);  // video stop: state 1, audio bit left
    EXPECT_EQ(p2p_test_slot_state(0), 1u);
    p2p_test_live_command(0, 6, 0, 3);
    EXPECT_TRUE(ipc_test::logged("param error or session cmd[3]"));
    p2p_test_live_command(0, 7, 0, 5);
    p2p_test_live_command(0, 8, 0, 5);
    EXPECT_TRUE(ipc_test::logged("param error or audio not start"));
    p2p_test_live_command(0, 9, 0, 2);
    EXPECT_TRUE(ipc_test::logged("CTRL ERROR chn[0] op[2]"));
    // Live video over a running playback pauses it and mutes its audio.
    p2p_test_set_slot_media(0, 4 | 8, 0, 0);
    p2p_test_live_command(0, 10, 0, 0);
    EXPECT_TRUE(ipc_test::logged("pb already start,force pause"));
    const E want{{TRANS_LIVE_AUDIO_START, {0}},       {TRANS_LIVE_VIDEO_START, {0, 1}}, {TRANS_LIVE_VIDEO_STOP, {0, 1}},
                 {TRANS_LIVE_AUDIO_STOP, {0}},        {TRANS_PLAYBACK_PAUSE, {0}},      {TRANS_PLAYBACK_MUTE, {0}},
                 {TRANS_LIVE_VIDEO_START, {0, 1}}};
    EXPECT_EQ(events(), want);
}

// The ring buffer's sub stream and audio, fed by the test.
void ring_init() {
    static bool done = false;
    if (done) return;
    done = true;
    ASSERT_EQ(kova_ipc_ring_buffer_init(1, 1024, 25, 4, nullptr), 0);
    ASSERT_EQ(kova_ipc_ring_buffer_init(MEDIA_CHANNEL_AUDIO, 64, 25, 4, nullptr), 0);
}
uint64_t g_pts = 1000000;
void ring_put(uint32_t ch, const Bytes &b, uint32_t type) {
    g_pts += 40000;
    ASSERT_EQ(kova_ipc_ring_buffer_append_data(ch, b.data(), static_cast<uint32_t>(b.size()), type, g_pts), 0);
}

TEST_F(LiveSend, LiveAudioWaitsForLiveVideoThenBothFlow) {
    ring_init();
    p2p_test_open_slot(0, kHandle, 1);
    p2p_test_start_video_thread(0);
    p2p_test_live_command(0, 1, 0, 4);
    for (int i = 0; i < 10; ++i) ring_put(MEDIA_CHANNEL_AUDIO, Bytes(320, static_cast<uint8_t>(i)), MEDIA_FRAME_TYPE_AUDIO);
    // The video thread polls every 20 ms while the slot does not stream;
    // nothing may have gone out by now, whatever the thread did.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    {
        std::lock_guard<std::mutex> l(wire_.mu);
        EXPECT_TRUE(wire_.stream.empty()) << "audio sent without live video";
    }
    p2p_test_live_command(0, 2, 0, 0);
    // Feed until video and audio records arrive.
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        for (int i = 0; !stop && i < 2000; ++i) {
            ring_put(1, cat({nal({0x67}, 10, 1), nal({0x68}, 4, 2), nal({0x65}, 2000, static_cast<uint8_t>(i))}),
                     MEDIA_FRAME_TYPE_I);
            ring_put(MEDIA_CHANNEL_AUDIO, Bytes(320, static_cast<uint8_t>(i)), MEDIA_FRAME_TYPE_AUDIO);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    EXPECT_TRUE(wait_wire([](Wire &w) { return w.stream[1].size() > 10000 && w.stream[2].size() > 1000; }));
    stop = true;
    feeder.join();
    p2p_test_live_command(0, 3, 0, 3);
    p2p_test_close_slot(0);
    const std::vector<Record> v = records(1), a = records(2);
    ASSERT_FALSE(v.empty());
    EXPECT_EQ(v[0].req, 2u);
    EXPECT_EQ(v[0].kind, 1);
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a[0].req, 1u);
    EXPECT_EQ(a[0].rtp[1], 99);  // linear PCM
    EXPECT_EQ(a[0].rtp.size(), 332u);
    EXPECT_FALSE(wire_.unlimited_write_seen) << "a write without a time limit";
}

// A steady stream wakes the video thread for its frames only: between two
// frames, however far apart, it sleeps.
TEST_F(LiveSend, ASteadyStreamWakesTheVideoThreadOnlyForItsFrames) {
    ring_init();
    p2p_test_open_slot(0, kHandle, 1);
    p2p_test_start_video_thread(0);
    p2p_test_live_command(0, 2, 0, 0);
    const pid_t tid = kova_test::thread_named("p2p_video");
    ASSERT_GT(tid, 0);
    auto put_and_wait = [&](int i) {
        size_t had;
        {
            std::lock_guard<std::mutex> l(wire_.mu);
            had = wire_.stream[1].size();
        }
        ring_put(1, cat({nal({0x67}, 10, 1), nal({0x68}, 4, 2), nal({0x65}, 500, static_cast<uint8_t>(i))}),
                 MEDIA_FRAME_TYPE_I);
        return wait_wire([&](Wire &w) { return w.stream[1].size() > had; });
    };
    ASSERT_TRUE(put_and_wait(0)) << "the stream did not start";
    const long before = kova_test::voluntary_switches(tid);
    constexpr int kFrames = 10;
    for (int i = 1; i <= kFrames; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the stream's gap between two frames
        ASSERT_TRUE(put_and_wait(i)) << "frame " << i;
    }
    const long woke = kova_test::voluntary_switches(tid) - before;
    // About once a frame; a thread that looked every 25 ms would have woken
    // about five times a frame.
    EXPECT_LE(woke, 2 * kFrames) << woke << " wake-ups for " << kFrames << " frames";
    p2p_test_live_command(0, 3, 0, 3);
    p2p_test_close_slot(0);
}

TEST_F(LiveSend, RecordsStayWholeThroughShortWritesAndAFullQueue) {
    playback_slot();
    const Bytes frame = cat({nal({0x67}, 20, 1), nal({0x68}, 4, 2), nal({0x65}, 9000, 3)});
    // Writes of at most 700 bytes: every record still arrives whole.
    {
        std::lock_guard<std::mutex> l(wire_.mu);
        wire_.piece = 700;
    }
    ASSERT_EQ(send_video(frame, MEDIA_FRAME_TYPE_I), 0);
    std::vector<Record> recs = records(1);
    Bytes out;
    rtp_depack::Depacketizer d(rtp_depack::Codec::H264);
    for (const Record &r : recs) ASSERT_EQ(d.push(r.rtp.data(), r.rtp.size(), &out), rtp_depack::Status::kOk);
    EXPECT_EQ(units(out), units(frame));

    // The queue check fails (the session is closing): the frame fails with
    // -1, to be offered again.
    {
        std::lock_guard<std::mutex> l(wire_.mu);
        wire_.piece = 0;
        wire_.check_rc = -EAGAIN;
    }
    EXPECT_EQ(send_video(frame, MEDIA_FRAME_TYPE_I), -1);

    // A full queue holds the frame until it drains.
    {
        std::lock_guard<std::mutex> l(wire_.mu);
        wire_.check_rc = 0;
        wire_.queued = 131073;
        wire_.stream.clear();
        wire_.checks = 0;
    }
    auto sent = std::async(std::launch::async, [&] { return send_video(frame, MEDIA_FRAME_TYPE_I); });
    EXPECT_TRUE(wait_until_true([&] {
        std::lock_guard<std::mutex> l(wire_.mu);
        return wire_.checks >= 3;
    }));
    {
        std::lock_guard<std::mutex> l(wire_.mu);
        EXPECT_TRUE(wire_.stream.empty()) << "sent into a full queue";
        wire_.queued = 131072;
    }
    int r = sent.get();
    // On a machine slow enough for the bounded wait to run out first, the
    // frame failed and goes again, as the ring buffer offers it again.
    if (r == -1) r = send_video(frame, MEDIA_FRAME_TYPE_I);
    EXPECT_EQ(r, 0);
    recs.clear();
    ASSERT_TRUE(parse(wire_.stream[1], &recs));
    out.clear();
    rtp_depack::Depacketizer d2(rtp_depack::Codec::H264);
    for (const Record &rec : recs) ASSERT_EQ(d2.push(rec.rtp.data(), rec.rtp.size(), &out), rtp_depack::Status::kOk);
    EXPECT_EQ(units(out), units(frame));
}

TEST_F(LiveSend, AStalledPhoneBlocksNothingPastTheBound) {
    playback_slot();
    // The phone reads nothing: the queue stays above the mark.
    {
        std::lock_guard<std::mutex> l(wire_.mu);
        wire_.queued = 400000;
    }
    const Bytes frame = cat({nal({0x67}, 20, 1), nal({0x65}, 3000, 3)});
    auto sender = std::async(std::launch::async, [&] { return send_video(frame, MEDIA_FRAME_TYPE_I); });
    // Commands on the slot are served meanwhile.
    auto stop = std::async(std::launch::async, [&] {
        p2p_test_set_slot_media(0, 0, 0, 0);
        return p2p_test_slot_state(0);
    });
    ASSERT_EQ(stop.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the slot's lock was held";
    ASSERT_EQ(sender.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the sender never gave up";
    // Playback stopped while the frame waited: nothing was sent.
    EXPECT_EQ(sender.get(), 0);
    {
        std::lock_guard<std::mutex> l(wire_.mu);
        EXPECT_TRUE(wire_.stream.empty());
    }
    // Still stalled and still playing: the frame fails after the bound.
    p2p_test_set_slot_media(0, 4, 0, 0);
    auto again = std::async(std::launch::async, [&] { return send_video(frame, MEDIA_FRAME_TYPE_I); });
    ASSERT_EQ(again.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(again.get(), -1);
    EXPECT_TRUE(ipc_test::logged("no room for"));

    // A record that began and cannot be finished closes the session rather
    // than leave half a record: room for 1000 bytes, then none.
    {
        std::lock_guard<std::mutex> l(wire_.mu);
        wire_.queued = 0;
        wire_.room = 1000;
    }
    auto half = std::async(std::launch::async, [&] { return send_video(frame, MEDIA_FRAME_TYPE_I); });
    ASSERT_EQ(half.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(half.get(), -1);
    std::lock_guard<std::mutex> l(wire_.mu);
    EXPECT_EQ(wire_.closes, std::vector<int>{6});
}

}  // namespace
