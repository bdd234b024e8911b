// The video message over the real ring buffer fed with real H.264 and
// audio in real time; the notification is captured and its media object
// checked by an independent Python reader (vmsg_check.py) and ffmpeg.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "kova_ipc_video_msg.h"
#include "kova_ring_buffer.h"
#include "uni_log.h"
#include "ring_buffer_test_hooks.h"
#include "test_board.h"
#include "test_host_encoder.h"
#include "test_media.h"
#include "uni_time.h"
#include "video_msg_test_hooks.h"
#include "vmsg_codec.h"

namespace {

using namespace gw_test;

// The tests record messages from a ring buffer that is being fed and inspect what the module hands
// to its notification hook. Frames go in through feed, a leave call starts the recording, and
// capture copies the finished message into a queue from which next_msg takes it. The media object
// then goes through check, which runs the Python reader and returns the records it found. The
// fixture resets the rings and installs the hook before each test, and shuts the module down
// before the feed and hook go away. The last tests cover the doorbell callback and the byte layout
// of the codec without recording.
struct Captured {
    uint32_t name = 0;
    std::string type, with;
    std::vector<uint32_t> content;
    std::vector<Bytes> data;
    std::vector<std::string> key;
};

std::mutex g_lock;
std::condition_variable g_cv;
std::deque<Captured> g_msgs;

// The hook that SetUp installs. It copies every unit's bytes, so a test can examine the message
// without depending on how long the module keeps its buffers.
op_ret capture(const NotificationMessage *m) {
    Captured c;
    c.name = m->name;
    c.type = m->type;
    c.with = m->with;
    for (uint32_t i = 0; i < m->unit_count; ++i) {
        c.content.push_back(m->unit[i].type);
        c.data.emplace_back(m->unit[i].data, m->unit[i].data + m->unit[i].size);
        // strnlen stops at the size of the field, so a key that fills it with no terminator is
        // still read within bounds.
        c.key.emplace_back(m->unit[i].key, strnlen(m->unit[i].key, sizeof m->unit[i].key));
    }
    std::lock_guard<std::mutex> lk(g_lock);
    g_msgs.push_back(std::move(c));
    g_cv.notify_all();
    return 0;
}

// The predicate covers spurious wake-ups and a message queued before the wait began. On a timeout
// the result is false and *out is untouched.
bool next_msg(Captured *out, int ms) {
    std::unique_lock<std::mutex> lk(g_lock);
    if (!g_cv.wait_for(lk, std::chrono::milliseconds(ms), [] { return !g_msgs.empty(); })) return false;
    *out = std::move(g_msgs.front());
    g_msgs.pop_front();
    return true;
}

kova_test::TempBoardRoot *g_root = nullptr;
// Encoded once for the suite, since making it is slow compared with reusing it; the tests only
// read it.
std::vector<Frame> g_h264;

// Video on channel 0 and audio on channel 9, the two rings that SetUp creates. The bit rate is a
// parameter because it decides both whether init accepts the stream and how large the message
// buffer is.
StreamMediaInfo info(uint32_t bitrate = 1024) {
    StreamMediaInfo m{};
    m.channel_enable[0] = m.channel_enable[9] = 1;
    m.video_fps[0] = 25;
    m.video_bitrate[0] = bitrate;
    m.video_width[0] = 320;
    m.video_height[0] = 240;
    m.video_codec[0] = MEDIA_VIDEO_CODEC_H264;
    m.audio_codec[9] = MEDIA_AUDIO_CODEC_PCM;
    m.audio_sample[9] = 8000;
    m.audio_databits[9] = 16;
    m.audio_channel[9] = 0;
    return m;
}

// One record as the checker reports it: size is the stored length, plain the length before
// encryption, ts in milliseconds. Type 1 is a key frame and 3 is audio.
struct Record {
    uint32_t type, size, plain;
    uint64_t ts;
};

class VideoMsg : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // Setting VMSG_LOG in the environment sends the log to stderr, for looking into a failing
        // run.
        if (getenv("VMSG_LOG")) uni_log_init(5, 1024, [](const char *l) { fprintf(stderr, "%s", l); });
        g_root = new kova_test::TempBoardRoot();
        g_h264 = make_h264(g_root->dir(), 100);
        ASSERT_GE(g_h264.size(), 100u);
    }
    static void TearDownTestSuite() {
        delete g_root;
        g_root = nullptr;
    }
    void SetUp() override {
        ring_buffer_test_reset();
        ASSERT_EQ(kova_ipc_ring_buffer_init(0, 1024, 25, 4, nullptr), 0);
        ASSERT_EQ(kova_ipc_ring_buffer_init(9, 128, 25, 4, nullptr), 0);
        video_msg_test_set_notify(capture);
        std::lock_guard<std::mutex> lk(g_lock);
        // Drops whatever an earlier test left in the queue, so next_msg cannot return a message
        // from the wrong test.
        g_msgs.clear();
        pic_.assign(2000, 0);
        // A running pattern, unlike a constant fill, lets a comparison catch a shifted picture
        // too.
        for (size_t i = 0; i < pic_.size(); ++i) pic_[i] = static_cast<uint8_t>(i * 7);
        // gtest builds a new fixture object for each test, so the counter is static; it gives
        // every test its own directory and keeps old checker output from being read again.
        dir_ = g_root->dir() + "/vm-" + std::to_string(++serial_);
        run("mkdir -p " + dir_);
    }
    void TearDown() override {
        // The module goes down first, while the feed and the hook it uses still exist. A test that
        // has already called uninit is fine here, as a second call returns 0.
        kova_ipc_video_msg_uninit();
        writer_.reset();
        video_msg_test_set_notify(nullptr);
    }
    void feed(const std::vector<Frame> &video) {
        writer_ = std::make_unique<Writer>(video, std::vector<uint32_t>{0}, true);
        // Waits until more than 30 frames are in, so that a recording started after feed finds
        // media in the ring.
        ASSERT_TRUE(wait_until([&] { return writer_->appended() > 30; }, 5000));
    }

    // Runs the independent checker; the records it read.
    std::vector<Record> check(const Bytes &media, const std::string &key, std::string *out_text = nullptr) {
        std::string file = dir_ + "/media.bin";
        FILE *f = std::fopen(file.c_str(), "wb");
        std::fwrite(media.data(), 1, media.size(), f);
        std::fclose(f);
        int st = 0;
        std::string out = run("/usr/bin/python3 " + std::string(KOVA_SOURCE_DIR) + "/tests/ipc_vmsg/vmsg_check.py " +
                                  file + " " + key + " --h264 " + dir_ + "/out.h264 --json " + dir_ + "/recs.json",
                              &st);
        if (out_text) *out_text = out;
        // An EXPECT, because gtest's fatal ASSERT macros cannot be used in a function that returns
        // a value. The callers catch a failed run through the record counts they assert.
        EXPECT_EQ(st, 0) << out;
        std::vector<Record> recs;
        // If the JSON is missing or malformed the parse gives null, which the cJSON calls below
        // accept; the loop then runs zero times and the result is empty.
        cJSON *js = cJSON_Parse(slurp(dir_ + "/recs.json").c_str());
        cJSON *r;
        cJSON_ArrayForEach(r, cJSON_GetObjectItem(js, "records")) {
            // valuedouble, not valueint: a time in milliseconds since 1970 exceeds an int, while a
            // double holds whole numbers exactly up to 2^53.
            recs.push_back({static_cast<uint32_t>(cJSON_GetObjectItem(r, "type")->valuedouble),
                            static_cast<uint32_t>(cJSON_GetObjectItem(r, "size")->valuedouble),
                            static_cast<uint32_t>(cJSON_GetObjectItem(r, "plain")->valuedouble),
                            static_cast<uint64_t>(cJSON_GetObjectItem(r, "ts")->valuedouble)});
        }
        cJSON_Delete(js);
        return recs;
    }

    Bytes pic_;
    std::unique_ptr<Writer> writer_;
    std::string dir_;
    static int serial_;
};

