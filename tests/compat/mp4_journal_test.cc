// The recovery journal alone: a file written with it and closed replays to
// the very "moov" its close wrote; cut, zeroed, garbled or foreign tails
// end the replay at the last whole sample; a file with no picture to show
// is not playable.
#include "compat_mp4.h"
#include "compat_mp4_box.h"
#include "compat_mp4_file.h"
#include "compat_mp4_journal.h"
#include "journal_walk.h"
#include "test_board.h"
#include "test_process.h"

#include <gtest/gtest.h>
#include <kova/byte_order.h>

#include <cstring>
#include <fstream>
#include <algorithm>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using kova_mp4::Bytes;
using kova_mp4::JournalReplay;
using kova_mp4::Movie;

const Bytes kSps = {0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80, 0xBF, 0xE5, 0x84};
const Bytes kPps = {0x68, 0xCE, 0x3C, 0x80};
constexpr int kPictures = 30;

// One picture as the recorder stores it: a 4-byte length, then the unit.
Bytes picture(int i, size_t n) {
    Bytes s(4 + n);
    s[0] = static_cast<uint8_t>(n >> 24);
    s[1] = static_cast<uint8_t>(n >> 16);
    s[2] = static_cast<uint8_t>(n >> 8);
    s[3] = static_cast<uint8_t>(n);
    s[4] = i % 10 == 0 ? 0x65 : 0x41;
    for (size_t k = 5; k < s.size(); ++k) s[k] = static_cast<uint8_t>(i * 31 + k);
    return s;
}

Bytes read_all(const std::string &host) { return kova_test::read_bytes(host); }

// A recording's layout: JPEG, AAC, priv PCM, then H.264 added with its
// parameter sets; samples interleaved as the capture threads hand them
// over. with_sps false: the H.264 track never gets its parameter sets.
Bytes write_recording(const kova_test::TempBoardRoot &root, const std::string &path, bool with_sps) {
    EXPECT_EQ(0, board_mkdirs("/mnt/sdcard/DVR/20260101", 0755));
    MP4FileHandle f = MP4CreateEx(path.c_str(), MP4_CREATE_JOURNAL, 1, 1, nullptr, 0, nullptr, 0);
    EXPECT_NE(MP4_INVALID_FILE_HANDLE, f);
    MP4SetTimeScale(f, 90000);
    MP4TrackId jpeg = MP4AddVideoTrack(f, 90000, 3600, 1024, 600, MP4_JPEG_VIDEO_TYPE);
    MP4TrackId aac = MP4AddAudioTrack(f, 8000, 1024, MP4_MPEG4_AUDIO_TYPE);
    MP4SetAudioProfileLevel(f, 2);
    const uint8_t config[2] = {0x15, 0x88};
    MP4SetTrackESConfiguration(f, aac, config, 2);
    MP4TrackId pcm = MP4AddTrack(f, "priv", 8000);
    MP4TrackId avc = MP4AddH264VideoTrack(f, 90000, 3600, 320, 240, kSps[1], kSps[2], kSps[3], 3);
    MP4SetVideoProfileLevel(f, 15);
    if (with_sps) {
        MP4AddH264SequenceParameterSet(f, avc, kSps.data(), static_cast<uint16_t>(kSps.size()));
        MP4AddH264PictureParameterSet(f, avc, kPps.data(), static_cast<uint16_t>(kPps.size()));
    }
    for (int i = 0; i < kPictures; ++i) {
        const Bytes p = picture(i, i % 10 == 0 ? 3000 : 700 + 13 * i);
        EXPECT_TRUE(MP4WriteSample(f, avc, p.data(), static_cast<uint32_t>(p.size()), 3600, 0, i % 10 == 0));
        const Bytes j(900 + i, static_cast<uint8_t>(0xD8 + i));
        EXPECT_TRUE(MP4WriteSample(f, jpeg, j.data(), static_cast<uint32_t>(j.size()), 3600, 0, true));
        const Bytes a(640, static_cast<uint8_t>(i));
        EXPECT_TRUE(MP4WriteSample(f, pcm, a.data(), 640, 320, 0, true));
        if (i % 3 == 2) {
            const Bytes frame(90 + i, static_cast<uint8_t>(0x21 + i));
            EXPECT_TRUE(MP4WriteSample(f, aac, frame.data(), static_cast<uint32_t>(frame.size()), 1024, 0, true));
        }
    }
    MP4Close(f);
    return read_all(root.host(path));
}

// The movie of a closed file, and where its "moov" begins.
struct Closed {
    Movie movie;
    uint64_t moov_at = 0;
    Bytes moov;
};

