// MP4 files through the recording and playback calls: a recording with
// real H.264, JPEG, AAC and PCM read back sample for sample; damaged files
// refused; ffprobe and ffmpeg reading what the writer makes.
#include "test_skip.h"
#include "box_walk.h"
#include "compat_aac.h"
#include "compat_media.h"
#include "compat_mp4.h"
#include "compat_mp4_file.h"
#include "compat_mp4_test_hooks.h"
#include "test_board.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <sstream>

namespace {

using compat_test::Bytes;
using compat_test::Nal;

// One picture lasts 90000 / 25 = 3600 ticks, which is 40 ms. A PCM frame of 320 samples at 8000 Hz
// is also 40 ms, so one loop step can write one picture, one JPEG and one PCM frame and the tracks
// stay in step.
constexpr int kFps = 25;
constexpr uint32_t kVideoTick = 90000 / kFps;
constexpr int kW = 320, kH = 240;
constexpr int kJpegW = 160, kJpegH = 120;
const char *const kDir = "/mnt/sdcard/DVR/20260101";

// Media as the capture threads hand it over, encoded once per process.
struct Media {
    // The three vectors share one index: entry i of each belongs to the same 40 ms step. An empty
    // `pictures` means that an encoder could not be set up.
    std::vector<std::vector<Nal>> pictures;  // NAL units of each H.264 picture
    std::vector<Bytes> jpegs;
    std::vector<Bytes> pcm;  // 640-byte capture frames
};

const Media &media() {
    // The static is filled on the first call and shared by the tests of the process after that. It
    // is handed out as const, so a test that wants to change a NAL unit has to work on a copy.
    static Media m = [] {
        Media out;
        compat_test::VideoEncoder h264("libx264", AV_PIX_FMT_YUV420P, kW, kH, kFps);
        compat_test::VideoEncoder jpeg("mjpeg", AV_PIX_FMT_YUVJ420P, kJpegW, kJpegH, kFps);
        // Returning before the loop leaves `pictures` empty, and SetUp takes that as the sign that
        // the tests cannot run here.
        if (!h264.ok() || !jpeg.ok()) return out;
        // 50 frames of 320 samples make 16000 samples, two seconds of a 440 Hz tone.
        std::vector<int16_t> tone = compat_test::tone(50 * 320, 440, 6000);
        for (int i = 0; i < 50; ++i) {
            std::vector<Nal> units;
            // One call of the encoder may give several packets, and one packet several NAL units.
            // They are gathered into one list so that index i still means picture i.
            for (const Bytes &p : h264.encode(i)) {
                std::vector<Nal> u = compat_test::split_annexb(p.data(), p.size());
                units.insert(units.end(), u.begin(), u.end());
            }
            out.pictures.push_back(units);
            std::vector<Bytes> j = jpeg.encode(i);
            // A picture that gave no packet is stored as an empty entry instead of being left out,
            // because leaving it out would shift the later JPEGs against the pictures and PCM. A
            // user that needs a real image has to look for a non-empty entry.
            out.jpegs.push_back(j.empty() ? Bytes() : j[0]);
            // The index counts 16-bit samples while the length counts bytes: frame 2 starts at
            // sample 640, which is byte 1280, and takes 640 bytes. The bytes keep the order of the
            // host.
            const uint8_t *s = reinterpret_cast<const uint8_t *>(&tone[i * 320]);
            out.pcm.emplace_back(s, s + 640);
        }
        return out;
    }();
    return m;
}

// What one track must hold when it is read back. The caller adds an entry for each sample it
// writes, with the same bytes, duration and sync flag. Start times are not kept, since the checks
// get them by adding up the durations before a sample.
struct Expect {
    MP4TrackId id = MP4_INVALID_TRACK_ID;
    std::vector<Bytes> samples;
    std::vector<uint32_t> durations;
    std::vector<bool> sync;
    void add(const uint8_t *p, size_t n, uint32_t d, bool s) {
        samples.emplace_back(p, p + n);
        durations.push_back(d);
        sync.push_back(s);
    }
    // Summed in 64 bits and in the track's own time scale: 50 pictures of 3600 ticks give 180000.
    uint64_t duration() const {
        uint64_t t = 0;
        for (uint32_t d : durations) t += d;
        return t;
    }
};

// `path` is the path as the board sees it; tools and plain file access need root_.host(path)
// instead. `sps` and `pps` are kept without their start codes, the form in which they are passed
// to the writer and come back from the reader.
struct Recording {
    std::string path;
    Expect jpeg, aac, priv, avc;
    Bytes sps, pps;
};

// Writes a recording the way the recorder drives the calls: JPEG, AAC and
// "priv" tracks at creation, the H.264 track on the first SPS, then the
// samples of `pictures` frames, interleaved as the capture threads deliver
// them.
Recording write_recording(const std::string &name, int pictures, bool omit_private) {
    const Media &m = media();
    Recording r;
    r.path = std::string(kDir) + "/" + name;
    // The checks in this function are EXPECT and not ASSERT because gtest's ASSERT macros return
    // without a value, which a function returning a Recording cannot do. The bad handle therefore
    // gets its own early return below.
    EXPECT_EQ(0, board_mkdirs(kDir, 0755));
    MP4FileHandle h = MP4CreateEx(r.path.c_str(), 0, 1, 1, nullptr, 0, nullptr, 0);
    EXPECT_NE(MP4_INVALID_FILE_HANDLE, h);
    if (!h) return r;
    if (omit_private) {
        // The option only affects what is written out. The "priv" track is still added below and
        // still takes id 3, so the H.264 track has id 4 with or without it.
        kova_mp4::WriteOptions opt;
        opt.omit_private_tracks = true;
        EXPECT_TRUE(kova_mp4::set_write_options(h, opt));
    }
    EXPECT_TRUE(MP4SetTimeScale(h, 90000));
    // Ids are given in the order of the add calls: JPEG 1, AAC 2, "priv" 3, and H.264 4 once its
    // first SPS arrives. The tests rely on these numbers, in box paths such as trak[3] too, so the
    // order must stay.
    r.jpeg.id = MP4AddVideoTrack(h, 90000, kVideoTick, kJpegW, kJpegH, MP4_JPEG_VIDEO_TYPE);
    r.aac.id = MP4AddAudioTrack(h, 8000, 1024, MP4_MPEG4_AUDIO_TYPE);
    MP4SetAudioProfileLevel(h, 2);
    // An AudioSpecificConfig of 16 bits, 00010 1011 0001 000: object type 2 (AAC LC), frequency
    // index 11 (8000 Hz), one channel. It has to agree with the encoder opened below, because the
    // samples are stored without headers of their own.
    const uint8_t config[2] = {0x15, 0x88};
    EXPECT_TRUE(MP4SetTrackESConfiguration(h, r.aac.id, config, 2));
    r.priv.id = MP4AddTrack(h, "priv", 8000);

    unsigned long in = 0, max = 0;
    faacEncHandle enc = faacEncOpen(8000, 1, &in, &max);
    faacEncConfigurationPtr c = faacEncGetCurrentConfiguration(enc);
    c->bitRate = 48000;
    c->quantqual = 50;
    // Format 1 makes the encoder put an ADTS header before each frame. Its 7 bytes are cut off
    // before the frame is written, as the track's configuration already carries what they say.
    c->outputFormat = 1;
    faacEncSetConfiguration(enc, c);
    Bytes acc;

    for (int i = 0; i < pictures; ++i) {
        // The unit is taken by value on purpose: its start code is overwritten below, and the
        // original belongs to the media shared between tests.
        for (Nal u : m.pictures[i]) {
            // Only the first SPS creates the track; the id test makes later ones fall through
            // unused. In `u.data` the start code fills bytes 0 to 3 and the NAL header byte 4, so
            // 5, 6 and 7 are profile, compatibility and level. The final argument 3 is the length
            // size minus one, meaning 4-byte lengths.
            if (u.type == 7 && r.avc.id == MP4_INVALID_TRACK_ID) {
                r.avc.id = MP4AddH264VideoTrack(h, 90000, kVideoTick, kW, kH, u.data[5], u.data[6], u.data[7], 3);
                MP4SetVideoProfileLevel(h, 15);
                r.sps.assign(u.data.begin() + 4, u.data.end());
                MP4AddH264SequenceParameterSet(h, r.avc.id, r.sps.data(), static_cast<uint16_t>(r.sps.size()));
            } else if (u.type == 8 && r.pps.empty()) {
                // A non-empty `r.pps` also serves as the sign that the track is fully configured.
                // Slices, JPEG, PCM and AAC wait for it.
                r.pps.assign(u.data.begin() + 4, u.data.end());
                MP4AddH264PictureParameterSet(h, r.avc.id, r.pps.data(), static_cast<uint16_t>(r.pps.size()));
            } else if ((u.type == 1 || u.type == 5) && !r.pps.empty()) {
                // MP4 stores a length where Annex B has a start code. Both take 4 bytes, so the
                // length is written over the start code and the sample keeps its size: a unit of
                // 1000 bytes becomes 00 00 03 E8 and the same 1000 bytes.
                uint32_t len = static_cast<uint32_t>(u.data.size() - 4);
                kova::store_be32(u.data.data(), len);
                EXPECT_TRUE(MP4WriteSample(h, r.avc.id, u.data.data(), static_cast<uint32_t>(u.data.size()), kVideoTick,
                                           0, u.type == 5));
                // The expected bytes are those with the length in front, because that is what the
                // file holds and the reader must return.
                r.avc.add(u.data.data(), u.data.size(), kVideoTick, u.type == 5);
            }
        }
        // Nothing goes into the other tracks until the H.264 track has its parameter sets, so that
        // the tracks all start at the same picture.
        if (r.pps.empty()) continue;
        const Bytes &j = m.jpegs[i];
        EXPECT_TRUE(MP4WriteSample(h, r.jpeg.id, j.data(), static_cast<uint32_t>(j.size()), kVideoTick, 0, true));
        r.jpeg.add(j.data(), j.size(), kVideoTick, true);

        const Bytes &p = m.pcm[i];
        EXPECT_TRUE(MP4WriteSample(h, r.priv.id, p.data(), 640, 320, 0, true));
        r.priv.add(p.data(), p.size(), 320, true);
        acc.insert(acc.end(), p.begin(), p.end());
        // The encoder takes 1024 samples, 2048 bytes, at a time, while each frame brings 640. The
        // first block is ready at the fourth frame: 2560 bytes, of which 512 stay for the next
        // one. Fifty frames are 32000 bytes, hence 15 blocks, and the rest below a full block is
        // never encoded.
        if (acc.size() >= 2048) {
            uint8_t out[2048] = {0};
            int n = faacEncEncode(enc, reinterpret_cast<int32_t *>(acc.data()), 1024, out, sizeof out);
            acc.erase(acc.begin(), acc.begin() + 2048);
            // A result of 7 bytes or fewer holds no audio after the header, which covers the calls
            // where the encoder gives nothing yet and those that fail. Such a block adds neither a
            // sample nor an expectation.
            if (n > 7) {
                EXPECT_TRUE(MP4WriteSample(h, r.aac.id, out + 7, static_cast<uint32_t>(n - 7), 1024, 0, true));
                r.aac.add(out + 7, static_cast<size_t>(n - 7), 1024, true);
            }
        }
    }
    faacEncClose(enc);
    MP4Close(h, 0);
    return r;
}

// Compares one track with what was written to it. An ASSERT that fails here leaves only this
// helper, so the calling test goes on with its next track, and the trace names the track type in
// the message.
void expect_track(MP4FileHandle h, const Expect &e, uint32_t timescale, const char *type) {
    SCOPED_TRACE(type);
    EXPECT_STREQ(type, MP4GetTrackType(h, e.id));
    EXPECT_EQ(timescale, MP4GetTrackTimeScale(h, e.id));
    EXPECT_EQ(e.duration(), MP4GetTrackDuration(h, e.id));
    ASSERT_EQ(e.samples.size(), MP4GetTrackNumberOfSamples(h, e.id));
    uint64_t start = 0;
    for (size_t i = 0; i < e.samples.size(); ++i) {
        // A null buffer asks the reader to allocate one, which the caller must release with
        // free().
        uint8_t *buf = nullptr;
        uint32_t n = 0;
        // The start time and the offset begin at 99 so that the expected 0 can only come from the
        // call having set them.
        MP4Timestamp t = 99;
        MP4Duration d = 0, off = 99;
        bool sync = false;
        ASSERT_TRUE(MP4ReadSample(h, e.id, static_cast<MP4SampleId>(i + 1), &buf, &n, &t, &d, &off, &sync)) << i;
        EXPECT_EQ(e.samples[i], Bytes(buf, buf + n)) << i;
        EXPECT_EQ(start, t) << i;
        EXPECT_EQ(e.durations[i], d) << i;
        EXPECT_EQ(0u, off);
        EXPECT_EQ(e.sync[i], sync) << i;
        free(buf);
        start += d;
    }
    // Sample ids run from 1 to the number of samples. Both neighbours of that range must be
    // refused, and the buffer pointer must stay null so that there is nothing to free.
    uint8_t *buf = nullptr;
    uint32_t n = 0;
    EXPECT_FALSE(MP4ReadSample(h, e.id, 0, &buf, &n));
    EXPECT_FALSE(MP4ReadSample(h, e.id, static_cast<MP4SampleId>(e.samples.size() + 1), &buf, &n));
    EXPECT_EQ(nullptr, buf);
}

class Mp4File : public ::testing::Test {
protected:
    void SetUp() override {
        if (media().pictures.empty()) KOVA_SKIP_MISSING("ffmpeg's libx264 or mjpeg encoder missing");
    }
    // gtest builds a new fixture object for each test, so each one has a board root of its own.
    // Several tests use the same file name, such as 140000.mp4, and creating a file fails when the
    // path is already taken.
    kova_test::TempBoardRoot root_;
};

TEST_F(Mp4File, ARecordingReadsBackSampleForSample) {
    Recording r = write_recording("120000.mp4", 50, false);
    ASSERT_EQ(1u, r.jpeg.id);
    ASSERT_EQ(2u, r.aac.id);
    ASSERT_EQ(3u, r.priv.id);
    ASSERT_EQ(4u, r.avc.id);
    EXPECT_EQ(50u, r.avc.samples.size());
    // Fifty PCM frames fill 15 encoder blocks. One of them may give no output while the encoder
    // starts, which leaves 14 as the lower bound.
    EXPECT_GE(r.aac.samples.size(), 14u);

    MP4FileHandle h = MP4Read(r.path.c_str());
    ASSERT_NE(MP4_INVALID_FILE_HANDLE, h);
    EXPECT_EQ(4u, MP4GetNumberOfTracks(h));
    EXPECT_EQ(2u, MP4GetNumberOfTracks(h, MP4_VIDEO_TRACK_TYPE));
    EXPECT_EQ(1u, MP4GetNumberOfTracks(h, MP4_AUDIO_TRACK_TYPE, MP4_MPEG4_AUDIO_TYPE));
    // The index counts from 0 among the tracks that pass the filter: video tracks are 1 and 4, so
    // index 1 gives id 4. Without a filter, index 2 is the third track, and index 4 is one past
    // the end.
    EXPECT_EQ(4u, MP4FindTrackId(h, 1, MP4_VIDEO_TRACK_TYPE));
    EXPECT_EQ(3u, MP4FindTrackId(h, 2));
    EXPECT_EQ(MP4_INVALID_TRACK_ID, MP4FindTrackId(h, 4));
    expect_track(h, r.jpeg, 90000, "vide");
    expect_track(h, r.aac, 8000, "soun");
    expect_track(h, r.priv, 8000, "priv");
    expect_track(h, r.avc, 90000, "vide");
    // Fifty samples over 180000 / 90000 = 2 seconds make 25 per second. The private track comes to
    // the same rate with 16000 / 8000 seconds.
    EXPECT_DOUBLE_EQ(25.0, MP4GetTrackVideoFrameRate(h, r.avc.id));
    EXPECT_DOUBLE_EQ(25.0, MP4GetTrackVideoFrameRate(h, r.priv.id));  // 40 ms frames

    uint8_t **sps = nullptr, **pps = nullptr;
    uint32_t *sps_len = nullptr, *pps_len = nullptr;
    ASSERT_TRUE(MP4GetTrackH264SeqPictHeaders(h, r.avc.id, &sps, &sps_len, &pps, &pps_len));
    // Both lists end with a null pointer, and the SPS lengths with a 0, so a caller can walk them
    // without a count. The four arrays are released together by MP4FreeH264SeqPictHeaders.
    ASSERT_NE(nullptr, sps[0]);
    EXPECT_EQ(r.sps, Bytes(sps[0], sps[0] + sps_len[0]));
    EXPECT_EQ(nullptr, sps[1]);
    EXPECT_EQ(0u, sps_len[1]);
    ASSERT_NE(nullptr, pps[0]);
    EXPECT_EQ(r.pps, Bytes(pps[0], pps[0] + pps_len[0]));
    EXPECT_EQ(nullptr, pps[1]);
    MP4FreeH264SeqPictHeaders(sps, sps_len, pps, pps_len);
    // the JPEG track has no parameter sets
    EXPECT_FALSE(MP4GetTrackH264SeqPictHeaders(h, r.jpeg.id, &sps, &sps_len, &pps, &pps_len));
    EXPECT_FALSE(MP4GetTrackH264SeqPictHeaders(h, r.avc.id, nullptr, &sps_len, &pps, &pps_len));

    // a caller's buffer: too small is refused, large enough is filled
    uint8_t small[4];
    // A pointer that is not null means the caller's own memory, with `n` giving its size on entry.
    // Four bytes cannot hold the 640-byte sample, so the call must fail instead of cutting the
    // sample short.
    uint8_t *p = small;
    uint32_t n = sizeof small;
    EXPECT_FALSE(MP4ReadSample(h, r.priv.id, 1, &p, &n));
    std::vector<uint8_t> big(640);
    p = big.data();
    n = 640;
    ASSERT_TRUE(MP4ReadSample(h, r.priv.id, 1, &p, &n));
    EXPECT_EQ(r.priv.samples[0], big);
    MP4Close(h);

    // the layout the indoor unit reads: levels, configurations, private track
    kova_mp4::Movie m;
    std::string err;
    ASSERT_TRUE(kova_mp4::read_movie(r.path.c_str(), &m, nullptr, &err)) << err;
    EXPECT_EQ(90000u, m.timescale);
    EXPECT_TRUE(m.has_iods);
    EXPECT_EQ(2, m.audio_level);
    EXPECT_EQ(15, m.visual_level);
    EXPECT_EQ(kova_mp4::SampleEntry::kMp4v, m.tracks[0].entry);
    EXPECT_EQ(0x6C, m.tracks[0].object_type);
    EXPECT_EQ((Bytes{0x15, 0x88}), m.tracks[1].es_config);
    EXPECT_EQ(kova_mp4::SampleEntry::kOther, m.tracks[2].entry);
    EXPECT_STREQ("priv", m.tracks[2].entry_type);
    // Without the start code, byte 0 of the SPS is the NAL header, byte 1 the profile and byte 3
    // the level. These are the same bytes that were passed as u.data[5] and u.data[7] when the
    // track was made.
    EXPECT_EQ(r.sps[1], m.tracks[3].avc_profile);
    EXPECT_EQ(r.sps[3], m.tracks[3].avc_level);
    EXPECT_EQ(3, m.tracks[3].avc_length_size_minus_one);
    EXPECT_EQ(kW, m.tracks[3].width);

    Bytes file = compat_test::read_file(root_.host(r.path));
    auto boxes = compat_test::walk_boxes(file);
    ASSERT_GE(boxes.size(), 3u);
    EXPECT_EQ("ftyp", boxes[0].type);
    EXPECT_EQ("mdat", boxes[1].type);
    std::vector<std::string> top;
    for (const auto &b : boxes)
        if (b.path.find('/') == std::string::npos) top.push_back(b.type);
    EXPECT_EQ((std::vector<std::string>{"ftyp", "mdat", "moov"}), top);
    // The walk does not go down into "mdat", so media bytes that happen to spell "stss" are not
    // counted.
    int stss = 0;
    for (const auto &b : boxes) stss += b.type == "stss" ? 1 : 0;
    EXPECT_EQ(1, stss);  // only the H.264 track has non-sync samples
}

TEST_F(Mp4File, WriterRefusesBadSamplesAndKeepsTheFileReadable) {
    std::string path = std::string(kDir) + "/130000.mp4";
    ASSERT_EQ(0, board_mkdirs(kDir, 0755));
    EXPECT_EQ(MP4_INVALID_FILE_HANDLE, MP4CreateEx(path.c_str(), MP4_CREATE_64BIT_DATA, 1, 1, nullptr, 0, nullptr, 0));
    EXPECT_EQ(MP4_INVALID_FILE_HANDLE, MP4CreateEx("/mnt/../../escape.mp4"));
    MP4FileHandle h = MP4CreateEx(path.c_str());
    ASSERT_NE(MP4_INVALID_FILE_HANDLE, h);
    MP4TrackId priv = MP4AddTrack(h, "priv", 8000);
    MP4TrackId aac = MP4AddAudioTrack(h, 8000, 1024);
    // A handler is a four-character code, so a longer name cannot be stored.
    EXPECT_EQ(MP4_INVALID_TRACK_ID, MP4AddTrack(h, "toolong", 8000));
    EXPECT_EQ(MP4_INVALID_TRACK_ID, MP4AddAudioTrack(h, 0, 1024));
    // The last argument is the length size minus one; 2 would mean 3-byte lengths, which the H.264
    // configuration record does not allow.
    EXPECT_EQ(MP4_INVALID_TRACK_ID, MP4AddH264VideoTrack(h, 90000, 3600, 16, 16, 66, 0, 30, 2));
    EXPECT_FALSE(MP4SetTrackESConfiguration(h, priv, nullptr, 0));
    const uint8_t pcm[4] = {1, 2, 3, 4};
    EXPECT_FALSE(MP4WriteSample(h, priv, pcm, 4));           // a generic track has no default duration
    EXPECT_FALSE(MP4WriteSample(h, priv, pcm, 4, 2, 1, true));  // composition offsets are not written
    EXPECT_FALSE(MP4WriteSample(h, priv, nullptr, 4, 2));
    EXPECT_FALSE(MP4WriteSample(h, 9, pcm, 4, 2));
    // The duration is 2^32, one more than the 32-bit field of the sample table can hold.
    EXPECT_FALSE(MP4WriteSample(h, priv, pcm, 4, 0x100000000ull));
    // The refused calls above must leave no trace: after reading back, the track has exactly this
    // one sample and a duration of 2.
    EXPECT_TRUE(MP4WriteSample(h, priv, pcm, 4, 2));
    EXPECT_TRUE(MP4WriteSample(h, aac, pcm, 3));  // default duration 1024
    EXPECT_FALSE(MP4WriteSample(nullptr, priv, pcm, 4, 2));
    MP4Close(h);

    h = MP4Read(path.c_str());
    ASSERT_NE(MP4_INVALID_FILE_HANDLE, h);
    EXPECT_EQ(2u, MP4GetNumberOfTracks(h));
    EXPECT_EQ(1u, MP4GetTrackNumberOfSamples(h, priv));
    EXPECT_EQ(2u, MP4GetTrackDuration(h, priv));
    EXPECT_EQ(1024u, MP4GetTrackDuration(h, aac));
    EXPECT_EQ(0.0, MP4GetTrackVideoFrameRate(h, 7));
    EXPECT_EQ(nullptr, MP4GetTrackType(h, 7));
    // reading calls on a reading handle only
    EXPECT_FALSE(MP4WriteSample(h, priv, pcm, 4, 2));
    MP4Close(h);

    // an empty recording (closed before the first key frame) still reads
    ASSERT_EQ(0, board_unlink(path.c_str()));
    // The old file had to be unlinked first, because a create at a path that exists is refused.
    h = MP4CreateEx(path.c_str());
    MP4AddTrack(h, "priv", 8000);
    MP4Close(h);
    h = MP4Read(path.c_str());
    ASSERT_NE(MP4_INVALID_FILE_HANDLE, h);
    EXPECT_EQ(0u, MP4GetTrackNumberOfSamples(h, 1));
    EXPECT_EQ(0.0, MP4GetTrackVideoFrameRate(h, 1));
    MP4Close(h);
    EXPECT_EQ(MP4_INVALID_FILE_HANDLE, MP4Read("/mnt/sdcard/none.mp4"));
    EXPECT_EQ(MP4_INVALID_FILE_HANDLE, MP4Read(nullptr));
}

// A sample by its time, as a player seeks: the sample whose span holds the
// time, or the last sync sample at or before it; samples of unequal
// lengths (a stall) are found by their own times.
TEST_F(Mp4File, SamplesAreFoundByTheirOwnTimes) {
    const std::string path = std::string(kDir) + "/140000.mp4";
    ASSERT_EQ(0, board_mkdirs(kDir, 0755));
    MP4FileHandle h = MP4CreateEx(path.c_str());
    ASSERT_NE(MP4_INVALID_FILE_HANDLE, h);
    // With a time scale of 1000, the ticks in this test are milliseconds.
    const MP4TrackId t = MP4AddTrack(h, "priv", 1000);
    // lengths 40, 40, 4000, 40, 40 ms; sync samples 1 and 4
    const uint32_t lengths[] = {40, 40, 4000, 40, 40};
    const uint8_t b[1] = {0};
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(MP4WriteSample(h, t, b, 1, lengths[i], 0, i == 0 || i == 3));
    EXPECT_EQ(MP4_INVALID_SAMPLE_ID, MP4GetSampleIdFromTime(h, t, 0)) << "a handle being written";
    EXPECT_EQ(MP4_INVALID_TIMESTAMP, MP4GetSampleTime(h, t, 1));
    MP4Close(h);
    h = MP4Read(path.c_str());
    ASSERT_NE(MP4_INVALID_FILE_HANDLE, h);
    // Each row gives a time, the sample that holds it, and the sync sample to start from. The
    // samples start at 0, 40, 80, 4080 and 4120, and a span excludes its end: 39 is still sample 1
    // while 40 is sample 2. Time 4079 lies in the long sample 3, whose last sync sample is 1; one
    // tick later sample 4 is both answers. At 4160 the track has ended.
    const struct {
        MP4Timestamp when;
        MP4SampleId any, sync;
    } rows[] = {{0, 1, 1}, {39, 1, 1}, {40, 2, 1}, {80, 3, 1}, {4079, 3, 1}, {4080, 4, 4}, {4159, 5, 4},
                {4160, MP4_INVALID_SAMPLE_ID, MP4_INVALID_SAMPLE_ID}};
    for (const auto &r : rows) {
        EXPECT_EQ(r.any, MP4GetSampleIdFromTime(h, t, r.when)) << r.when;
        EXPECT_EQ(r.sync, MP4GetSampleIdFromTime(h, t, r.when, true)) << r.when;
    }
    const MP4Timestamp starts[] = {0, 40, 80, 4080, 4120};
    for (MP4SampleId id = 1; id <= 5; ++id) EXPECT_EQ(starts[id - 1], MP4GetSampleTime(h, t, id)) << id;
    EXPECT_EQ(MP4_INVALID_TIMESTAMP, MP4GetSampleTime(h, t, 0));
    EXPECT_EQ(MP4_INVALID_TIMESTAMP, MP4GetSampleTime(h, t, 6));
    EXPECT_EQ(MP4_INVALID_TIMESTAMP, MP4GetSampleTime(h, 9, 1));
    EXPECT_EQ(MP4_INVALID_SAMPLE_ID, MP4GetSampleIdFromTime(h, 9, 0));
    EXPECT_EQ(MP4_INVALID_SAMPLE_ID, MP4GetSampleIdFromTime(nullptr, t, 0));
    MP4Close(h);
}

// A video track that got no picture is not written (readers cannot tell
// its format and refuse the whole file); the other tracks keep their ids,
// an empty sound track stays, and ffmpeg decodes every stream.
TEST_F(Mp4File, AVideoTrackWithoutPicturesIsLeftOut) {
    const std::string path = std::string(kDir) + "/150000.mp4";
    ASSERT_EQ(0, board_mkdirs(kDir, 0755));
    MP4FileHandle h = MP4CreateEx(path.c_str());
    ASSERT_NE(MP4_INVALID_FILE_HANDLE, h);
    MP4SetTimeScale(h, 90000);
    const MP4TrackId jpeg = MP4AddVideoTrack(h, 90000, 3600, kJpegW, kJpegH, MP4_JPEG_VIDEO_TYPE);
    const MP4TrackId aac = MP4AddAudioTrack(h, 8000, 1024);
    const uint8_t config[2] = {0x15, 0x88};
    MP4SetTrackESConfiguration(h, aac, config, 2);
    const MP4TrackId pcm = MP4AddTrack(h, "priv", 8000);
    // This track gets its parameter sets but no sample. It is added last, so leaving it out does
    // not disturb the ids 1 to 3 before it.
    const MP4TrackId avc = MP4AddH264VideoTrack(h, 90000, 3600, 320, 240, 66, 0xC0, 30, 3);
    const uint8_t sps[] = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80, 0xBF, 0xE5, 0x84}, pps[] = {0x68, 0xCE, 0x3C, 0x80};
    MP4AddH264SequenceParameterSet(h, avc, sps, sizeof sps);
    MP4AddH264PictureParameterSet(h, avc, pps, sizeof pps);
    // An encoder call without a packet is kept as an empty entry, so the first usable JPEG has to
    // be searched for.
    const auto it = std::find_if(media().jpegs.begin(), media().jpegs.end(), [](const Bytes &j) { return !j.empty(); });
    ASSERT_NE(media().jpegs.end(), it);
    const Bytes &picture = *it;
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(MP4WriteSample(h, jpeg, picture.data(), static_cast<uint32_t>(picture.size()), 3600, 0, true));
        const Bytes sound(640, 0);
        ASSERT_TRUE(MP4WriteSample(h, pcm, sound.data(), 640, 320, 0, true));
    }
    MP4Close(h);
    kova_mp4::Movie m;
    std::string err;
    ASSERT_TRUE(kova_mp4::read_movie(path.c_str(), &m, nullptr, &err)) << err;
    ASSERT_EQ(3u, m.tracks.size());
    EXPECT_EQ(jpeg, m.tracks[0].id);
    EXPECT_EQ(aac, m.tracks[1].id);
    EXPECT_EQ(pcm, m.tracks[2].id);
    std::string out;
    // "-map 0" takes in every stream; by default ffmpeg would choose one per kind. Errors are
    // joined to the output, so an empty text below means that nothing was reported even where the
    // exit status is 0.
    EXPECT_EQ(0, compat_test::run("ffmpeg -nostdin -v error -i " + root_.host(path) + " -map 0 -f null - 2>&1", &out));
    EXPECT_EQ("", out);
}