int VideoMsg::serial_ = 0;

TEST_F(VideoMsg, MessageObjectHasItsHeadAndDecryptableRecordsAndDecodes) {
    // The station's clocks west of UTC: the cloud's UTC, then the device
    // clock set to local time five hours behind.
    const uint32_t utc = static_cast<uint32_t>(::time(nullptr));
    ASSERT_EQ(OPRT_OK, uni_time_set_posix(utc, 1));
    ASSERT_EQ(OPRT_OK, __get_time_zone("-05:00"));
    ASSERT_EQ(OPRT_OK, uni_time_set_device_ms((uint64_t{utc} - 5 * 3600) * 1000));
    // The clock and zone belong to the whole process. A destructor puts them back even when an
    // ASSERT leaves the test early, so later tests do not run five hours off.
    struct Restore {
        ~Restore() {
            uni_time_set_device_ms(uint64_t{uni_time_get_posix()} * 1000);
            __get_time_zone("+00:00");
        }
    } restore;
    // Taken before the feed starts, as the lower bound for the frame times checked below.
    const uint64_t from_ms = uni_time_get_posix_ms();
    feed(g_h264);
    StreamMediaInfo m = info();
    // Whole seconds of the wall clock: 3 give at least two seconds of media.
    ASSERT_EQ(kova_ipc_video_msg_init(&m, VIDEO_MSG_VIDEO_AUDIO, 3), 0);
    ASSERT_EQ(kova_ipc_leave_video_msg(pic_.data(), static_cast<uint32_t>(pic_.size())), 0);
    Captured c;
    ASSERT_TRUE(next_msg(&c, 15000));
    EXPECT_EQ(c.name, 5u);
    EXPECT_EQ(c.type, "image");
    EXPECT_EQ(c.with, "resources");
    ASSERT_EQ(c.data.size(), 2u);
    // The picture is unit 0 and the media object unit 1; only the media object comes with a key.
    EXPECT_EQ(c.content, (std::vector<uint32_t>{1, 0}));
    EXPECT_EQ(c.data[0], pic_);
    EXPECT_EQ(c.key[0], "");
    ASSERT_EQ(c.key[1].size(), 16u);
    // npos means that no character outside lowercase hex was found.
    EXPECT_EQ(c.key[1].find_first_not_of("0123456789abcdef"), std::string::npos);

    const Bytes &media = c.data[1];
    vmsg::Head h{};
    ASSERT_TRUE(vmsg::unpack_head(media.data(), media.size(), &h));
    EXPECT_EQ(h.version, 1u);
    EXPECT_EQ(h.video_codec, 2u);
    EXPECT_EQ(h.video_fps, 25u);
    EXPECT_EQ(h.width, 320u);
    EXPECT_EQ(h.height, 240u);
    EXPECT_EQ(h.audio_codec, static_cast<uint32_t>(MEDIA_AUDIO_CODEC_PCM));
    EXPECT_EQ(h.audio_bits, 16u);
    EXPECT_EQ(h.audio_rate, 8000u);

    std::string out;
    std::vector<Record> recs = check(media, c.key[1], &out);
    ASSERT_FALSE(recs.empty());
    EXPECT_NE(out.find("all encrypted records decrypt"), std::string::npos) << out;
    uint32_t keys = 0, videos = 0, audios = 0;
    const Record *first_video = nullptr;
    for (const Record &r : recs) {
        // Key frames and audio are encrypted; other video frames are stored as they are, so their
        // two sizes agree.
        if (r.type == 1 || r.type == 3) {
            // Padding adds 1 to 16 bytes, up to the next multiple of 16: 100 bytes become 112, and
            // 16 become 32, not 16.
            EXPECT_EQ(r.size % 16, 0u);
            EXPECT_GT(r.size, r.plain);  // the header holds the cipher's size
            EXPECT_LE(r.size, r.plain + 16);
        } else {
            EXPECT_EQ(r.size, r.plain);
        }
        keys += r.type == 1;
        audios += r.type == 3;
        if (r.type != 3) {
            ++videos;
            if (!first_video) first_video = &r;
        }
    }
    ASSERT_NE(first_video, nullptr);
    EXPECT_EQ(first_video->type, 1u) << "a message starts on its key frame";
    // Frame times are UTC: between the feed's start (less the ring's four
    // seconds) and now.
    const uint64_t to_ms = uni_time_get_posix_ms();
    for (const Record &r : recs) {
        // The 5000 ms are the ring's four seconds of older frames plus one second of slack.
        EXPECT_GE(r.ts + 5000, from_ms) << "frame at " << r.ts;
        EXPECT_LE(r.ts, to_ms + 1000) << "frame at " << r.ts;
    }
    EXPECT_EQ(h.key_frames, keys);
    EXPECT_GE(keys, 1u);
    // 25 frames are one second's worth, well under the two seconds expected, which leaves room for
    // a slow machine.
    EXPECT_GE(videos, 25u);
    EXPECT_GE(audios, 25u);
    int st = 0;
    // Decodes the extracted video and discards the pictures. At this log level ffmpeg prints
    // errors only, so empty output is the expected result.
    std::string dec = run("ffmpeg -v error -i " + dir_ + "/out.h264 -f null -", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(dec, "");
}

TEST_F(VideoMsg, InitChecksAndDurationRules) {
    StreamMediaInfo m = info();
    // Zero or a value over the limit becomes the limit: 10 seconds for types 0 and 1, 15 for type
    // 2. Values within it are kept, so type 2 with 11 stays 11 while type 0 with 11 becomes 10.
    struct Case {
        uint32_t type, duration, want;
    } cases[] = {
        {0, 0, 10}, {0, 11, 10}, {0, 10, 10}, {0, 1, 1}, {1, 0, 10}, {1, 5, 5},
        {2, 15, 15}, {2, 16, 15}, {2, 0, 15}, {2, 11, 11},
    };
    for (const Case &k : cases) {
        ASSERT_EQ(kova_ipc_video_msg_init(&m, k.type, k.duration), 0);
        EXPECT_EQ(video_msg_test_duration(), k.want) << "type " << k.type << " duration " << k.duration;
        // A second init is refused until uninit has been called, even with the same arguments.
        EXPECT_EQ(kova_ipc_video_msg_init(&m, k.type, k.duration), -1) << "already initialised";
        EXPECT_EQ(kova_ipc_video_msg_uninit(), 0);
    }
    EXPECT_EQ(kova_ipc_video_msg_init(nullptr, 0, 10), -2);
    EXPECT_EQ(kova_ipc_video_msg_init(&m, 3, 10), -2);
    StreamMediaInfo big = info(2049);
    EXPECT_EQ(kova_ipc_video_msg_init(&big, 0, 10), -2);
    EXPECT_EQ(kova_ipc_video_msg_init(&big, 2, 10), 0) << "audio only does not look at the video bit rate";
    EXPECT_EQ(kova_ipc_video_msg_uninit(), 0);
    EXPECT_EQ(kova_ipc_video_msg_uninit(), 0) << "twice is harmless";
    EXPECT_EQ(kova_ipc_leave_video_msg(pic_.data(), 100), -1) << "not initialised";
}

TEST_F(VideoMsg, PictureLimitsAndASecondLeaveDuringRecording) {
    StreamMediaInfo m = info();
    ASSERT_EQ(kova_ipc_video_msg_init(&m, VIDEO_MSG_VIDEO_AUDIO, 1), 0);
    // Exactly the buffer size is already one byte too many.
    Bytes big(VIDEO_MSG_PIC_BUF_SIZE, 1);
    EXPECT_EQ(kova_ipc_leave_video_msg(big.data(), VIDEO_MSG_PIC_BUF_SIZE), -1);
    EXPECT_EQ(kova_ipc_leave_video_msg(nullptr, 100), -1);
    EXPECT_EQ(kova_ipc_leave_video_msg(pic_.data(), 0), -1);
    EXPECT_EQ(video_msg_test_leave(pic_.data(), 100, 23), -2);
    // The refused calls must leave the module idle, or the valid one below would be refused as
    // well.
    EXPECT_EQ(video_msg_test_state(), 0u);
    // 102399 bytes are taken; a second message while recording is refused
    // and leaves the first one's picture alone.
    Bytes first(VIDEO_MSG_PIC_BUF_SIZE - 1, 0x31);
    ASSERT_EQ(kova_ipc_leave_video_msg(first.data(), static_cast<uint32_t>(first.size())), 0);
    EXPECT_EQ(kova_ipc_leave_video_msg(pic_.data(), static_cast<uint32_t>(pic_.size())), -1);
    // The feed starts only after both calls, so the first message has no media yet and is still
    // recording when the second arrives.
    feed(g_h264);
    Captured c;
    ASSERT_TRUE(next_msg(&c, 15000));
    EXPECT_EQ(c.data[0], first);
    // The state may return to 0 a little after the notification, hence a wait and not a single
    // look.
    EXPECT_TRUE(wait_until([] { return video_msg_test_state() == 0; }, 5000));
    EXPECT_FALSE(next_msg(&c, 300)) << "only one message";
}

TEST_F(VideoMsg, NextMessageDoesNotOverlapThePrevious) {
    feed(g_h264);
    StreamMediaInfo m = info();
    ASSERT_EQ(kova_ipc_video_msg_init(&m, VIDEO_MSG_VIDEO_ONLY, 1), 0);
    ASSERT_EQ(kova_ipc_leave_video_msg(pic_.data(), static_cast<uint32_t>(pic_.size())), 0);
    Captured a;
    ASSERT_TRUE(next_msg(&a, 15000));
    // The notification alone is not enough: a leave call made before the state is back to 0 would
    // be refused as a message during recording.
    ASSERT_TRUE(wait_until([] { return video_msg_test_state() == 0; }, 5000));
    ASSERT_EQ(kova_ipc_leave_video_msg(pic_.data(), static_cast<uint32_t>(pic_.size())), 0);
    Captured b;
    ASSERT_TRUE(next_msg(&b, 15000));
    std::vector<Record> ra = check(a.data[1], a.key[1]);
    std::vector<Record> rb = check(b.data[1], b.key[1]);
    ASSERT_FALSE(ra.empty());
    ASSERT_FALSE(rb.empty());
    EXPECT_EQ(rb.front().type, 1u);
    // Strictly greater, so not even the last frame of the first message may appear again in the
    // second.
    EXPECT_GT(rb.front().ts, ra.back().ts) << "the second message starts after the first";
    EXPECT_NE(a.key[1], b.key[1]) << "every message has its own key";
}

TEST_F(VideoMsg, FullBufferEndsTheMessageWithoutOverflow) {
    // Synthetic frames of 500 bytes into a buffer of 10 kbit/s (twice that,
    // as the ring's video pools, for an encoder's overshoot) for 3+1 s:
    // 10240 bytes, so a record would pass the boundary long before the
    // (whole-second) time limit.
    std::vector<Frame> frames;
    // A key frame every 25 frames. The message ends after 19, so it holds just the one it starts
    // with.
    for (int i = 0; i < 50; ++i)
        frames.push_back({i % 25 == 0 ? uint32_t{MEDIA_FRAME_TYPE_I} : uint32_t{MEDIA_FRAME_TYPE_P}, Bytes(500, 7)});
    feed(frames);
    StreamMediaInfo m = info(10);
    ASSERT_EQ(kova_ipc_video_msg_init(&m, VIDEO_MSG_VIDEO_ONLY, 3), 0);
    ASSERT_EQ(kova_ipc_leave_video_msg(pic_.data(), static_cast<uint32_t>(pic_.size())), 0);
    Captured c;
    ASSERT_TRUE(next_msg(&c, 15000));
    // 10 kbit/s is 1280 bytes a second; four seconds, doubled, give 10240 bytes.
    const size_t buffer = 10 * 1024 / 8 * 4 * 2;
    EXPECT_LE(c.data[1].size(), buffer);
    std::vector<Record> r = check(c.data[1], c.key[1]);
    ASSERT_EQ(r.size(), 19u);
    EXPECT_EQ(r[0].type, 1u);
    // The head is 56 bytes. The key frame is padded from 500 to 512 and the 18 others stay at 500,
    // each with a 24-byte header: 56 + 536 + 9432 = 10024. A twentieth record would need 10024 +
    // 500 + 40 = 10564, over the 10240 available.
    EXPECT_EQ(c.data[1].size(), 56u + (24 + 512) + 18 * (24 + 500));
    // One more record would have needed 24 + 500 bytes and 16 of room.
    EXPECT_GE(c.data[1].size() + 500 + 40, buffer);
}

TEST_F(VideoMsg, ATenSecondMessageAtTwiceTheDeclaredRateIsTenSecondsLong) {
    // 2 Mbit/s at 25 fps (10240-byte frames, a key frame a second) on a
    // channel that declares 1024 kbit/s, as the station's encoder does
    std::vector<Frame> frames;
    // 25 frames of 10240 bytes a second are 2,048,000 bit/s. Ten seconds with headers take about
    // 2.57 MB, while the buffer for 10+1 seconds at twice 1024 kbit/s has 2,883,584 bytes; without
    // the doubling it would fill after some 5.6 seconds.
    for (int i = 0; i < 25; ++i)
        frames.push_back({i == 0 ? uint32_t{MEDIA_FRAME_TYPE_I} : uint32_t{MEDIA_FRAME_TYPE_P}, Bytes(10240, 9)});
    feed(frames);
    StreamMediaInfo m = info(1024);
    ASSERT_EQ(kova_ipc_video_msg_init(&m, VIDEO_MSG_VIDEO_ONLY, 10), 0);
    ASSERT_EQ(kova_ipc_leave_video_msg(pic_.data(), static_cast<uint32_t>(pic_.size())), 0);
    Captured c;
    ASSERT_TRUE(next_msg(&c, 30000));
    std::vector<Record> r = check(c.data[1], c.key[1]);
    ASSERT_GE(r.size(), 2u);
    EXPECT_EQ(r.front().type, 1u);
    // the buffer held the whole message: it ran to its time limit, not to
    // a full buffer (the times are the wall clock's at each append)
    EXPECT_GE(r.back().ts - r.front().ts, 9000u) << r.size() << " frames";
    // Nominally 250 frames; the margin allows for a loaded machine.
    EXPECT_GE(r.size(), 200u);
}

// Ten seconds of the host board's encoder at the station's recording rate
// (2 Mbit/s and more on a channel that declares 1024 kbit/s), with audio:
// the message runs its ten seconds, its records decrypt, its video is the
// encoder's frames one after the other from a key frame and decodes
// without an error.
TEST_F(VideoMsg, TenSecondsOfTheHostEncodersStreamAreWholeAndDecode) {
    kova_test::HostEncoderSetup hs;
    // Eight seconds of stream, shorter than the message, so the recording runs across the point
    // where the writer starts over.
    const auto stream = kova_test::busy_recording_stream(dir_, 8, &hs);
    ASSERT_EQ(8u * hs.fps, stream.size());
    ASSERT_GE(kova_test::stream_bits_per_second(stream, hs.fps), 2000000u) << "the stream is below 2 Mbit/s";
    std::vector<Frame> frames;
    std::string once;  // the stream, which the writer repeats
    for (const auto &x : stream) {
        frames.push_back({x.key ? uint32_t{MEDIA_FRAME_TYPE_I} : uint32_t{MEDIA_FRAME_TYPE_P},
                          Bytes(x.bytes.begin(), x.bytes.end())});
        once += x.bytes;
    }
    // A ten-second message may begin at any key frame of the eight-second loop. Started at second
    // 7 it ends at 17, past two copies (16 s) but inside three (24 s).
    const std::string cycle = once + once + once;
    feed(frames);
    StreamMediaInfo m = info(1024);
    // The description has to carry the encoder's picture size, as info() says 320x240.
    m.video_width[0] = hs.width;
    m.video_height[0] = hs.height;
    ASSERT_EQ(kova_ipc_video_msg_init(&m, VIDEO_MSG_VIDEO_AUDIO, 10), 0);
    ASSERT_EQ(kova_ipc_leave_video_msg(pic_.data(), static_cast<uint32_t>(pic_.size())), 0);
    Captured c;
    ASSERT_TRUE(next_msg(&c, 30000));
    std::string out;
    std::vector<Record> r = check(c.data[1], c.key[1], &out);
    EXPECT_NE(out.find("all encrypted records decrypt"), std::string::npos) << out;
    std::vector<const Record *> video;
    for (const Record &x : r)
        if (x.type != 3) video.push_back(&x);
    ASSERT_GE(video.size(), 2u);
    EXPECT_EQ(video.front()->type, 1u);
    EXPECT_GE(video.back()->ts - video.front()->ts, 9000u) << video.size() << " frames";
    EXPECT_GE(video.size(), 225u);
    const std::string es = slurp(dir_ + "/out.h264");
    // A substring search over the whole stream: one dropped, repeated or reordered frame breaks
    // the match.
    EXPECT_NE(cycle.find(es), std::string::npos) << "the video is not the encoder's frames one after the other";
    int st = 0;
    std::string dec = run("ffmpeg -nostdin -v error -i " + dir_ + "/out.h264 -f null -", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(dec, "");
}

TEST_F(VideoMsg, AudioOnlyMessage) {
    feed(g_h264);
    StreamMediaInfo m = info();
    ASSERT_EQ(kova_ipc_video_msg_init(&m, VIDEO_MSG_AUDIO_ONLY, 3), 0);
    // With video types the same null picture is refused with -1.
    ASSERT_EQ(kova_ipc_leave_video_msg(nullptr, 0), 0) << "no picture needed";
    Captured c;
    ASSERT_TRUE(next_msg(&c, 15000));
    EXPECT_EQ(c.type, "audio");
    // Without a picture the media object moves to index 0, and its key with it.
    ASSERT_EQ(c.data.size(), 1u);
    EXPECT_EQ(c.content[0], 3u);
    vmsg::Head h{};
    ASSERT_TRUE(vmsg::unpack_head(c.data[0].data(), c.data[0].size(), &h));
    // The video fields of the head stay zero although the description passed to init has a video
    // channel.
    EXPECT_EQ(h.video_codec, 0u);
    EXPECT_EQ(h.width, 0u);
    EXPECT_EQ(h.key_frames, 0u);
    EXPECT_EQ(h.audio_rate, 8000u);
    std::vector<Record> r = check(c.data[0], c.key[0]);
    ASSERT_GE(r.size(), 20u);
    for (const Record &x : r) EXPECT_EQ(x.type, 3u);
}

TEST_F(VideoMsg, UninitWhileRecordingJoinsTheThreadFirst) {
    feed(g_h264);
    StreamMediaInfo m = info();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(kova_ipc_video_msg_init(&m, VIDEO_MSG_VIDEO_AUDIO, 10), 0);
        ASSERT_EQ(kova_ipc_leave_video_msg(pic_.data(), static_cast<uint32_t>(pic_.size())), 0);
        // Sleeps of 0, 150 and 300 ms make uninit arrive as the recording starts and while it
        // runs. With a ten-second message it cannot have finished, and the next round's init shows
        // that uninit left the module reusable.
        std::this_thread::sleep_for(std::chrono::milliseconds(150 * i));
        EXPECT_EQ(kova_ipc_video_msg_uninit(), 0);
    }
}

std::mutex g_door_lock;
std::vector<std::string> g_door;

// Copies the text into the list, so the action pointer need not outlive the call.
void on_door(const char *action) {
    std::lock_guard<std::mutex> lk(g_door_lock);
    g_door.push_back(action);
}

TEST_F(VideoMsg, DoorbellAnswersReachTheApplication) {
    kova_ipc_set_app_doorbell_handler(on_door);
    for (const char *a : {"accept_talk", "reject", "accept", "ignore"})
        __doorbell_status_change_callback(a, "{\"answer\":1}");
    // A null action must not reach the handler; on_door would build a string from it. The expected
    // list therefore has only the four answers.
    __doorbell_status_change_callback(nullptr, nullptr);
    kova_ipc_set_app_doorbell_handler(nullptr);
    // With the handler removed the callback must drop the action, so "late" is absent below.
    __doorbell_status_change_callback("late", nullptr);
    std::lock_guard<std::mutex> lk(g_door_lock);
    EXPECT_EQ(g_door, (std::vector<std::string>{"accept_talk", "reject", "accept", "ignore"}));
}

TEST(VmsgCodec, HeadLayoutAndRecordBoundary) {
    StreamMediaInfo m = info();
    uint8_t iv[16];
    // Sixteen different bytes, so that a shifted or reversed copy shows up.
    for (int i = 0; i < 16; ++i) iv[i] = static_cast<uint8_t>(0xa0 + i);
    vmsg::Head h = vmsg::head_from_info(m, 0, 7, iv);
    uint8_t b[56];
    vmsg::pack_head(h, b);
    // Ten little-endian 32-bit fields: 0x40, 1 is 320 and 0x40, 0x1f is 8000. With the 16-byte IV
    // at offset 40 the head comes to 56 bytes.
    const uint8_t want[40] = {1, 0, 0, 0, 2, 0, 0, 0, 25, 0, 0, 0, 0x40, 1, 0, 0, 0xf0, 0, 0, 0,
                              7, 0, 0, 0, 101, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x1f, 0, 0};
    EXPECT_EQ(std::memcmp(b, want, 40), 0);
    EXPECT_EQ(std::memcmp(b + 40, iv, 16), 0);
    // Type 2 is audio only: the video fields and the key-frame count come out zero although 7 was
    // passed in.
    vmsg::Head a = vmsg::head_from_info(m, 2, 7, iv);
    EXPECT_EQ(a.video_codec + a.video_fps + a.width + a.height + a.key_frames, 0u);
    // One byte short of a whole head.
    EXPECT_FALSE(vmsg::unpack_head(b, 55, &h));

    // A record fits only when used + size + 40 stays below the capacity.
    const uint8_t key[16] = {'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k', 'k'};
    // The 40 are the 24-byte header and up to 16 bytes of padding. For 100 bytes the sum is 56 +
    // 100 + 40 = 196, so a capacity of 197 is accepted and 196 refused, although the encrypted
    // record ends at 192. In the last row a 32-bit sum would wrap round to 80 and seem to fit.
    struct Case {
        uint32_t type, size;
        size_t cap;
        int want;
        size_t used_after;
    } cases[] = {
        {1, 100, 56 + 100 + 40 + 1, 0, 56 + 24 + 112},
        {1, 100, 56 + 100 + 40, -1, 56},
        {0, 100, 56 + 100 + 40 + 1, 0, 56 + 24 + 100},
        {3, 16, 56 + 16 + 40 + 1, 0, 56 + 24 + 32},
        {0, 0xFFFFFFF0u, 4096, -1, 56},
    };
    for (const Case &k : cases) {
        // Exactly cap bytes on the heap, so ASan sees any write past it.
        std::unique_ptr<uint8_t[]> buf(new uint8_t[k.cap]);
        // The huge size is backed by a single byte, so the refusal has to come before any data is
        // read.
        Bytes data(k.size > 4096 ? 1 : k.size, 0x33);
        size_t used = 56;
        EXPECT_EQ(vmsg::append_record(buf.get(), k.cap, &used, k.type, data.data(), k.size, 1, 2, key, iv), k.want)
            << k.type << "/" << k.size;
        // A refused record leaves the used count at 56, so the buffer still ends on a whole
        // record.
        EXPECT_EQ(used, k.used_after);
    }
}

}  // namespace