Closed closed_movie(const Bytes &file) {
    Closed c;
    uint64_t pos = 0;
    while (pos + 8 <= file.size()) {
        kova_mp4::BoxHeader h;
        EXPECT_TRUE(kova_mp4::parse_box_header(file.data() + pos, file.size() - pos, file.size() - pos, &h));
        if (std::memcmp(h.type, "moov", 4) == 0) {
            c.moov_at = pos;
            c.moov.assign(file.begin() + static_cast<long>(pos), file.begin() + static_cast<long>(pos + h.size));
            std::string err;
            EXPECT_TRUE(kova_mp4::parse_moov(c.moov.data() + 8, c.moov.size() - 8, file.size(), &c.movie, &err)) << err;
        }
        pos += h.size;
    }
    return c;
}

// Samples of each track of the closed movie that end at or before `cut`.
std::vector<size_t> samples_before(const Movie &m, uint64_t cut) {
    std::vector<size_t> n;
    for (const kova_mp4::Track &t : m.tracks) {
        size_t k = 0;
        while (k < t.sizes.size() && t.offsets[k] + t.sizes[k] <= cut) ++k;
        n.push_back(k);
    }
    return n;
}

std::vector<size_t> samples_of(const Movie &m) {
    std::vector<size_t> n;
    for (const kova_mp4::Track &t : m.tracks) n.push_back(t.sizes.size());
    return n;
}

// The same for the tracks a finished file keeps: no video track without a
// picture.
std::vector<size_t> held(const Movie &m) {
    std::vector<size_t> n;
    for (const kova_mp4::Track &t : m.tracks)
        if (!t.sizes.empty() || std::strcmp(t.handler, "vide") != 0) n.push_back(t.sizes.size());
    return n;
}

class Journal : public ::testing::Test {
protected:
    void SetUp() override {
        file_ = write_recording(root_, "/mnt/sdcard/DVR/20260101/120000.mp4", true);
        closed_ = closed_movie(file_);
        ASSERT_FALSE(closed_.moov.empty());
    }
    kova_test::TempBoardRoot root_;
    Bytes file_;
    Closed closed_;
};

TEST_F(Journal, AClosedFileReplaysToTheMoovItsCloseWrote) {
    JournalReplay r;
    ASSERT_TRUE(kova_mp4::replay_file(file_.data(), file_.size(), &r));
    EXPECT_TRUE(r.playable());
    // the replay ends where "moov" begins, and writes the same bytes
    EXPECT_EQ(closed_.moov_at, r.end());
    const kova_mp4::FinishPlan p = kova_mp4::plan_finish(r);
    EXPECT_EQ(closed_.moov, p.moov);
    EXPECT_EQ(0, std::memcmp(p.mdat_size, file_.data() + p.mdat_at, 4));
    // the longest track: ten AAC frames of 1024 samples at 8000 Hz
    EXPECT_NEAR(10 * 1024 / 8000.0, r.seconds(), 1e-9);
}

struct Case {
    const char *name;
    // changes the closed file's bytes; returns the file offset up to which
    // whole samples are expected back (0: none)
    std::function<uint64_t(Bytes &, const Closed &)> damage;
    bool playable;
};

// Where the media data's first record begins.
uint64_t media_at(const Bytes &f) {
    uint64_t mdat = 0, payload = 0;
    EXPECT_TRUE(kova_mp4::locate_mdat(f.data(), f.size(), &mdat, &payload));
    return payload;
}

// The records of f in [from, to) as another file wrote them: with the file
// id `id` and their sequence numbers `later` on (each CRC made again).
Bytes renumbered(const Bytes &f, uint64_t from, uint64_t to, uint32_t id, uint32_t later = 0) {
    Bytes out;
    for (const compat_test::JournalRecordAt &r : compat_test::journal_records(f, from, to)) {
        const uint8_t *payload = f.data() + r.at + kova_mp4::kJournalHeaderSize;
        const Bytes h = kova_mp4::serialize_journal_header(static_cast<kova_mp4::JournalKind>(r.kind), id,
                                                           r.sequence + later, r.track, r.duration, payload, r.size);
        out.insert(out.end(), h.begin(), h.end());
        out.insert(out.end(), payload, payload + r.size);
    }
    return out;
}

// The offset just inside the k-th H.264 sample (track 4).
uint64_t inside_picture(const Closed &c, size_t k, uint64_t into) { return c.movie.tracks[3].offsets[k] + into; }

