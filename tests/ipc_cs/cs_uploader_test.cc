// The uploader against a cloud inside the test: slices and groups driven by
// the ring buffer's wall clock, encryption, key hand-out, pause, the init
// checks, and the orders and media key.
#include "cs_uploader_fixture.h"

namespace {

TEST_F(CsUploader, InitRefusesBadInput) {
    StreamMediaInfo m = media_info_90k();
    CloudStorageCryptoCbs cbs{};
    EXPECT_EQ(kova_ipc_cloud_storage_init(nullptr, &cbs), OPRT_INVALID_PARM);
    EXPECT_EQ(kova_ipc_cloud_storage_init(&m, nullptr), OPRT_INVALID_PARM);
    m.video_bitrate[0] = 2049;
    EXPECT_EQ(kova_ipc_cloud_storage_init(&m, &cbs), OPRT_INVALID_PARM);
    m.video_bitrate[0] = 2048;
    EXPECT_EQ(kova_ipc_cloud_storage_init(&m, &cbs), OPRT_OK);
    EXPECT_EQ(kova_ipc_cloud_storage_init(&m, &cbs), OPRT_COM_ERROR);
    EXPECT_EQ(kova_ipc_cloud_storage_set_pre_record_time(-1), OPRT_INVALID_PARM);
    EXPECT_EQ(kova_ipc_cloud_storage_set_pre_record_time(8), OPRT_INVALID_PARM);
    EXPECT_EQ(kova_ipc_cloud_storage_set_pre_record_time(3), OPRT_OK);
}

// Slices of 10 s named by the group start, a group of 1800 s started by the
// frame that closes the old one, and one new group at local 00:00:05.
TEST_F(CsUploader, ContinuousSlicesGroupsAndNewDay) {
    forget_key();
    const uint32_t G = start(kS0);
    ASSERT_NE(G, 0u);
    {
        // No key held: the start goes with "0000", the cloud's key is taken
        // and the start is sent again with its digest.
        const auto s = g_cloud.notes_of(0);
        ASSERT_GE(s.size(), 2u);
        EXPECT_EQ(json_text(s[0].msg, "enKeyMd5"), "0000");
        char md5[33];
        kova_cs::key_md5_hex(reinterpret_cast<const uint8_t *>(g_cloud.key.c_str()), md5);
        EXPECT_EQ(json_text(s[1].msg, "enKeyMd5"), md5);
        EXPECT_EQ(json_text(s[1].msg, "startTime"), std::to_string(G));
        EXPECT_EQ(json_text(s[1].msg, "mtu"), "10");
    }
    Feeder f(*media_, *wall_, 10);
    const uint64_t g_ms = uint64_t{G} * 1000;
    f.restart_at(g_ms + 50);
    ASSERT_TRUE(f.feed_until(g_ms + 25000));
    ASSERT_TRUE(wait_for([] { return g_cloud.puts_of("media/av").size() >= 2; }));
    auto puts = g_cloud.puts_of("media/av");
    ASSERT_EQ(names(puts), (std::vector<std::string>{kova_cs::slice_name(G, 0), kova_cs::slice_name(G, 10)}));
    std::vector<Frame> audio;
    for (const Put &p : puts) {
        const auto got = open_slice(p.bytes, g_cloud.key);
        expect_fed(got, f);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.front().type, 1u) << p.name;
        for (const Frame &x : of_type(got, true)) audio.push_back(x);
    }
    // No audio frame is lost where one slice ends and the next begins.
    for (size_t i = 1; i < audio.size(); ++i) EXPECT_EQ(audio[i].ts_ms, audio[i - 1].ts_ms + 40) << i;
    EXPECT_EQ(audio.front().ts_ms, g_ms + 50);