TEST_F(Mp4File, CreatingNeverTouchesAFileThatExists) {
    // a recording still written through one handle, and a closed one: a
    // create at either path fails and leaves every byte where it was
    const std::string open_path = std::string(kDir) + "/135000.mp4", closed_path = std::string(kDir) + "/135500.mp4";
    ASSERT_EQ(0, board_mkdirs(kDir, 0755));
    MP4FileHandle running = MP4CreateEx(open_path.c_str());
    ASSERT_NE(MP4_INVALID_FILE_HANDLE, running);
    MP4TrackId priv = MP4AddTrack(running, "priv", 8000);
    const uint8_t pcm[640] = {1, 2, 3};
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(MP4WriteSample(running, priv, pcm, sizeof pcm, 320));
    root_.write(closed_path, "a recording closed before");
    for (const std::string &path : {open_path, closed_path}) {
        const Bytes before = compat_test::read_file(root_.host(path));
        // Cleared first, so that the EEXIST found below comes from this create and not from an
        // earlier call.
        errno = 0;
        EXPECT_EQ(MP4_INVALID_FILE_HANDLE, MP4CreateEx(path.c_str())) << path;
        EXPECT_EQ(EEXIST, errno) << path;
        EXPECT_TRUE(before == compat_test::read_file(root_.host(path))) << path;
    }
    // the running file goes on and closes whole
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(MP4WriteSample(running, priv, pcm, sizeof pcm, 320));
    MP4Close(running);
    MP4FileHandle h = MP4Read(open_path.c_str());
    ASSERT_NE(MP4_INVALID_FILE_HANDLE, h);
    EXPECT_EQ(10u, MP4GetTrackNumberOfSamples(h, priv));
    MP4Close(h);
}