const Case kCases[] = {
    {"moov dropped",
     [](Bytes &f, const Closed &c) {
         f.resize(c.moov_at);
         return c.moov_at;
     },
     true},
    {"cut inside a picture",
     [](Bytes &f, const Closed &c) {
         f.resize(inside_picture(c, 17, 100));
         return f.size();
     },
     true},
    {"cut inside a record header",
     [](Bytes &f, const Closed &c) {
         f.resize(inside_picture(c, 17, 0) - 10);
         return f.size();
     },
     true},
    {"tail never written (zeros)",
     [](Bytes &f, const Closed &c) {
         const uint64_t from = inside_picture(c, 12, 50);
         std::fill(f.begin() + static_cast<long>(from), f.end(), 0);
         return from;
     },
     true},
    {"stale bytes of another file in the tail",
     [](Bytes &f, const Closed &c) {
         // the same records again, as a deleted recording left them: with
         // its own file id
         const uint64_t cut = inside_picture(c, 20, 0) - kova_mp4::kJournalHeaderSize;
         Bytes again = renumbered(f, media_at(f), c.moov_at, 0x5EED);
         f.resize(cut);
         f.insert(f.end(), again.begin(), again.end());
         return cut;
     },
     true},
    {"only the first key frame",
     [](Bytes &f, const Closed &c) {
         f.resize(inside_picture(c, 1, 0) - kova_mp4::kJournalHeaderSize);
         return f.size();
     },
     true},
    {"cut before the first picture is whole",
     [](Bytes &f, const Closed &c) {
         f.resize(inside_picture(c, 0, 2000));
         return uint64_t{0};
     },
     false},
    {"garbage media data",
     [](Bytes &f, const Closed &c) {
         std::mt19937 rng(7);
         for (size_t i = media_at(f); i < c.moov_at; ++i) f[i] = static_cast<uint8_t>(rng());
         f.resize(c.moov_at);
         return uint64_t{0};
     },
     false},
    {"empty media data",
     [](Bytes &f, const Closed &) {
         f.resize(media_at(f));
         return uint64_t{0};
     },
     false},
};

TEST_F(Journal, ADamagedTailEndsTheReplayAtTheLastWholeSample) {
    for (const Case &k : kCases) {
        SCOPED_TRACE(k.name);
        Bytes f = file_;
        const uint64_t whole_to = k.damage(f, closed_);
        JournalReplay r;
        ASSERT_TRUE(kova_mp4::replay_file(f.data(), f.size(), &r));
        EXPECT_EQ(k.playable, r.playable());
        if (!k.playable) continue;
        EXPECT_EQ(samples_before(closed_.movie, whole_to), samples_of(r.movie()));
        EXPECT_LE(r.end(), whole_to);
        // each sample taken is the one written, where it was written
        for (size_t t = 0; t < r.movie().tracks.size(); ++t) {
            const kova_mp4::Track &got = r.movie().tracks[t], &want = closed_.movie.tracks[t];
            for (size_t i = 0; i < got.sizes.size(); ++i) {
                EXPECT_EQ(want.offsets[i], got.offsets[i]);
                EXPECT_EQ(want.sizes[i], got.sizes[i]);
                EXPECT_EQ(want.durations[i], got.durations[i]);
                EXPECT_EQ(want.sync[i], got.sync[i]);
            }
        }
        // what the plan writes parses back with every sample inside
        const kova_mp4::FinishPlan p = kova_mp4::plan_finish(r);
        Bytes done(f.begin(), f.begin() + static_cast<long>(p.moov_at));
        std::memcpy(done.data() + p.mdat_at, p.mdat_size, 4);
        done.insert(done.end(), p.moov.begin(), p.moov.end());
        Closed again = closed_movie(done);
        EXPECT_EQ(held(r.movie()), samples_of(again.movie));
    }
}