    // The 1800th second.
    f.restart_at(g_ms + 1795050);
    f.align_to_key();
    ASSERT_TRUE(f.feed_until(g_ms + 1811000));
    const uint32_t G2 = G + 1800;
    ASSERT_TRUE(wait_for([] { return g_cloud.puts_of("media/av").size() >= 5; }));
    puts = g_cloud.puts_of("media/av");
    ASSERT_EQ(names(puts), (std::vector<std::string>{kova_cs::slice_name(G, 0), kova_cs::slice_name(G, 10),
                                                     kova_cs::slice_name(G, 20), kova_cs::slice_name(G, 1795),
                                                     kova_cs::slice_name(G2, 0)}));
    const auto first = open_slice(puts[4].bytes, g_cloud.key);
    expect_fed(first, f);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.front().type, 1u);
    EXPECT_EQ(first.front().ts_ms, g_ms + 1800050);
    auto stops = g_cloud.notes_of(1);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(json_text(stops[0].msg, "startTime"), std::to_string(G));
    // The group ends with the last frame stored in it: the audio just before
    // the key frame that starts the next group.
    EXPECT_EQ(json_text(stops[0].msg, "endTime"), std::to_string(G + 1800));
    auto starts = g_cloud.notes_of(0);
    EXPECT_EQ(json_text(starts.back().msg, "startTime"), std::to_string(G2));

    // Local midnight of the next day, reached at 00:00:05.
    uni_posix_tm tm{};
    uni_local_time_get_custom(G2 + 20, &tm);
    const uint32_t M = G2 + 20 - (tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec) + 86400;
    uni_local_time_get_custom(M, &tm);
    ASSERT_EQ(tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec, 0);
    const size_t starts_before = g_cloud.notes_of(0).size();
    f.restart_at(uint64_t{M} * 1000 + 5050);
    f.align_to_key();
    ASSERT_TRUE(f.feed_until(uint64_t{M} * 1000 + 16000));
    ASSERT_TRUE(wait_for([] { return g_cloud.puts_of("media/av").size() >= 7; }));
    starts = g_cloud.notes_of(0);
    ASSERT_EQ(starts.size(), starts_before + 1);
    EXPECT_EQ(json_text(starts.back().msg, "startTime"), std::to_string(M + 5));
    puts = g_cloud.puts_of("media/av");
    EXPECT_EQ(puts[5].name, kova_cs::slice_name(G2, 10));
    EXPECT_EQ(puts[6].name, kova_cs::slice_name(M + 5, 0));
}

// While paused the group is closed; after resuming, the video frames before
// the next key frame are not stored.
TEST_F(CsUploader, ResumedGroupBeginsAtAKeyFrame) {
    const uint32_t G = start(kS0 + 5000);
    Feeder f(*media_, *wall_, 10);
    const uint64_t g_ms = uint64_t{G} * 1000;
    f.restart_at(g_ms + 50);
    ASSERT_TRUE(f.feed_until(g_ms + 3000));
    ASSERT_EQ(kova_ipc_cloud_storage_pause(), 0);
    ASSERT_TRUE(wait_for([] { return g_cloud.notes_of(1).size() == 1; }));
    ASSERT_EQ(g_cloud.puts_of("media/av").size(), 1u);  // the rest at the stop
    // P frames, then key frames again.
    ASSERT_TRUE(f.feed_until(g_ms + 3500, false, 0));
    ASSERT_EQ(kova_ipc_cloud_storage_resume(), 0);
    f.align_to_key();
    f.restart_at(f.vnext());
    ASSERT_TRUE(f.feed_until(g_ms + 3500 + 15000));
    ASSERT_TRUE(wait_for([] { return g_cloud.puts_of("media/av").size() >= 2; }));
    const auto puts = g_cloud.puts_of("media/av");
    const auto got = open_slice(puts[1].bytes, g_cloud.key);
    const auto video = of_type(got, false);
    ASSERT_FALSE(video.empty());
    EXPECT_EQ(video.front().type, 1u);
    EXPECT_GE(video.front().ts_ms, g_ms + 3500);
    for (const Frame &x : got) EXPECT_FALSE(x.type == 0 && x.ts_ms < g_ms + 3500) << x.ts_ms;
}