TEST_F(Mp4File, ARecordingThatWasNotClosedIsRefused) {
    std::string path = std::string(kDir) + "/140000.mp4";
    ASSERT_EQ(0, board_mkdirs(kDir, 0755));
    MP4FileHandle h = MP4CreateEx(path.c_str());
    MP4TrackId priv = MP4AddTrack(h, "priv", 8000);
    const uint8_t pcm[640] = {0};
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(MP4WriteSample(h, priv, pcm, 640, 320));
    // the station loses power here: the data is on the card, the movie box not
    std::string host = root_.host(path);
    // The bytes are copied while the handle is still open, so they lack what MP4Close adds. The
    // handle is then closed normally to release it, and the copy is written over the finished
    // file; the other order would let the close complete it.
    Bytes partial = compat_test::read_file(host);
    MP4Close(h);
    compat_test::write_file(host, partial);
    EXPECT_EQ(MP4_INVALID_FILE_HANDLE, MP4Read(path.c_str()));
}

// Writes `bytes` as a card file and tries to open it; when it opens, every
// sample of every track must read without leaving the file.
bool opens(kova_test::TempBoardRoot &root, const Bytes &bytes) {
    const char *path = "/mnt/sdcard/DVR/damaged.mp4";
    // Each call overwrites the same card file and leaves it there, so a caller may open it again
    // afterwards.
    compat_test::write_file(root.host(path), bytes);
    MP4FileHandle h = MP4Read(path);
    if (h == MP4_INVALID_FILE_HANDLE) return false;
    // Tracks are found by an index from 0, samples by an id from 1. A sample that fails to read
    // does not change the result: true says only that the file was accepted and the reads came
    // back.
    for (uint16_t i = 0; i < MP4GetNumberOfTracks(h); ++i) {
        MP4TrackId id = MP4FindTrackId(h, i);
        for (MP4SampleId s = 1; s <= MP4GetTrackNumberOfSamples(h, id); ++s) {
            uint8_t *buf = nullptr;
            uint32_t n = 0;
            if (MP4ReadSample(h, id, s, &buf, &n)) free(buf);
        }
    }
    MP4Close(h);
    return true;
}