// A file cut before its "moov" whose head (the "ftyp" and the "mdat"
// header, the first 32 bytes) took one flipped bit, each of the 256 in turn:
// the journal is found from its first record, every sample comes back, and
// the finished file has the head the writer wrote.
TEST_F(Journal, AFlippedBitInTheHeadLosesNoSample) {
    Bytes cut(file_.begin(), file_.begin() + static_cast<long>(closed_.moov_at));
    const uint64_t payload = media_at(cut);
    ASSERT_EQ(32u, payload) << "a 24-byte \"ftyp\", then the \"mdat\" header";
    kova::store_be32(cut.data() + payload - 8, 8);  // as written at the file's start
    const Bytes head(cut.begin(), cut.begin() + static_cast<long>(payload));
    int rebuilt = 0;
    for (size_t byte = 0; byte < payload; ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            SCOPED_TRACE("byte " + std::to_string(byte) + " bit " + std::to_string(bit));
            Bytes f = cut;
            f[byte] ^= static_cast<uint8_t>(1u << bit);
            JournalReplay r;
            ASSERT_TRUE(kova_mp4::replay_file(f.data(), f.size(), &r));
            ASSERT_TRUE(r.playable());
            EXPECT_EQ(samples_of(closed_.movie), samples_of(r.movie()));
            EXPECT_EQ(closed_.moov_at, r.end());
            const kova_mp4::FinishPlan p = kova_mp4::plan_finish(r);
            Bytes done(f.begin(), f.begin() + static_cast<long>(p.moov_at));
            std::memcpy(done.data() + p.mdat_at, p.mdat_size, 4);
            if (!p.head.empty()) {
                ++rebuilt;
                ASSERT_EQ(payload, p.head.size());
                std::memcpy(done.data(), p.head.data(), p.head.size());
            }
            done.insert(done.end(), p.moov.begin(), p.moov.end());
            EXPECT_EQ(closed_.moov, p.moov);
            // a flip in a box's size or type is mended; one in a brand or
            // the minor version is not seen and stays, harmless to readers
            const bool in_brands = byte >= 8 && byte < 24;
            EXPECT_TRUE(in_brands || done == file_) << "byte for byte as closed";
            EXPECT_EQ(held(r.movie()), samples_of(closed_movie(done).movie));
        }
    }
    EXPECT_EQ(96, rebuilt) << "the \"ftyp\" size and type and the \"mdat\" type: the fields that place the boxes";
}

// One flipped bit in one record of a file cut before its "moov": the
// damaged record is stepped over and every other sample comes back, where
// it was written; a sample's lost time goes to the one before it on its
// track, so the track keeps its length and stays in step with the others.
struct Flip {
    const char *name;
    // the record to damage, from the records in file order
    std::function<size_t(const std::vector<compat_test::JournalRecordAt> &)> record;
    // the byte within the record (its header is bytes 0-27) and the bit
    std::function<uint64_t(const compat_test::JournalRecordAt &)> byte;
    int bit;
    // false: the track loses the damaged sample's time as well (where the
    // track is not known, or no sample comes before it)
    bool keeps_time = true;
    // the pictures of the damaged record's track after it up to its next
    // key frame are lost with it: a track begins with a key frame
    bool loses_group = false;
};

// The nth record of a kind (0: any sample) and track (0: any).
size_t first_of(const std::vector<compat_test::JournalRecordAt> &recs, char kind, uint32_t track, size_t nth = 0) {
    for (size_t i = 0; i < recs.size(); ++i)
        if ((kind ? recs[i].kind == kind : recs[i].kind != 'M') && (track == 0 || recs[i].track == track) &&
            nth-- == 0)
            return i;
    return recs.size();
}

constexpr uint32_t kJpegTrack = 1, kPcmTrack = 3, kAvcTrack = 4;

const Flip kFlips[] = {
    {"the set-up's payload", [](const auto &r) { return first_of(r, 'M', 0); },
     [](const auto &x) { return 28 + uint64_t{x.size} / 2; }, 3},
    {"the set-up's CRC", [](const auto &r) { return first_of(r, 'M', 0); }, [](const auto &) { return 26; }, 5},
    {"the set-up's sequence number", [](const auto &r) { return first_of(r, 'M', 0); },
     [](const auto &) { return 11; }, 0},
    {"the set-up's magic", [](const auto &r) { return first_of(r, 'M', 0); }, [](const auto &) { return 1; }, 2},
    {"the set-up's length", [](const auto &r) { return first_of(r, 'M', 0); }, [](const auto &) { return 22; }, 1},
    {"the first PCM record's payload", [](const auto &r) { return first_of(r, 0, kPcmTrack); },
     [](const auto &) { return 28 + 100; }, 6, false},
    {"the first picture's payload", [](const auto &r) { return first_of(r, 'K', kAvcTrack); },
     [](const auto &) { return 28 + 40; }, 0, false, true},
    {"a picture's payload mid-file", [](const auto &r) { return first_of(r, 'S', kAvcTrack, 14); },
     [](const auto &x) { return 28 + uint64_t{x.size} - 1; }, 7},
    {"a key frame's payload mid-file", [](const auto &r) { return first_of(r, 'K', kAvcTrack, 1); },
     [](const auto &) { return 28 + 1000; }, 4},
    {"a JPEG record's CRC mid-file", [](const auto &r) { return first_of(r, 0, kJpegTrack, 12); },
     [](const auto &) { return 24; }, 7},
    {"a PCM record's track mid-file", [](const auto &r) { return first_of(r, 0, kPcmTrack, 16); },
     [](const auto &) { return 15; }, 2, false},
    {"a PCM record's length mid-file", [](const auto &r) { return first_of(r, 0, kPcmTrack, 20); },
     [](const auto &) { return 22; }, 4},
};