// The uploader falls behind the camera: a PUT hangs while frames come,
// then fails (the slice is tried again). Four seconds behind, the reader goes on with the frames it
// had not taken; fifteen behind, the ring moves it on (video to the newest
// key frame, audio to the newest frame). Either way the group that follows
// holds no frame older than the start that names its slices.
TEST_F(CsUploader, AGroupStartedBehindTheCameraHoldsNoOlderFrame) {
    uint32_t at = kS0 + 15000;
    for (const uint64_t behind_ms : {4000u, 15000u}) {
        SCOPED_TRACE("behind by " + std::to_string(behind_ms) + " ms");
        kova_ipc_cloud_storage_uninit();
        g_cloud.reset();
        at += 1000;
        const uint32_t G = start(at);
        Feeder f(*media_, *wall_, 10);
        const uint64_t g_ms = uint64_t{G} * 1000;
        {
            std::lock_guard<std::mutex> lk(g_cloud.mu);
            g_cloud.hold_puts = true;
            g_cloud.put_fail = {-5};
        }
        f.restart_at(g_ms + 50);
        ASSERT_TRUE(f.feed_until(g_ms + 10000));
        // the key frame that closes the first slice: its PUT hangs
        ASSERT_TRUE(f.feed_until(g_ms + 10100, false));
        ASSERT_TRUE(wait_for([] {
            std::lock_guard<std::mutex> lk(g_cloud.mu);
            return g_cloud.held == 1;
        }));
        ASSERT_TRUE(f.feed_until(g_ms + 10000 + behind_ms, false));
        g_cloud.release_puts();
        ASSERT_TRUE(f.feed_until(g_ms + 10000 + behind_ms + 15000));
        // the pause closes the group: its rest is uploaded
        ASSERT_EQ(kova_ipc_cloud_storage_pause(), 0);
        ASSERT_TRUE(wait_for([] { return kova_cs::st().upload_state.load() == 4 && !g_cloud.notes_of(1).empty(); }));
        ASSERT_FALSE(g_cloud.puts_of("media/av").empty());
        // the slice whose PUT hung and failed was tried again
        EXPECT_EQ(g_cloud.puts_of("media/av").front().name, kova_cs::slice_name(G, 0));
        std::map<unsigned, std::vector<Frame>> by_group;
        for (const Put &p : g_cloud.puts_of("media/av")) {
            unsigned group = 0, offset = 0;
            ASSERT_EQ(2, std::sscanf(p.name.c_str(), "%u_%u.media", &group, &offset)) << p.name;
            const auto got = open_slice(p.bytes, g_cloud.key);
            for (const Frame &x : got)
                EXPECT_GE(x.ts_ms, uint64_t{group} * 1000)
                    << p.name << " holds a frame " << (uint64_t{group} * 1000 - x.ts_ms) << " ms older than its group";
            by_group[group].insert(by_group[group].end(), got.begin(), got.end());
        }
        // each group runs on with no gap (the ring moving a reader fifteen
        // seconds behind on skips frames between groups)
        for (const auto &[group, frames] : by_group) expect_fed(frames, f);
        at = static_cast<uint32_t>(f.vnext() / 1000) + 100;
    }
}

// An encoder far above its declared rate (a noisy scene at a fine
// quantiser: several times the 256 kbit/s the channel declares) for a
// minute: the slice buffer fills inside key-frame intervals, and the slices
// it cuts stay in the one group with every frame.
TEST_F(CsUploader, AStreamAboveItsDeclaredRateLosesNoFrame) {
    Media loud;
    std::filesystem::create_directories(root_->dir() + "/loud");
    ASSERT_TRUE(loud.make(root_->dir() + "/loud", 10, 100, 20, "-vf noise=alls=60:allf=t -qp 4"));
    uint64_t bytes = 0;
    for (const Frame &x : loud.video) bytes += x.bytes.size();
    ASSERT_GT(bytes * 8 / 20, 4u * 256 * 1024) << "the stream is not above the declared rate";
    const uint32_t G = start(kS0 + 20000);
    Feeder f(loud, *wall_, 10);
    const uint64_t g_ms = uint64_t{G} * 1000;
    f.restart_at(g_ms + 50);
    ASSERT_TRUE(f.feed_until(g_ms + 60000));
    const size_t groups = g_cloud.notes_of(0).size();
    ASSERT_TRUE(wait_for([] { return g_cloud.puts_of("media/av").size() >= 6; }));
    const auto puts = g_cloud.puts_of("media/av");
    EXPECT_TRUE(g_cloud.notes_of(1).empty()) << "the group was closed";
    EXPECT_EQ(groups, g_cloud.notes_of(0).size());
    const std::vector<Frame> all = open_slices(puts, G);
    expect_fed(all, f);
    // the stored video runs from the first key frame on, frame after frame
    const auto video = of_type(all, false);
    ASSERT_FALSE(video.empty());
    EXPECT_EQ(1u, video.front().type);
    for (size_t i = 1; i < video.size(); ++i) ASSERT_EQ(video[i - 1].ts_ms + 100, video[i].ts_ms) << i;
}