TEST_F(Mp4File, DamagedFilesAreRefused) {
    Recording r = write_recording("150000.mp4", 10, false);
    const Bytes file = compat_test::read_file(root_.host(r.path));
    auto boxes = compat_test::walk_boxes(file);
    ASSERT_GT(boxes.size(), 70u);
    // The intact file has to open first, or the refusals below would prove nothing about the
    // damage.
    ASSERT_TRUE(opens(root_, file));

    // cut at every box boundary
    std::vector<size_t> cuts = {0, 1, 7};
    for (const auto &b : boxes) {
        // Each box is cut before its size field, between size and type, after its header, at its
        // end and one byte short of it. A cut at the start of "moov" leaves whole boxes but no
        // movie, which must be refused too.
        cuts.push_back(b.at);
        cuts.push_back(b.at + 4);
        cuts.push_back(b.at + 8);
        cuts.push_back(b.at + b.size);
        cuts.push_back(b.at + b.size - 1);
    }
    for (size_t cut : cuts) {
        // The last box ends where the file does, so that position is not a cut.
        if (cut >= file.size()) continue;
        EXPECT_FALSE(opens(root_, Bytes(file.begin(), file.begin() + static_cast<long>(cut)))) << "cut at " << cut;
    }

    // box sizes out of range; a size of 0 ("to the end") is right only for
    // the last top-level box
    for (const auto &b : boxes) {
        for (uint32_t size : {0u, 1u, 7u, static_cast<uint32_t>(b.size - 1), static_cast<uint32_t>(b.size + 1),
                              0xFFFFFFFFu}) {
            // "moov" is the last top-level box here, so "to the end" describes its true extent and
            // the file stays valid.
            if (size == 0 && b.path == "moov") continue;
            Bytes bad = file;
            kova::store_be32(bad.data() + b.at, size);
            EXPECT_FALSE(opens(root_, bad)) << b.path << " size " << size;
        }
    }

    // counts out of range: (box, offset of the count from the box start)
    std::vector<std::pair<std::string, size_t>> counts;
    for (const auto &b : boxes) {
        // The count follows the 8-byte header and 4 bytes of version and flags, hence offset 12.
        // In "stsz" a constant sample size comes first and moves the count to 16.
        if (b.type == "stsd" || b.type == "stts" || b.type == "stss" || b.type == "stsc" || b.type == "stco" ||
            b.type == "dref")
            counts.emplace_back(b.path, 12);
        if (b.type == "stsz") {
            counts.emplace_back(b.path, 12);  // constant sample size
            counts.emplace_back(b.path, 16);
        }
    }
    ASSERT_GE(counts.size(), 20u);
    for (const auto &c : counts) {
        const compat_test::BoxAt *b = compat_test::find_box(boxes, c.first);
        uint32_t v = kova::load_be32(file.data() + b->at + c.second);
        // The last value makes sure that a field is really changed: 10 becomes 0, and a field that
        // is already 0, such as the constant sample size, becomes 5. For 0 the step down wraps
        // round to 0xFFFFFFFF.
        for (uint32_t to : {v + 1, v - 1, v + 0x10000, 0x7FFFFFFFu, 0xFFFFFFFFu, v ? 0u : 5u}) {
            Bytes bad = file;
            kova::store_be32(bad.data() + b->at + c.second, to);
            EXPECT_FALSE(opens(root_, bad)) << c.first << " +" << c.second << " = " << to;
        }
    }
    // parameter-set counts and lengths in avcC
    const compat_test::BoxAt *avcc = compat_test::find_box(boxes, "moov/trak[4]/mdia/minf/stbl/stsd/avc1/avcC");
    ASSERT_NE(nullptr, avcc);
    // Byte 13 of the box holds the number of SPS in its low five bits, so 0xE0 says none and 0xFF
    // says 31. Bytes 14 and 15 are the length of the first SPS, high byte first.
    for (size_t at : {size_t(13), size_t(14), size_t(15)})
        for (uint8_t v : {uint8_t(0xE0), uint8_t(0xFF), uint8_t(0x00)}) {
            // A value that is already there would leave the file intact, and it would rightly
            // open; the high byte of a short SPS length is 0, for example.
            if (file[avcc->at + at] == v) continue;
            Bytes bad = file;
            bad[avcc->at + at] = v;
            EXPECT_FALSE(opens(root_, bad)) << "avcC +" << at << " = " << int(v);
        }
    // an H.264 sample entry without its configuration box (renamed, sizes
    // unchanged) opens, but offers no parameter sets
    {
        Bytes bad = file;
        std::memcpy(bad.data() + avcc->at + 4, "xvcC", 4);
        // This call also leaves the changed file on the card, where the MP4Read below finds it.
        ASSERT_TRUE(opens(root_, bad));
        MP4FileHandle h = MP4Read("/mnt/sdcard/DVR/damaged.mp4");
        ASSERT_NE(MP4_INVALID_FILE_HANDLE, h);
        uint8_t **sps = nullptr, **pps = nullptr;
        uint32_t *sps_len = nullptr, *pps_len = nullptr;
        EXPECT_FALSE(MP4GetTrackH264SeqPictHeaders(h, r.avc.id, &sps, &sps_len, &pps, &pps_len));
        MP4Close(h);
    }

    // chunk offsets outside the file, time scales of 0
    for (const auto &b : boxes) {
        // The first chunk offset lies at 16, right after the count. A table without chunks has no
        // entry there to change.
        if (b.type != "stco" || kova::load_be32(file.data() + b.at + 12) == 0) continue;
        for (uint32_t off : {static_cast<uint32_t>(file.size()), static_cast<uint32_t>(file.size() - 1), 0xFFFFFFFFu}) {
            Bytes bad = file;
            kova::store_be32(bad.data() + b.at + 16, off);
            EXPECT_FALSE(opens(root_, bad)) << b.path << " offset " << off;
        }
    }
    for (const auto &b : boxes) {
        if (b.type != "mvhd" && b.type != "mdhd") continue;
        Bytes bad = file;
        // In the version 0 layout the time scale follows the header, the version and flags, and
        // two 4-byte times: 8 + 4 + 4 + 4 = 20.
        kova::store_be32(bad.data() + b.at + 20, 0);
        EXPECT_FALSE(opens(root_, bad)) << b.path << " time scale 0";
    }
}