TEST_F(Journal, AFlippedBitInARecordLosesOnlyThatRecord) {
    Bytes cut(file_.begin(), file_.begin() + static_cast<long>(closed_.moov_at));
    kova::store_be32(cut.data() + media_at(cut) - 8, 8);  // as written at the file's start
    const std::vector<compat_test::JournalRecordAt> recs = compat_test::journal_records(cut, media_at(cut), cut.size());
    ASSERT_EQ(cut.size(), recs.back().at + 28 + recs.back().size) << "the records fill the media data";
    for (const Flip &k : kFlips) {
        SCOPED_TRACE(k.name);
        const size_t i = k.record(recs);
        ASSERT_LT(i + 1, recs.size());
        const compat_test::JournalRecordAt &rec = recs[i];
        Bytes f = cut;
        f[rec.at + k.byte(rec)] ^= static_cast<uint8_t>(1u << k.bit);
        JournalReplay r;
        ASSERT_TRUE(kova_mp4::replay_file(f.data(), f.size(), &r));
        if (!r.playable()) {
            ADD_FAILURE() << "nothing to play";
            continue;
        }
        EXPECT_EQ(cut.size(), r.end()) << "the walk goes on to the last record";
        ASSERT_EQ(closed_.movie.tracks.size(), r.movie().tracks.size());
        for (size_t t = 0; t < r.movie().tracks.size(); ++t) {
            SCOPED_TRACE("track " + std::to_string(t + 1));
            const kova_mp4::Track &got = r.movie().tracks[t], &want = closed_.movie.tracks[t];
            // every sample but the damaged record's, at its place
            std::vector<uint64_t> offsets = want.offsets;
            auto lost = std::find(offsets.begin(), offsets.end(), rec.at + 28);
            const bool hit = lost != offsets.end();
            if (hit) {
                auto group_end = lost + 1;
                if (k.loses_group)
                    while (group_end != offsets.end() && !want.sync[size_t(group_end - offsets.begin())]) ++group_end;
                offsets.erase(lost, group_end);
            }
            EXPECT_EQ(offsets, got.offsets);
            if (k.keeps_time || !hit) {
                EXPECT_EQ(want.sum_durations(), got.sum_durations()) << "the track keeps its length";
            }
        }
        EXPECT_EQ(closed_.movie.tracks[3].sps, r.movie().tracks[3].sps);
        // the finished file parses back with every sample kept
        const kova_mp4::FinishPlan p = kova_mp4::plan_finish(r);
        Bytes done(f.begin(), f.begin() + static_cast<long>(p.moov_at));
        std::memcpy(done.data() + p.mdat_at, p.mdat_size, 4);
        done.insert(done.end(), p.moov.begin(), p.moov.end());
        EXPECT_EQ(held(r.movie()), samples_of(closed_movie(done).movie));
    }
}

// The last record damaged: nothing after it says where its length ends,
// and the walk ends before it, as at a torn tail.
TEST_F(Journal, AFlippedBitInTheLastRecordEndsTheWalkBeforeIt) {
    Bytes cut(file_.begin(), file_.begin() + static_cast<long>(closed_.moov_at));
    const std::vector<compat_test::JournalRecordAt> recs = compat_test::journal_records(cut, media_at(cut), cut.size());
    ASSERT_FALSE(recs.empty());
    cut[recs.back().at + 30] ^= 0x10;
    JournalReplay r;
    ASSERT_TRUE(kova_mp4::replay_file(cut.data(), cut.size(), &r));
    EXPECT_EQ(recs.back().at, r.end());
    EXPECT_EQ(samples_before(closed_.movie, recs.back().at), samples_of(r.movie()));
}