// The host board's encoder at the station's recording rate (its profile
// allows 2048 kbit/s; the main channel declares 1024) for a minute: one
// group; every slice opens with the cloud's key; together the slices hold
// the stream from the first key frame on, frame after frame, and it decodes
// without an error.
TEST_F(CsUploader, AMinuteOfTheHostEncodersStreamIsOneWholeGroup) {
    kova_test::HostEncoderSetup hs;
    const auto stream = kova_test::busy_recording_stream(root_->dir(), 60, &hs);
    ASSERT_EQ(60u * hs.fps, stream.size());
    const uint64_t rate = kova_test::stream_bits_per_second(stream, hs.fps);
    RecordProperty("bits_per_second", std::to_string(rate));
    ASSERT_GE(rate, 2000000u) << "the stream is below 2 Mbit/s";
    Media host;
    host.audio = media_->audio;
    for (const auto &x : stream) host.video.push_back(Frame{x.key ? 1u : 0u, x.bytes});
    // the main channel as the station declares it, and its ring made from
    // that; the suite's comes back at the end
    StreamMediaInfo m = media_info_90k();
    m.video_bitrate[0] = 1024;
    m.video_fps[0] = m.video_gop[0] = hs.fps;
    m.video_width[0] = hs.width;
    m.video_height[0] = hs.height;
    struct StationRing {
        explicit StationRing(const StreamMediaInfo &m) { init(m.video_bitrate[0], m.video_fps[0]); }
        ~StationRing() {
            kova_ipc_cloud_storage_uninit();  // its reader goes first
            init(256, 10);
        }
        static void init(uint32_t kbps, uint32_t fps) {
            // a fresh ring numbers its frames from the start again
            ring_buffer_test_reset();
            g_vseq = g_aseq = 0;
            cloud_storage_cs_reset_seq();
            EXPECT_EQ(kova_ipc_ring_buffer_init(0, kbps, fps, 0, nullptr), 0);
            EXPECT_EQ(kova_ipc_ring_buffer_init(9, 125, 25, 0, nullptr), 0);
        }
    } ring(m);
    const uint32_t G = start(kS0 + 100000, true, &m);
    ASSERT_NE(G, 0u);
    Feeder f(host, *wall_, hs.fps);
    const uint64_t g_ms = uint64_t{G} * 1000;
    f.restart_at(g_ms + 50);
    // a second at a time, as fast as the uploader takes it
    for (uint64_t t = g_ms + 1050; t <= g_ms + 60050; t += 1000) {
        ASSERT_TRUE(f.feed_until(t, false));
        ASSERT_TRUE(f.wait_taken()) << "the uploader did not take the second before " << t;
    }
    // the slices up to the minute's last full one
    ASSERT_TRUE(wait_for([] { return g_cloud.puts_of("media/av").size() >= 5; }));
    const auto puts = g_cloud.puts_of("media/av");
    std::set<std::string> groups;
    for (const auto &n : g_cloud.notes_of(0)) groups.insert(json_text(n.msg, "startTime"));
    EXPECT_EQ((std::set<std::string>{std::to_string(G)}), groups) << "one group";
    EXPECT_TRUE(g_cloud.notes_of(1).empty()) << "the group was closed";
    // Each slice opens with the cloud's key and its frames decode, after
    // the slices before it (a slice cut by a full buffer goes on from
    // inside a key-frame interval).
    kova_test::Decoder h264("h264");
    ASSERT_TRUE(h264.ok());
    std::vector<Frame> all;
    std::string es;
    int pictures = 0;
    for (const Put &p : puts) {
        EXPECT_EQ(0u, p.name.rfind(std::to_string(G) + "_", 0)) << p.name;
        const auto got = open_slice(p.bytes, g_cloud.key);
        EXPECT_FALSE(got.empty()) << p.name;
        for (const Frame &x : of_type(got, false)) {
            const int n = h264.decode(reinterpret_cast<const uint8_t *>(x.bytes.data()), x.bytes.size());
            ASSERT_GE(n, 0) << p.name << " frame at " << x.ts_ms;
            pictures += n;
            es += x.bytes;
        }
        all.insert(all.end(), got.begin(), got.end());
    }
    const int rest = h264.flush();
    ASSERT_GE(rest, 0);
    EXPECT_EQ(0, h264.damaged());
    EXPECT_EQ(static_cast<int>(hs.width), h264.width());
    // every frame fed between the first and the last slice's is there
    expect_fed(all, f);
    const auto video = of_type(all, false);
    EXPECT_EQ(static_cast<int>(video.size()), pictures + rest);
    ASSERT_GE(video.size(), 1000u);
    EXPECT_EQ(1u, video.front().type);
    EXPECT_EQ(g_ms + 50, video.front().ts_ms);
    for (size_t i = 1; i < video.size(); ++i) ASSERT_EQ(video[i - 1].ts_ms + 40, video[i].ts_ms) << i;
    // and ffmpeg reads the whole stream without a complaint
    const std::string file = root_->dir() + "/host-minute.h264";
    {
        std::ofstream o(file, std::ios::binary);
        o << es;
    }
    int st = -1;
    EXPECT_EQ("", kova_test::run("ffmpeg -nostdin -v error -i " + file + " -f null -", &st));
    EXPECT_EQ(0, st);
}