// Random damage anywhere in the boxes of a real recording (the media bytes
// are left alone: they are not checked): refused, or read within the file.
TEST_F(Mp4File, RandomDamageIsRefusedOrReadSafely) {
    Recording r = write_recording("155000.mp4", 5, false);
    const Bytes file = compat_test::read_file(root_.host(r.path));
    auto boxes = compat_test::walk_boxes(file);
    const compat_test::BoxAt *mdat = compat_test::find_box(boxes, "mdat");
    ASSERT_NE(nullptr, mdat);
    std::vector<size_t> where;  // every byte outside the media data, and mdat's header
    for (size_t i = 0; i < file.size(); ++i)
        if (i < mdat->at + 8 || i >= mdat->at + mdat->size) where.push_back(i);
    // The fixed seed makes each run draw the same sequence of random numbers.
    std::mt19937 rng(99);
    int refused = 0;
    for (int i = 0; i < 400; ++i) {
        Bytes bad = file;
        // One to three bits are flipped. Two flips can hit the same bit and cancel out, or hit a
        // field that is not checked, so a file that opens is no failure; the test asks only that
        // more than 100 of 400 are refused.
        for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k) bad[where[rng() % where.size()]] ^= 1u << (rng() % 8);
        refused += opens(root_, bad) ? 0 : 1;
    }
    EXPECT_GT(refused, 100);
}