// A file written before the set-up was doubled: one set-up record, the
// records after it numbered from 1. It replays as before, to the same
// "moov", and one flipped bit in a record after the set-up still loses
// only that record.
TEST_F(Journal, AFileWithOneSetUpRecordReplaysAsBefore) {
    const Bytes cut(file_.begin(), file_.begin() + static_cast<long>(closed_.moov_at));
    const uint64_t media = media_at(cut);
    const std::vector<compat_test::JournalRecordAt> recs = compat_test::journal_records(cut, media, cut.size());
    ASSERT_GE(recs.size(), 3u);
    ASSERT_EQ('M', recs[0].kind);
    ASSERT_EQ('M', recs[1].kind) << "written twice";
    // the second copy taken out, the others renumbered with their CRCs
    Bytes old(cut.begin(), cut.begin() + static_cast<long>(media));
    uint32_t sequence = 0;
    for (size_t i = 0; i < recs.size(); ++i) {
        if (i == 1) continue;
        const uint8_t *r = cut.data() + recs[i].at;
        const Bytes h = kova_mp4::serialize_journal_header(static_cast<kova_mp4::JournalKind>(recs[i].kind),
                                                           kova::load_be32(r + 4), sequence++, recs[i].track,
                                                           recs[i].duration, r + 28, recs[i].size);
        old.insert(old.end(), h.begin(), h.end());
        old.insert(old.end(), r + 28, r + 28 + recs[i].size);
    }
    const uint64_t shift = 28 + uint64_t{recs[1].size};
    JournalReplay r;
    ASSERT_TRUE(kova_mp4::replay_file(old.data(), old.size(), &r));
    EXPECT_TRUE(r.playable());
    EXPECT_EQ(old.size(), r.end());
    EXPECT_EQ(0u, r.passed_over());
    EXPECT_EQ(samples_of(closed_.movie), samples_of(r.movie()));
    for (size_t t = 0; t < r.movie().tracks.size(); ++t)
        for (size_t i = 0; i < r.movie().tracks[t].offsets.size(); ++i)
            EXPECT_EQ(closed_.movie.tracks[t].offsets[i] - shift, r.movie().tracks[t].offsets[i]);
    // a picture mid-file damaged: only it is lost
    const uint64_t picture = r.movie().tracks[3].offsets[12];
    Bytes damaged = old;
    damaged[picture + 30] ^= 0x04;
    ASSERT_TRUE(kova_mp4::replay_file(damaged.data(), damaged.size(), &r));
    EXPECT_EQ(damaged.size(), r.end());
    std::vector<size_t> want = samples_of(closed_.movie);
    --want[3];
    EXPECT_EQ(want, samples_of(r.movie()));
}

// Pages of an unfinished file that never reached the card (the kernel
// writes a file's dirty pages in an order of its own): each 4 KiB page of
// the media data in turn, then pairs of pages, zeroed or holding a page of
// an older file. Only the records a lost page touched are lost; the walk
// resumes at the next record that checks, goes on to the file's last
// record, and counts what it passed over.
struct PageHole {
    const char *name;
    // the pages lost, by their index in the file (0 holds the head and the
    // set-up records)
    std::function<std::vector<size_t>(size_t page, size_t pages)> pages;
    // what the lost pages hold: zeros, an older file's records, an older
    // file's records that carry this file's id (two files begun in the same
    // millisecond of a clock restarted) and sequence numbers past this
    // file's last, or bytes of no record that carry record heads of this
    // very file (its id, later sequence numbers, lengths inside the file)
    // whose CRCs fail
    enum Fill { kZeros, kOlder, kOlderSameId, kLookalike } fill;
};

// n pages from p on (wrapping past the last one to page 1).
std::vector<size_t> run_of(size_t p, size_t pages, size_t n) {
    std::vector<size_t> v;
    for (size_t i = 0; i < n; ++i) v.push_back(1 + (p - 1 + i) % (pages - 1));
    return v;
}

const PageHole kPageHoles[] = {
    {"one page zeroed", [](size_t p, size_t) { return std::vector<size_t>{p}; }, PageHole::kZeros},
    {"one page of an older file", [](size_t p, size_t) { return std::vector<size_t>{p}; }, PageHole::kOlder},
    {"two pages apart", [](size_t p, size_t n) { return std::vector<size_t>{p, 1 + (p + 7) % (n - 1)}; },
     PageHole::kZeros},
    {"two pages together", [](size_t p, size_t n) { return std::vector<size_t>{p, p + 1 < n ? p + 1 : 1}; },
     PageHole::kZeros},
    {"five pages together", [](size_t p, size_t n) { return run_of(p, n, 5); }, PageHole::kZeros},
    {"three pages of an older file, and two more apart",
     [](size_t p, size_t n) {
         std::vector<size_t> v = run_of(p, n, 3);
         for (size_t q : run_of(1 + (p + 5) % (n - 1), n, 2)) v.push_back(q);
         return v;
     },
     PageHole::kOlder},
    {"one page of an older file with this file's id", [](size_t p, size_t) { return std::vector<size_t>{p}; },
     PageHole::kOlderSameId},
    {"three pages of an older file with this file's id", [](size_t p, size_t n) { return run_of(p, n, 3); },
     PageHole::kOlderSameId},
    {"two pages of look-alike records of the file", [](size_t p, size_t n) { return run_of(p, n, 2); },
     PageHole::kLookalike},
};