// ---- orders and media key -------------------------------------------------

TEST_F(CsUploader, OrdersChangeTheStorageType) {
    start(kS0 + 20000);
    auto &s = kova_cs::st();
    EXPECT_EQ(s.storage_type.load(), 0u);
    auto set_mode = [](const char *m) {
        std::lock_guard<std::mutex> lk(g_cloud.mu);
        g_cloud.mode = m;
    };
    auto send = [](const char *json) {
        const uint32_t before = cloud_storage_cs_orders_done();
        ASSERT_EQ(order(json), 0);
        ASSERT_TRUE(wait_for([&] { return cloud_storage_cs_orders_done() > before; }));
    };
    int calls = cfg_calls();
    // Continuous storage records from the ring buffer (the station then
    // feeds it the scene); paused, it does not.
    EXPECT_EQ(kova_ipc_cloud_storage_recording(), 1);
    ASSERT_EQ(kova_ipc_cloud_storage_pause(), 0);
    EXPECT_EQ(kova_ipc_cloud_storage_recording(), 0);
    ASSERT_EQ(kova_ipc_cloud_storage_resume(), 0);
    EXPECT_EQ(kova_ipc_cloud_storage_recording(), 1);
    // The same mode again: kept, no new configuration.
    send("{\"data\":{\"action\":\"store\",\"storeMode\":\"alltime\"}}");
    EXPECT_EQ(cfg_calls(), calls);
    // An order end: nothing stored, the mode text replaced. (The cloud now
    // answers without an order.)
    set_mode("max");
    send("{\"data\":{\"action\":\"abort\"}}");
    ASSERT_TRUE(wait_for([&] { return s.storage_type.load() == 2u && std::string(s.cfg.store_mode) == "max"; }));
    EXPECT_EQ(kova_ipc_cloud_storage_recording(), 0);
    // The old mode again is a change, not "keep going".
    set_mode("alltime");
    calls = cfg_calls();
    send("{\"data\":{\"action\":\"store\",\"storeMode\":\"alltime\"}}");
    EXPECT_EQ(s.storage_type.load(), 0u);
    EXPECT_EQ(cfg_calls(), calls + 1);
    set_mode("event");
    send("{\"data\":{\"action\":\"store\",\"storeMode\":\"event\"}}");
    EXPECT_EQ(s.storage_type.load(), 1u);
    EXPECT_EQ(kova_ipc_cloud_storage_recording(), 0);  // no event yet
    // An expired order and the cloud's own failure switch storage off.
    for (int code : {OPRT_CS_ORDER_EXPIRED, OPRT_CS_REMOTE_FAILED}) {
        {
            std::lock_guard<std::mutex> lk(g_cloud.mu);
            g_cloud.cfg_errors = {code};
        }
        EXPECT_EQ(kova_cs::update_config(), OPRT_CS_STORAGE_OFF) << code;
        EXPECT_EQ(s.storage_type.load(), 2u);
        std::lock_guard<std::mutex> lk(s.upload_lock);
        EXPECT_STREQ(s.cfg.store_mode, "max");
    }
    // Other failures leave the type as it is.
    {
        std::lock_guard<std::mutex> lk(g_cloud.mu);
        g_cloud.cfg_errors = {-716};
    }
    EXPECT_EQ(kova_cs::update_config(), -716);
    EXPECT_EQ(s.storage_type.load(), 2u);
    // The hourly retry: an hour after the failure the configuration is read
    // again and continuous storage starts a group.
    set_mode("alltime");
    const size_t starts = g_cloud.notes_of(0).size();
    wall_->skip_monotonic_ms(3600 * 1000);
    ASSERT_TRUE(wait_for([&] { return g_cloud.notes_of(0).size() > starts; }));
    EXPECT_EQ(s.storage_type.load(), 0u);
}