// The card fills up (or goes away) during a recording: the failed sample is
// refused, later ones too, and the file still closes readable with the
// samples written before.
TEST_F(Mp4File, AWriteFailureKeepsTheSamplesBeforeIt) {
    std::string path = std::string(kDir) + "/200000.mp4";
    ASSERT_EQ(0, board_mkdirs(kDir, 0755));
    MP4FileHandle h = MP4CreateEx(path.c_str());
    ASSERT_NE(MP4_INVALID_FILE_HANDLE, h);
    MP4TrackId priv = MP4AddTrack(h, "priv", 8000);
    Bytes frame(64 * 1024, 0x5A);
    struct rlimit old;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old));
    struct rlimit small = old;
    // Only the soft limit is lowered, since a process may raise it again up to the hard limit
    // without privileges. At 307200 bytes there is room for four frames of 65536 (262144) but not
    // for five (327680), hence the bounds on `written`.
    small.rlim_cur = 300 * 1024;
    // A write beyond the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored the write fails with an error instead, much as it would on a full card.
    void (*prev)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    int written = 0;
    for (int i = 0; i < 10; ++i) {
        // The first byte numbers the frame, so that reading back shows each sample in its place.
        frame[0] = static_cast<uint8_t>(i);
        if (!MP4WriteSample(h, priv, frame.data(), static_cast<uint32_t>(frame.size()), 4096)) break;
        ++written;
    }
    // Sixteen bytes could still fit under the limit. They must be refused all the same, because a
    // writer that has failed once takes no more samples.
    bool later = MP4WriteSample(h, priv, frame.data(), 16, 8);
    // The limit has to be lifted before MP4Close, which still has to write the movie box. It holds
    // for the whole process, so it is restored before any check can end the test.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, prev);
    EXPECT_GE(written, 3);
    EXPECT_LT(written, 5);
    EXPECT_FALSE(later);
    MP4Close(h);

    h = MP4Read(path.c_str());
    ASSERT_NE(MP4_INVALID_FILE_HANDLE, h);
    ASSERT_EQ(static_cast<uint32_t>(written), MP4GetTrackNumberOfSamples(h, priv));
    for (int i = 0; i < written; ++i) {
        uint8_t *buf = nullptr;
        uint32_t n = 0;
        ASSERT_TRUE(MP4ReadSample(h, priv, static_cast<MP4SampleId>(i + 1), &buf, &n));
        EXPECT_EQ(frame.size(), n);
        EXPECT_EQ(i, buf[0]);
        free(buf);
    }
    MP4Close(h);
}