constexpr uint64_t kPage = 4096;

TEST_F(Journal, APageNeverWrittenLosesOnlyTheRecordsItHeld) {
    Bytes cut(file_.begin(), file_.begin() + static_cast<long>(closed_.moov_at));
    kova::store_be32(cut.data() + media_at(cut) - 8, 8);  // as written at the file's start
    const std::vector<compat_test::JournalRecordAt> recs = compat_test::journal_records(cut, media_at(cut), cut.size());
    const size_t pages = (cut.size() + kPage - 1) / kPage;
    ASSERT_GE(pages, 12u);
    ASSERT_LT(recs[1].at + 28 + recs[1].size, kPage) << "the set-up records lie in the first page";
    // an older recording's bytes, as a deleted file left them on the card
    const Bytes older = renumbered(cut, media_at(cut), cut.size(), 0x01D);
    const Bytes older_same_id =
        renumbered(cut, media_at(cut), cut.size(), kova::load_be32(cut.data() + recs[0].at + 4), 100000);
    size_t cases = 0, resumed = 0;
    for (const PageHole &k : kPageHoles) {
        for (size_t page = 1; page < pages; ++page) {
            const std::vector<size_t> lost_pages = k.pages(page, pages);
            SCOPED_TRACE(std::string(k.name) + ", page " + std::to_string(page));
            Bytes f = cut;
            std::mt19937 rng(static_cast<unsigned>(page));
            for (size_t lp : lost_pages)
                for (uint64_t i = lp * kPage; i < std::min<uint64_t>(f.size(), (lp + 1) * kPage); ++i)
                    f[i] = k.fill == PageHole::kOlder         ? older[(i + 1000) % older.size()]
                           : k.fill == PageHole::kOlderSameId ? older_same_id[(i + 1000) % older_same_id.size()]
                           : k.fill == PageHole::kZeros       ? 0
                                                              : static_cast<uint8_t>(rng());
            if (k.fill == PageHole::kLookalike)
                for (size_t lp : lost_pages)
                    for (uint64_t at = lp * kPage + rng() % 200; at + 28 <= std::min<uint64_t>(f.size(), (lp + 1) * kPage);
                         at += 150 + rng() % 400) {
                        // a head of this file numbered past the records the page held
                        Bytes h = kova_mp4::serialize_journal_header(
                            rng() % 2 ? kova_mp4::JournalKind::kSample : kova_mp4::JournalKind::kSyncSample,
                            kova::load_be32(cut.data() + recs[0].at + 4), recs.back().sequence - rng() % 40,
                            1 + rng() % 4, rng(), nullptr, static_cast<uint32_t>(rng() % 3000));
                        kova::store_be32(h.data() + 24, rng());
                        std::copy(h.begin(), h.end(), f.begin() + static_cast<long>(at));
                    }
            // a record is lost when a byte of it changed (a silent PCM frame
            // is zeros already)
            const auto hit = [&](const compat_test::JournalRecordAt &r) {
                return !std::equal(f.begin() + static_cast<long>(r.at), f.begin() + static_cast<long>(r.at + 28 + r.size),
                                   cut.begin() + static_cast<long>(r.at));
            };
            // what the walk must keep: every record no lost page touched (a
            // picture track begins with a key frame)
            std::vector<std::vector<uint64_t>> want(closed_.movie.tracks.size());
            size_t last_whole = 0, not_kept = 0;
            for (size_t i = 0; i < recs.size(); ++i)
                if (!hit(recs[i])) last_whole = i;
            for (size_t i = 0; i < recs.size(); ++i) {
                const compat_test::JournalRecordAt &r = recs[i];
                bool kept = !hit(r);
                if (kept && r.kind != 'M') {
                    std::vector<uint64_t> &w = want[r.track - 1];
                    if (r.track == kAvcTrack && w.empty() && r.kind != 'K') kept = false;
                    if (kept) w.push_back(r.at + 28);
                }
                if (!kept && i < last_whole) ++not_kept;
            }
            JournalReplay r;
            ASSERT_TRUE(kova_mp4::replay_file(f.data(), f.size(), &r));
            ASSERT_TRUE(r.playable());
            EXPECT_EQ(recs[last_whole].at + 28 + recs[last_whole].size, r.end()) << "on to the last whole record";
            ASSERT_EQ(want.size(), r.movie().tracks.size());
            for (size_t t = 0; t < want.size(); ++t) EXPECT_EQ(want[t], r.movie().tracks[t].offsets) << "track " << t + 1;
            EXPECT_EQ(not_kept, r.passed_over()) << "every record left out is counted";
            // the finished file parses back with every sample kept
            const kova_mp4::FinishPlan p = kova_mp4::plan_finish(r);
            Bytes done(f.begin(), f.begin() + static_cast<long>(p.moov_at));
            std::memcpy(done.data() + p.mdat_at, p.mdat_size, 4);
            done.insert(done.end(), p.moov.begin(), p.moov.end());
            EXPECT_EQ(held(r.movie()), samples_of(closed_movie(done).movie));
            ++cases;
            if (not_kept > 0) ++resumed;
        }
    }
    EXPECT_GT(resumed, cases / 2) << "most holes lie before the last record";
}