TEST_F(CsUploader, StartRepliesAndTheStoredKey) {
    // A stored key that checks out is used; the start carries its digest.
    const uint8_t key[17] = "storedkey0000001";
    char md5[33];
    ASSERT_EQ(kova_cs::update_md5_encrypt_key(key, md5), 0);
    {
        std::lock_guard<std::mutex> lk(g_cloud.mu);
        g_cloud.key = "storedkey0000001";
    }
    start(kS0 + 30000);
    const auto s = g_cloud.notes_of(0);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(json_text(s[0].msg, "enKeyMd5"), md5);
    kova_ipc_cloud_storage_uninit();
    {
        std::lock_guard<std::mutex> lk(g_cloud.mu);
        g_cloud.key = "fakecloudkey0001";
    }

    // Replies, as the group start sees them.
    struct Row {
        const char *reply;
        int want;
        const char *key;
    } rows[] = {
        {"{\"needUpdate\":false}", 0, ""},
        {"{\"needUpdate\":0}", 0, ""},
        {"{\"needUpdate\":true,\"encryptKey\":\"ABCDEFGHIJKLMNOPqrstuvwxyzABCDEFGHIJKLMNOPqrstuvwxyz0123456789ab\"}",
         OPRT_CS_NEW_KEY, "ABCDEFGHIJKLMNOP"},
        {"{\"needUpdate\":true,\"encryptKey\":\"ABCDEFGHIJKLMNOPqrstuvwxyzABCDEFGHIJKLMNOPqrstuvwxyz0123456789abc\"}",
         -803, ""},
        {"{\"encryptKey\":\"0123456789abcdef\"}", -803, ""},
    };
    for (const Row &r : rows) {
        {
            std::lock_guard<std::mutex> lk(g_cloud.mu);
            g_cloud.start_replies = {r.reply};
        }
        char got[17] = "";
        EXPECT_EQ(kova_cs::start_notify(kS0, 10, "0000", got), r.want) << r.reply;
        if (r.want == OPRT_CS_NEW_KEY) {
            EXPECT_STREQ(got, r.key);
        }
    }
}

// Key records whose stored lengths are wrong never size a buffer.
TEST_F(CsUploader, BadKeyRecordsAreRefused) {
    struct Row {
        int32_t md5_len, key_len;
        size_t md5_bytes, key_bytes;
        bool good_md5;
        bool ok;
    } rows[] = {
        {32, 16, 32, 16, true, true},     {32, 16, 32, 16, false, false}, {1000, 16, 32, 16, true, false},
        {32, 100000, 32, 16, true, false}, {-1, 16, 32, 16, true, false}, {32, 16, 64, 16, true, false},
        {32, 16, 32, 4000, true, false},  {0, 0, 0, 0, true, false},
    };
    const std::string k = "0123456789abcdef";
    for (const Row &r : rows) {
        std::string md5(r.md5_bytes, 'a');
        if (r.good_md5 && r.md5_bytes >= 32) md5.replace(0, 32, "4032af8d61035123906e58e067140cc5");
        std::string key = k;
        key.resize(r.key_bytes, 'k');
        int32_t ml = r.md5_len, kl = r.key_len;
        const ws_db_field f[] = {{"md5_value", WS_DB_BINARY, md5.data(), static_cast<uint16_t>(md5.size())},
                                 {"md5_len", WS_DB_INT32, &ml, 4},
                                 {"encrypt_key_value", WS_DB_BINARY, key.data(), static_cast<uint16_t>(key.size())},
                                 {"encrypt_key_len", WS_DB_INT32, &kl, 4}};
        ASSERT_EQ(__ko_db_serialize_save("md5_encrypt_key", f, 4), 0);
        uint8_t out[16] = {};
        char digest[33] = "x";
        const op_ret got = kova_cs::check_md5_encrypt_key(out, digest);
        EXPECT_EQ(got == OPRT_OK, r.ok) << r.md5_len << "/" << r.key_len << "/" << r.md5_bytes << "/" << r.key_bytes;
        if (r.ok) {
            EXPECT_EQ(std::string(reinterpret_cast<char *>(out), 16), k);
            EXPECT_STREQ(digest, "4032af8d61035123906e58e067140cc5");
        } else {
            EXPECT_STREQ(digest, "0000");
        }
    }
}