TEST_F(Mp4File, AFileCutAfterOpeningGivesReadErrors) {
    Recording r = write_recording("160000.mp4", 10, false);
    MP4FileHandle h = MP4Read(r.path.c_str());
    ASSERT_NE(MP4_INVALID_FILE_HANDLE, h);
    // The handle was opened on the whole file and still believes in its ten samples. After the cut
    // the last one lies beyond the 100 bytes left, so the read must fail and must not hand out a
    // buffer.
    ASSERT_EQ(0, board_truncate(r.path.c_str(), 100));
    uint8_t *buf = nullptr;
    uint32_t n = 0;
    EXPECT_FALSE(MP4ReadSample(h, r.avc.id, 10, &buf, &n));
    EXPECT_EQ(nullptr, buf);
    MP4Close(h);
}

std::map<std::string, std::string> ffprobe_flat(const std::string &file, const std::string &what) {
    std::string out;
    std::map<std::string, std::string> kv;
    // A failed run gives an empty map. Reading a missing key with [] gives an empty string, so
    // callers must check for content before they compare.
    if (compat_test::run("ffprobe -v error " + what + " -of flat " + file, &out) != 0) return kv;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string v = line.substr(eq + 1);
        // The flat format puts text in quotes and leaves numbers bare. Both end up as plain text:
        // codec_name="h264" is stored as h264.
        if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
        kv[line.substr(0, eq)] = v;
    }
    return kv;
}

// ffprobe sees the streams with their codecs, sizes and durations, every
// packet with the size, time and key flag written, and ffmpeg decodes it all.
void check_with_ffmpeg(const std::string &file, const Recording &r, bool with_private = false) {
    auto s = ffprobe_flat(file, "-show_entries stream=codec_type,codec_name,profile,width,height,sample_rate,channels,"
                                "time_base,duration_ts,nb_frames");
    ASSERT_FALSE(s.empty());
    // the private track, where written, is a data stream between the audio
    // and the H.264 video
    const std::string avc = with_private ? "streams.stream.3." : "streams.stream.2.";
    // A missing key reads as an empty string, so this shows that no stream follows the H.264 one.
    EXPECT_EQ("", s[with_private ? "streams.stream.4.codec_name" : "streams.stream.3.codec_name"]);
    if (with_private) {
        EXPECT_EQ("data", s["streams.stream.2.codec_type"]);
        EXPECT_EQ("1/8000", s["streams.stream.2.time_base"]);
        EXPECT_EQ(std::to_string(r.priv.duration()), s["streams.stream.2.duration_ts"]);
    }
    EXPECT_EQ("mjpeg", s["streams.stream.0.codec_name"]);
    EXPECT_EQ(std::to_string(kJpegW), s["streams.stream.0.width"]);
    EXPECT_EQ("1/90000", s["streams.stream.0.time_base"]);
    EXPECT_EQ(std::to_string(r.jpeg.duration()), s["streams.stream.0.duration_ts"]);
    EXPECT_EQ("aac", s["streams.stream.1.codec_name"]);
    EXPECT_EQ("LC", s["streams.stream.1.profile"]);
    EXPECT_EQ("8000", s["streams.stream.1.sample_rate"]);
    EXPECT_EQ("1", s["streams.stream.1.channels"]);
    EXPECT_EQ("1/8000", s["streams.stream.1.time_base"]);
    EXPECT_EQ(std::to_string(r.aac.duration()), s["streams.stream.1.duration_ts"]);
    EXPECT_EQ("h264", s[avc + "codec_name"]);
    EXPECT_EQ(std::to_string(kW), s[avc + "width"]);
    EXPECT_EQ(std::to_string(kH), s[avc + "height"]);
    EXPECT_EQ("1/90000", s[avc + "time_base"]);
    EXPECT_EQ(std::to_string(r.avc.duration()), s[avc + "duration_ts"]);
    EXPECT_EQ(std::to_string(r.avc.samples.size()), s[avc + "nb_frames"]);

    auto p = ffprobe_flat(file, "-show_entries packet=stream_index,pts,duration,size,flags");
    std::vector<const Expect *> tracks = {&r.jpeg, &r.aac, &r.avc};
    // The position in this list must equal ffprobe's stream index. The private track is stream 2
    // when it is written and pushes H.264 to 3.
    if (with_private) tracks.insert(tracks.begin() + 2, &r.priv);
    std::vector<size_t> next(tracks.size(), 0);
    std::vector<uint64_t> start(tracks.size(), 0);
    // ffprobe numbers the packets across the streams, so the loop ends at the first number without
    // a size. `count` is used because [] would add the key it looks for.
    for (size_t i = 0; p.count("packets.packet." + std::to_string(i) + ".size"); ++i) {
        std::string k = "packets.packet." + std::to_string(i) + ".";
        int stream = std::atoi(p[k + "stream_index"].c_str());
        ASSERT_TRUE(stream >= 0 && stream < static_cast<int>(tracks.size()));
        const Expect &e = *tracks[stream];
        // Packets of different streams are mixed, so each stream keeps its own place in the list
        // of samples and its own running start time.
        size_t j = next[stream]++;
        ASSERT_LT(j, e.samples.size());
        EXPECT_EQ(std::to_string(e.samples[j].size()), p[k + "size"]) << stream << "/" << j;
        EXPECT_EQ(std::to_string(start[stream]), p[k + "pts"]) << stream << "/" << j;
        EXPECT_EQ(std::to_string(e.durations[j]), p[k + "duration"]) << stream << "/" << j;
        EXPECT_EQ(e.sync[j], p[k + "flags"].find('K') != std::string::npos) << stream << "/" << j;
        start[stream] += e.durations[j];
    }
    // Catches packets that are missing at the end of a stream, and also an empty listing, for
    // which the loop above checks nothing.
    for (size_t t = 0; t < tracks.size(); ++t) EXPECT_EQ(tracks[t]->samples.size(), next[t]) << t;

    std::string out;
    EXPECT_EQ(0, compat_test::run("ffmpeg -nostdin -v error -i " + file + " -f null - 2>&1", &out));
    EXPECT_EQ("", out);
}

TEST_F(Mp4File, FfprobeReadsAFileWrittenWithoutThePrivateTrack) {
    Recording r = write_recording("170000.mp4", 50, true);
    std::string file = root_.host(r.path);
    check_with_ffmpeg(file, r);
    // and our reader sees the three tracks with their ids
    MP4FileHandle h = MP4Read(r.path.c_str());
    ASSERT_NE(MP4_INVALID_FILE_HANDLE, h);
    EXPECT_EQ(3u, MP4GetNumberOfTracks(h));
    // Index 2 now gives id 4: the tracks move up in the list when the private one is left out, but
    // their ids do not.
    EXPECT_EQ(4u, MP4FindTrackId(h, 2));
    MP4Close(h);
}

TEST_F(Mp4File, TheFullLayoutReadsInFfmpeg) {
    // the private track's minimal sample entry lets ffmpeg open the file
    Recording r = write_recording("180000.mp4", 50, false);
    check_with_ffmpeg(root_.host(r.path), r, true);
}