TEST_F(Journal, NotAFileOfTheWriter) {
    JournalReplay r;
    EXPECT_FALSE(kova_mp4::replay_file(nullptr, 0, &r));
    const Bytes junk = {0, 0, 0, 8, 'f', 'r', 'e', 'e'};
    EXPECT_FALSE(kova_mp4::replay_file(junk.data(), junk.size(), &r));
    // without "ftyp" the media data comes first: the samples are placed
    // where the records are
    const uint64_t mdat = media_at(file_) - 8;
    Bytes no_ftyp(file_.begin() + static_cast<long>(mdat), file_.end());
    ASSERT_TRUE(kova_mp4::replay_file(no_ftyp.data(), no_ftyp.size(), &r));
    EXPECT_TRUE(r.playable());
    EXPECT_EQ(closed_.moov_at - mdat, r.end());
    EXPECT_EQ(closed_.movie.tracks[3].offsets[0] - mdat, r.movie().tracks[3].offsets[0]);
}

// An H.264 track that never got its parameter sets: its samples cannot be
// decoded and are stepped over; the JPEG pictures and the sound are kept,
// and the finished file leaves the empty track out.
TEST(JournalNoSps, PicturesWithoutParameterSetsAreNotTakenTheRestIs) {
    kova_test::TempBoardRoot root;
    const Bytes f = write_recording(root, "/mnt/sdcard/DVR/20260101/120000.mp4", false);
    JournalReplay r;
    ASSERT_TRUE(kova_mp4::replay_file(f.data(), f.size(), &r));
    EXPECT_TRUE(r.playable()) << "its JPEG pictures";
    ASSERT_EQ(4u, r.movie().tracks.size());
    EXPECT_EQ((std::vector<size_t>{kPictures, 10, kPictures, 0}), samples_of(r.movie()));
    EXPECT_EQ(size_t{kPictures}, r.passed_over());
    const kova_mp4::FinishPlan p = kova_mp4::plan_finish(r);
    Bytes done(f.begin(), f.begin() + static_cast<long>(p.moov_at));
    std::memcpy(done.data() + p.mdat_at, p.mdat_size, 4);
    done.insert(done.end(), p.moov.begin(), p.moov.end());
    const Movie m = closed_movie(done).movie;
    ASSERT_EQ(3u, m.tracks.size());
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), (std::vector<uint32_t>{m.tracks[0].id, m.tracks[1].id, m.tracks[2].id}));
}

TEST(JournalPlain, AFileWithoutJournalHasNoRecords) {
    kova_test::TempBoardRoot root;
    const std::string path = "/mnt/sdcard/DVR/20260101/120000.mp4";
    ASSERT_EQ(0, board_mkdirs("/mnt/sdcard/DVR/20260101", 0755));
    MP4FileHandle f = MP4CreateEx(path.c_str(), 0, 1, 1, nullptr, 0, nullptr, 0);
    MP4TrackId avc = MP4AddH264VideoTrack(f, 90000, 3600, 320, 240, kSps[1], kSps[2], kSps[3], 3);
    MP4AddH264SequenceParameterSet(f, avc, kSps.data(), static_cast<uint16_t>(kSps.size()));
    MP4AddH264PictureParameterSet(f, avc, kPps.data(), static_cast<uint16_t>(kPps.size()));
    const Bytes p = picture(0, 500);
    EXPECT_TRUE(MP4WriteSample(f, avc, p.data(), static_cast<uint32_t>(p.size()), 3600, 0, true));
    MP4Close(f);
    const Bytes bytes = read_all(root.host(path));
    JournalReplay r;
    ASSERT_TRUE(kova_mp4::replay_file(bytes.data(), bytes.size(), &r));
    EXPECT_EQ(0u, r.records());
    EXPECT_FALSE(r.playable());
    // and the media data holds the sample right behind the "mdat" header
    EXPECT_EQ(0, std::memcmp(bytes.data() + media_at(bytes), p.data(), p.size()));
}

}  // namespace