TEST_F(CsUploader, SliceDurationSources) {
    const StreamMediaInfo m = media_info_90k();
    auto store = [](int32_t v) {
        const ws_db_field f[] = {{"slice_duration", WS_DB_INT32, &v, 4}};
        ASSERT_EQ(__ko_db_serialize_save("storage_restriction", f, 1), 0);
    };
    auto stored = []() {
        int32_t v = -1;
        ws_db_field f[] = {{"slice_duration", WS_DB_INT32, &v, 4}};
        __ko_db_deserialize_restore("storage_restriction", f, 1);
        return v;
    };
    store(20);
    EXPECT_EQ(kova_cs::get_storage_slice_duration(m), 20u);
    for (int32_t bad : {2, 61, 0}) {
        store(bad);
        {
            std::lock_guard<std::mutex> lk(g_cloud.mu);
            g_cloud.mtu = 30;
        }
        EXPECT_EQ(kova_cs::get_storage_slice_duration(m), 30u) << bad;
        EXPECT_EQ(stored(), 30);
    }
    store(0);
    {
        std::lock_guard<std::mutex> lk(g_cloud.mu);
        g_cloud.mtu = 0;
    }
    EXPECT_EQ(kova_cs::get_storage_slice_duration(m), 10u);
    EXPECT_EQ(stored(), 10);
    // Neither stored nor from the cloud: the key-frame interval decides.
    struct {
        uint32_t gop, fps, want;
    } rows[] = {{50, 25, 10}, {200, 25, 16}, {300, 25, 12}, {25, 0, 10}};
    for (auto &r : rows) {
        store(0);
        {
            std::lock_guard<std::mutex> lk(g_cloud.mu);
            g_cloud.restriction_ok = false;
        }
        StreamMediaInfo x = m;
        x.video_gop[0] = r.gop;
        x.video_fps[0] = r.fps;
        EXPECT_EQ(kova_cs::get_storage_slice_duration(x), r.want) << r.gop << "/" << r.fps;
        EXPECT_EQ(stored(), 0);
    }
    store(10);
}

}  // namespace

// ---- events -----------------------------------------------------------------

namespace {

std::string g_snap = std::string("\xff\xd8\xff\xe0 motion snapshot \xff\xd9", 21);
int snap(uint8_t *buf, uint32_t *size) {
    std::memcpy(buf, g_snap.data(), g_snap.size());
    *size = static_cast<uint32_t>(g_snap.size());
    return 0;
}

}  // namespace

TEST_F(CsUploader, CloudTriggersOpenEventsAndSendPictures) {
    {
        std::lock_guard<std::mutex> lk(g_cloud.mu);
        g_cloud.mode = "event";
    }
    kova_ipc_cloud_storage_set_snapshot_cb(snap);
    start(kS0 + 40000, false);
    ASSERT_EQ(kova_cs::st().storage_type.load(), 1u);
    // "pic": the notification alone.
    ASSERT_EQ(trigger("pic", 30, "{\"id\":\"p\"}"), 0);
    ASSERT_TRUE(wait_for([] { return g_cloud.pictures_sent().size() == 1; }));
    EXPECT_EQ(g_cloud.pictures_sent()[0].first, "\"ext\":{\"id\":\"p\"}");
    EXPECT_TRUE(g_cloud.pictures_sent()[0].second == g_snap);
    EXPECT_EQ(kova_ipc_cloud_storage_get_event_status(2), 0);
    // "record": the event and its picture, no notification.
    ASSERT_EQ(trigger("record", 30, "{\"id\":\"r\"}"), 0);
    ASSERT_TRUE(wait_for([] { return g_cloud.puts_of("media/jpeg").size() == 1; }));
    EXPECT_NE(kova_ipc_cloud_storage_get_event_status(2), 0);
    EXPECT_EQ(g_cloud.pictures_sent().size(), 1u);
    const Put pic = g_cloud.puts_of("media/jpeg")[0];
    uint8_t *plain = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(cloud_decrypt_pic_with_random_iv(reinterpret_cast<const uint8_t *>(pic.bytes.data()),
                                               static_cast<uint32_t>(pic.bytes.size()), &plain, &n, kPicKey),
              0);
    EXPECT_TRUE(std::string(reinterpret_cast<char *>(plain), n) == g_snap);
    std::free(plain);
    EXPECT_EQ(pic.name.substr(pic.name.size() - 4), ".jpg");
    // "pic_v": both; 1800 s is taken.
    ASSERT_EQ(trigger("pic_v", 1800, "{\"id\":\"v\"}"), 0);
    ASSERT_TRUE(wait_for([] { return g_cloud.puts_of("media/jpeg").size() == 2 && g_cloud.pictures_sent().size() == 2; }));
    // Refused: 1801 s, an unknown action, an ext that does not fit a report.
    const std::string long_ext = "{\"x\":\"" + std::string(500, 'y') + "\"}";
    ASSERT_EQ(trigger("record", 1801, "{}"), 0);
    ASSERT_EQ(trigger("movie", 30, "{}"), 0);
    ASSERT_EQ(trigger("record", 30, long_ext), 0);
    // Another accepted trigger marks the end of the refused ones.
    ASSERT_EQ(trigger("pic", 30, "{\"id\":\"end\"}"), 0);
    ASSERT_TRUE(wait_for([] { return g_cloud.pictures_sent().size() == 3; }));
    EXPECT_EQ(g_cloud.puts_of("media/jpeg").size(), 2u);
}