TEST_F(Mp4File, APrivateTrackWithoutSampleEntryStillReads) {
    // files written before the entry was added: the "priv" sample
    // description holds no entry (the box shrinks by the entry's 16 bytes,
    // and every enclosing size with it)
    Recording r = write_recording("181000.mp4", 10, false);
    Bytes file = compat_test::read_file(root_.host(r.path));
    auto boxes = compat_test::walk_boxes(file);
    const compat_test::BoxAt *stsd = compat_test::find_box(boxes, "moov/trak[3]/mdia/minf/stbl/stsd");
    ASSERT_NE(nullptr, stsd);
    // 0x20 is 8 bytes of header, 4 of version and flags, 4 of entry count and the 16 bytes of the
    // entry that is to go.
    ASSERT_EQ(0x20u, kova::load_be32(file.data() + stsd->at));
    // The sizes are changed while the offsets from the walk still hold, and the bytes are erased
    // only afterwards. "moov" lies behind the media data, so removing bytes inside it moves no
    // sample and the chunk offsets stay right.
    for (const char *path : {"moov", "moov/trak[3]", "moov/trak[3]/mdia", "moov/trak[3]/mdia/minf",
                             "moov/trak[3]/mdia/minf/stbl", "moov/trak[3]/mdia/minf/stbl/stsd"}) {
        const compat_test::BoxAt *b = compat_test::find_box(boxes, path);
        ASSERT_NE(nullptr, b) << path;
        uint32_t size = kova::load_be32(file.data() + b->at) - 16;
        const uint8_t be[4] = {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)};
        std::memcpy(file.data() + b->at, be, 4);
    }
    // The count is the big-endian word at 12 to 15, so clearing its low byte turns 1 into 0.
    file[stsd->at + 15] = 0;  // entry count
    file.erase(file.begin() + static_cast<long>(stsd->at) + 16, file.begin() + static_cast<long>(stsd->at) + 32);
    const std::string old_layout = std::string(kDir) + "/old.mp4";
    compat_test::write_file(root_.host(old_layout), file);
    kova_mp4::Movie m;
    std::string err;
    ASSERT_TRUE(kova_mp4::read_movie(old_layout.c_str(), &m, nullptr, &err)) << err;
    ASSERT_EQ(4u, m.tracks.size());
    EXPECT_EQ(kova_mp4::SampleEntry::kNone, m.tracks[2].entry);
    EXPECT_EQ(10u, m.tracks[2].sizes.size());
    EXPECT_EQ(r.priv.samples.size(), m.tracks[2].sizes.size());
}

std::string md5_hex(const uint8_t *p, size_t n) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(p, n, d, &len, EVP_md5(), nullptr);
    // Two hex digits and the closing zero. The digits are lower case, as in ffmpeg's framemd5
    // listing, because the strings are compared directly.
    std::string h;
    char b[3];
    for (unsigned i = 0; i < len; ++i) {
        std::snprintf(b, sizeof b, "%02x", d[i]);
        h += b;
    }
    return h;
}

// Files from another writer (ffmpeg, with "moov" before or after the media
// data, B-frames and an edit list): every sample reads back as ffmpeg's own
// demuxer sees it, compared by size and MD5.
TEST_F(Mp4File, ReadsFilesOfAnotherWriterAsFfmpegDoes) {
    for (const char *flags : {"", "-movflags +faststart"}) {
        SCOPED_TRACE(flags);
        std::string host = root_.host("/mnt/sdcard/other.mp4");
        ASSERT_EQ(0, compat_test::run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi "
                                      "-i sine=f=440:sample_rate=8000 -t 1 -c:v libx264 -pix_fmt yuv420p -c:a aac "
                                      "-ac 1 " + std::string(flags) + " " + host + " 2>&1", nullptr));
        std::string out;
        // With "-c copy" the packets are hashed as stored and not decoded, so the MD5 can be
        // compared with the raw sample bytes.
        ASSERT_EQ(0, compat_test::run("ffmpeg -nostdin -v error -i " + host + " -map 0 -c copy -f framemd5 - 2>&1", &out));
        MP4FileHandle h = MP4Read("/mnt/sdcard/other.mp4");
        ASSERT_NE(MP4_INVALID_FILE_HANDLE, h);
        ASSERT_EQ(2u, MP4GetNumberOfTracks(h));
        std::istringstream in(out);
        std::string line;
        MP4SampleId next[2] = {1, 1};
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            // stream, dts, pts, duration, size, md5, then any side data
            std::vector<std::string> f;
            std::istringstream cols(line);
            std::string c;
            while (std::getline(cols, c, ',')) f.push_back(c.substr(c.find_first_not_of(' ')));
            ASSERT_GE(f.size(), 6u) << line;
            int stream = std::atoi(f[0].c_str());
            ASSERT_TRUE(stream == 0 || stream == 1);
            MP4TrackId id = MP4FindTrackId(h, static_cast<uint16_t>(stream));
            uint8_t *buf = nullptr;
            uint32_t n = 0;
            // Samples are numbered in decoding order, and the listing follows decoding order
            // within a stream too. A simple counter per stream therefore matches them even where
            // B-frames make the display order differ.
            ASSERT_TRUE(MP4ReadSample(h, id, next[stream]++, &buf, &n)) << line;
            EXPECT_EQ(f[4], std::to_string(n)) << line;
            EXPECT_EQ(f[5], md5_hex(buf, n)) << line;
            free(buf);
        }
        // The counter stands one past the last sample read, so equality means the listing covered
        // the whole track.
        EXPECT_EQ(MP4GetTrackNumberOfSamples(h, MP4FindTrackId(h, 0)) + 1, next[0]);
        EXPECT_EQ(MP4GetTrackNumberOfSamples(h, MP4FindTrackId(h, 1)) + 1, next[1]);
        EXPECT_GT(next[0], 20u);
        MP4Close(h);
    }
}

TEST_F(Mp4File, Mp4infoPrintsTheTracks) {
    Recording r = write_recording("190000.mp4", 50, false);
    std::string tool = std::string(KOVA_BINARY_DIR) + "/tools/mp4info/mp4info";
    if (access(tool.c_str(), X_OK) != 0) KOVA_SKIP_MISSING("mp4info not built");
    std::string out;
    ASSERT_EQ(0, compat_test::run(tool + " " + root_.host(r.path), &out));
    EXPECT_NE(std::string::npos, out.find("movie time scale 90000, 4 tracks")) << out;
    EXPECT_NE(std::string::npos, out.find("track 3: handler \"priv\", sample entry \"priv\"")) << out;
    // 50 frames of 320 ticks are 16000, or 2.000 s at 8000 per second; the same frames of 640
    // bytes give the total of 32000 below.
    EXPECT_NE(std::string::npos, out.find("time scale 8000, duration 16000 (2.000 s), 50 samples")) << out;
    EXPECT_NE(std::string::npos, out.find("sample sizes: min 640, max 640, total 32000")) << out;
    EXPECT_NE(std::string::npos, out.find("track 4: handler \"vide\", avc1 320x240")) << out;
    EXPECT_NE(std::string::npos, out.find("configuration 15 88")) << out;

    std::string bad = root_.dir() + "/bad.mp4";
    // The box claims 9 bytes in a file of 8, so the tool has to report it at offset 0 and exit
    // with status 1.
    compat_test::write_file(bad, Bytes{0, 0, 0, 9, 'f', 't', 'y', 'p'});
    EXPECT_EQ(1, compat_test::run(tool + " " + bad + " 2>&1", &out));
    EXPECT_NE(std::string::npos, out.find("bad top-level box at offset 0")) << out;
}

}  // namespace