TEST_F(CsUploader, EventListCallsAndReports) {
    {
        std::lock_guard<std::mutex> lk(g_cloud.mu);
        g_cloud.mode = "event";
        g_cloud.event_limit = 300;
    }
    start(kS0 + 50000, false);
    const uint8_t *p = reinterpret_cast<const uint8_t *>(g_snap.data());
    const uint32_t sz = static_cast<uint32_t>(g_snap.size());
    EXPECT_EQ(kova_ipc_cloud_storage_event_add(nullptr, sz, 0, 10), -1);
    EXPECT_EQ(kova_ipc_cloud_storage_event_add(p, 0, 0, 10), -1);
    EXPECT_EQ(kova_ipc_cloud_storage_event_add(p, CS_EVENT_PIC_MAX + 1, 0, 10), -1);
    EXPECT_EQ(kova_ipc_cloud_storage_event_add(p, sz, 23, 10), -1);
    std::vector<int> ids;
    for (uint32_t type : {16u, 3u, 4u, 5u, 6u, 7u}) {
        const int id = kova_ipc_cloud_storage_event_add(p, sz, type, 600);
        ASSERT_GT(id, 0);
        ids.push_back(id);
    }
    EXPECT_EQ(kova_ipc_cloud_storage_get_event_status_by_id(-1), 3);
    EXPECT_NE(kova_ipc_cloud_storage_get_event_status_by_id(ids[0]), 0);
    EXPECT_EQ(kova_ipc_cloud_storage_set_event_type(ids[0], 16), OPRT_INVALID_PARM);
    EXPECT_EQ(kova_ipc_cloud_storage_set_event_type(ids[0], 23), OPRT_INVALID_PARM);
    EXPECT_EQ(kova_ipc_cloud_storage_set_event_type(99999, 0), OPRT_INVALID_PARM);
    // The type-16 event is reported once it has another type.
    EXPECT_EQ(kova_ipc_cloud_storage_set_event_type(ids[0], 0), 0);
    EXPECT_EQ(kova_ipc_cloud_storage_event_notify(ids[1], 9), 0);
    auto reports = g_cloud.notes_of(2);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(json_text(reports[0].msg, "eventType"), "9");
    EXPECT_EQ(kova_ipc_cloud_storage_event_notify(ids[1], 23), OPRT_INVALID_PARM);
    // A seventh with the list full: the event that ends first (the
    // retyped one) ends now, reported with its type, an error record.
    uint8_t errors[64];
    cloud_storage_cs_error_records(errors, sizeof errors);
    const int seventh = kova_ipc_cloud_storage_event_add(p, sz, 8, 10);
    EXPECT_GT(seventh, 0);
    EXPECT_EQ(kova_ipc_cloud_storage_get_event_status_by_id(ids[0]), 0);
    const size_t n = cloud_storage_cs_error_records(errors, sizeof errors);
    EXPECT_NE(std::find(errors, errors + n, 51), errors + n) << "the full list is an error record";
    ASSERT_TRUE(wait_for([] { return g_cloud.notes_of(2).size() == 2; }));
    EXPECT_EQ(json_text(g_cloud.notes_of(2)[1].msg, "eventType"), "0");
    kova_ipc_cloud_storage_uninit();
    // Uninit ends them all: six reports more.
    reports = g_cloud.notes_of(2);
    ASSERT_EQ(reports.size(), 8u);
    std::multiset<std::string> types;
    for (size_t i = 2; i < reports.size(); ++i) types.insert(json_text(reports[i].msg, "eventType"));
    EXPECT_EQ(types, (std::multiset<std::string>{"3", "4", "5", "6", "7", "8"}));
    for (const Note &r : reports) {
        cJSON *js = cJSON_Parse(r.msg.c_str());
        EXPECT_TRUE(cJSON_IsObject(js)) << r.msg;
        EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(js, "v")), 2.0);
        cJSON_Delete(js);
    }
}
