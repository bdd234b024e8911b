// The MP4 box unit alone: exact bytes of the boxes the indoor unit and the
// player rely on, serialise/parse round trips, and hostile "moov" bytes.
#include "box_walk.h"
#include "compat_mp4_box.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using kova_mp4::Bytes;
using kova_mp4::Movie;
using kova_mp4::SampleEntry;
using kova_mp4::Track;

Bytes slice(const Bytes &b, const compat_test::BoxAt *box) {
    if (!box) return {};
    return Bytes(b.begin() + static_cast<long>(box->at), b.begin() + static_cast<long>(box->at + box->size));
}

Bytes hex(std::initializer_list<int> v) {
    Bytes b;
    for (int x : v) b.push_back(static_cast<uint8_t>(x));
    return b;
}

Bytes text(const char *s) { return Bytes(s, s + std::strlen(s)); }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes &p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

void add_sample(Track *t, uint64_t off, uint32_t size, uint32_t dur, bool sync) {
    t->offsets.push_back(off);
    t->sizes.push_back(size);
    t->durations.push_back(dur);
    t->sync.push_back(sync ? 1 : 0);
}

// A movie as a recording has it: JPEG, AAC, priv, H.264, interleaved in
// the media data from offset 40 on.
Movie sample_movie() {
    Movie m;
    m.timescale = 90000;
    m.creation_time = 3800000000u;
    m.has_iods = true;
    m.audio_level = 2;
    m.visual_level = 15;
    Track jpeg, aac, priv, avc;
    jpeg.id = 1;
    std::memcpy(jpeg.handler, "vide", 4);
    jpeg.timescale = 90000;
    jpeg.entry = SampleEntry::kMp4v;
    jpeg.width = 1024;
    jpeg.height = 600;
    jpeg.object_type = 0x6C;
    aac.id = 2;
    std::memcpy(aac.handler, "soun", 4);
    aac.timescale = 8000;
    aac.entry = SampleEntry::kMp4a;
    aac.object_type = 0x40;
    aac.es_config = {0x15, 0x88};
    priv.id = 3;
    std::memcpy(priv.handler, "priv", 4);
    priv.timescale = 8000;
    avc.id = 4;
    std::memcpy(avc.handler, "vide", 4);
    avc.timescale = 90000;
    avc.entry = SampleEntry::kAvc1;
    avc.width = 1280;
    avc.height = 720;
    avc.avc_profile = 0x4D;
    avc.avc_compat = 0x00;
    avc.avc_level = 0x1F;
    avc.sps = {hex({0x67, 0x4D, 0x00, 0x1F, 0x9A})};
    avc.pps = {hex({0x68, 0xEE, 0x3C, 0x80})};
    uint64_t at = 40;
    // IDR + P + P back to back (one chunk), JPEG, PCM, AAC, P, PCM, PCM
    add_sample(&avc, at, 100, 3600, true), at += 100;
    add_sample(&avc, at, 20, 3600, false), at += 20;
    add_sample(&avc, at, 30, 3600, false), at += 30;
    add_sample(&jpeg, at, 500, 3600, true), at += 500;
    add_sample(&priv, at, 640, 320, true), at += 640;
    add_sample(&aac, at, 90, 1024, true), at += 90;
    add_sample(&avc, at, 25, 3600, false), at += 25;
    add_sample(&priv, at, 640, 320, true), at += 640;
    add_sample(&priv, at, 640, 320, true), at += 640;
    m.tracks = {jpeg, aac, priv, avc};
    return m;
}

TEST(Mp4Box, FtypHasTheDefaultBrands) {
    Bytes got = kova_mp4::serialize_ftyp(kova_mp4::FileType());
    EXPECT_EQ(cat({hex({0, 0, 0, 0x18}), text("ftypmp42"), hex({0, 0, 0, 0}), text("mp42isom")}), got);
}

TEST(Mp4Box, SampleEntriesCarryTheDecoderConfigurations) {
    Bytes moov = kova_mp4::serialize_moov(sample_movie());
    auto boxes = compat_test::walk_boxes(moov);
    const char *stbl = "moov/trak[4]/mdia/minf/stbl";
    // avcC: version 1, profile, compatibility, level, 4-byte lengths, 1 SPS, 1 PPS
    EXPECT_EQ(cat({hex({0, 0, 0, 0x1C}), text("avcC"), hex({1, 0x4D, 0x00, 0x1F, 0xFF, 0xE1, 0, 5, 0x67, 0x4D, 0x00,
                                                            0x1F, 0x9A, 1, 0, 4, 0x68, 0xEE, 0x3C, 0x80})}),
              slice(moov, compat_test::find_box(boxes, std::string(stbl) + "/stsd/avc1/avcC")));
    // esds of the AAC track: ES descriptor, decoder configuration (audio
    // stream, object type 0x40, largest sample 90, peak 720 bit/s, average
    // 90*8*8000/1024 = 5625 bit/s), AudioSpecificConfig 15 88, SL config 2
    EXPECT_EQ(cat({hex({0, 0, 0, 0x27}), text("esds"),
                   hex({0, 0, 0, 0, 0x03, 0x19, 0, 0, 0, 0x04, 0x11, 0x40, 0x15, 0, 0, 90, 0, 0, 0x02, 0xD0, 0, 0,
                        0x15, 0xF9, 0x05, 0x02, 0x15, 0x88, 0x06, 0x01, 0x02})}),
              slice(moov, compat_test::find_box(boxes, "moov/trak[2]/mdia/minf/stbl/stsd/mp4a/esds")));
    // the private track: handler "priv", no media header, one minimal
    // sample entry "priv" (reserved bytes, data reference index 1)
    const compat_test::BoxAt *hdlr = compat_test::find_box(boxes, "moov/trak[3]/mdia/hdlr");
    ASSERT_NE(nullptr, hdlr);
    EXPECT_EQ(0, std::memcmp(moov.data() + hdlr->at + 16, "priv", 4));
    EXPECT_EQ(nullptr, compat_test::find_box(boxes, "moov/trak[3]/mdia/minf/smhd"));
    EXPECT_EQ(nullptr, compat_test::find_box(boxes, "moov/trak[3]/mdia/minf/nmhd"));
    EXPECT_EQ(cat({hex({0, 0, 0, 0x20}), text("stsd"), hex({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0x10}), text("priv"),
                   hex({0, 0, 0, 0, 0, 0, 0, 1})}),
              slice(moov, compat_test::find_box(boxes, "moov/trak[3]/mdia/minf/stbl/stsd")));
    // mdhd time scale 8000, duration 3 x 320
    const compat_test::BoxAt *mdhd = compat_test::find_box(boxes, "moov/trak[3]/mdia/mdhd");
    ASSERT_NE(nullptr, mdhd);
    EXPECT_EQ(8000u, kova::load_be32(moov.data() + mdhd->at + 20));
    EXPECT_EQ(960u, kova::load_be32(moov.data() + mdhd->at + 24));
    // iods: audio level 2, visual level 15, each track included
    EXPECT_EQ(cat({hex({0, 0, 0, 0x2D}), text("iods"),
                   hex({0, 0, 0, 0, 0x10, 0x1F, 0x00, 0x4F, 0xFF, 0xFF, 0x02, 0x0F, 0xFF, 0x0E, 4, 0, 0, 0, 1, 0x0E, 4,
                        0, 0, 0, 2, 0x0E, 4, 0, 0, 0, 3, 0x0E, 4, 0, 0, 0, 4})}),
              slice(moov, compat_test::find_box(boxes, "moov/iods")));
}

TEST(Mp4Box, SampleTablesDescribeChunksDurationsAndSyncSamples) {
    Bytes moov = kova_mp4::serialize_moov(sample_movie());
    auto boxes = compat_test::walk_boxes(moov);
    struct Row {
        const char *path;
        Bytes expect;  // empty: the box must be absent
    } rows[] = {
        // H.264: chunks of 3 and 1 samples, 4 x 3600, sync sample 1
        {"moov/trak[4]/mdia/minf/stbl/stsc",
         cat({hex({0, 0, 0, 0x28}), text("stsc"), hex({0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0,
                                                       0, 2, 0, 0, 0, 1, 0, 0, 0, 1})})},
        {"moov/trak[4]/mdia/minf/stbl/stco",
         cat({hex({0, 0, 0, 0x18}), text("stco"), hex({0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 40, 0, 0, 0x05, 0x8C})})},
        {"moov/trak[4]/mdia/minf/stbl/stts",
         cat({hex({0, 0, 0, 0x18}), text("stts"), hex({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0x0E, 0x10})})},
        {"moov/trak[4]/mdia/minf/stbl/stss",
         cat({hex({0, 0, 0, 0x14}), text("stss"), hex({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1})})},
        {"moov/trak[4]/mdia/minf/stbl/stsz",
         cat({hex({0, 0, 0, 0x24}), text("stsz"),
              hex({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 100, 0, 0, 0, 20, 0, 0, 0, 30, 0, 0, 0, 25})})},
        // every JPEG and PCM sample is a sync sample: no stss
        {"moov/trak[1]/mdia/minf/stbl/stss", {}},
        {"moov/trak[3]/mdia/minf/stbl/stss", {}},
        // PCM: one chunk of 1, then one of 2
        {"moov/trak[3]/mdia/minf/stbl/stsc",
         cat({hex({0, 0, 0, 0x28}), text("stsc"), hex({0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0,
                                                       0, 2, 0, 0, 0, 2, 0, 0, 0, 1})})},
    };
    for (const Row &r : rows) {
        const compat_test::BoxAt *b = compat_test::find_box(boxes, r.path);
        if (r.expect.empty()) {
            EXPECT_EQ(nullptr, b) << r.path;
        } else {
            EXPECT_EQ(r.expect, slice(moov, b)) << r.path;
        }
    }
    // movie duration: the longest track in 90 kHz units (4 x 3600)
    const compat_test::BoxAt *mvhd = compat_test::find_box(boxes, "moov/mvhd");
    ASSERT_NE(nullptr, mvhd);
    EXPECT_EQ(90000u, kova::load_be32(moov.data() + mvhd->at + 20));
    EXPECT_EQ(14400u, kova::load_be32(moov.data() + mvhd->at + 24));
    EXPECT_EQ(5u, kova::load_be32(moov.data() + mvhd->at + mvhd->size - 4));  // next track id
}

void expect_same(const Track &a, const Track &b) {
    EXPECT_EQ(a.id, b.id);
    EXPECT_STREQ(a.handler, b.handler);
    EXPECT_EQ(a.timescale, b.timescale);
    EXPECT_EQ(a.sum_durations(), b.duration);
    if (a.entry == SampleEntry::kNone) {
        // a generic track's minimal entry reads back as an entry named by
        // the handler that the reader does not interpret
        EXPECT_EQ(SampleEntry::kOther, b.entry);
        EXPECT_STREQ(a.handler, b.entry_type);
    } else {
        EXPECT_EQ(a.entry, b.entry);
    }
    EXPECT_EQ(a.sizes, b.sizes);
    EXPECT_EQ(a.offsets, b.offsets);
    EXPECT_EQ(a.durations, b.durations);
    EXPECT_EQ(a.sync, b.sync);
    EXPECT_EQ(a.sps, b.sps);
    EXPECT_EQ(a.pps, b.pps);
    EXPECT_EQ(a.es_config, b.es_config);
    EXPECT_EQ(a.object_type, b.object_type);
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
}

TEST(Mp4Box, ParsingGivesBackWhatWasSerialised) {
    Movie m = sample_movie();
    Bytes moov = kova_mp4::serialize_moov(m);
    Movie back;
    std::string err;
    ASSERT_TRUE(kova_mp4::parse_moov(moov.data() + 8, moov.size() - 8, 4000, &back, &err)) << err;
    EXPECT_EQ(90000u, back.timescale);
    EXPECT_TRUE(back.has_iods);
    EXPECT_EQ(2, back.audio_level);
    EXPECT_EQ(15, back.visual_level);
    ASSERT_EQ(4u, back.tracks.size());
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        expect_same(m.tracks[i], back.tracks[i]);
    }
    // the samples must lie inside the file
    EXPECT_FALSE(kova_mp4::parse_moov(moov.data() + 8, moov.size() - 8, 2724, &back, &err));
    EXPECT_EQ("sample lies outside the file", err);
}

TEST(Mp4Box, TheOmitOptionLeavesOutThePrivateTrack) {
    kova_mp4::WriteOptions opt;
    opt.omit_private_tracks = true;
    Bytes moov = kova_mp4::serialize_moov(sample_movie(), opt);
    Movie back;
    std::string err;
    ASSERT_TRUE(kova_mp4::parse_moov(moov.data() + 8, moov.size() - 8, 4000, &back, &err)) << err;
    ASSERT_EQ(3u, back.tracks.size());
    EXPECT_EQ(1u, back.tracks[0].id);
    EXPECT_EQ(2u, back.tracks[1].id);
    EXPECT_EQ(4u, back.tracks[2].id);
}

TEST(Mp4Box, BoxHeadersAreCheckedAgainstTheirRoom) {
    struct Row {
        Bytes head;
        uint64_t room;
        bool ok;
        uint64_t size;
        uint32_t header;
    } rows[] = {
        {cat({hex({0, 0, 0, 8}), text("free")}), 8, true, 8, 8},
        {cat({hex({0, 0, 0, 8}), text("free")}), 7, false, 0, 0},
        {cat({hex({0, 0, 0, 7}), text("free")}), 100, false, 0, 0},
        {cat({hex({0, 0, 0, 9}), text("free")}), 8, false, 0, 0},
        {cat({hex({0, 0, 0, 0}), text("mdat")}), 50, true, 50, 8},  // to the end
        {cat({hex({0, 0, 0, 1}), text("mdat"), hex({0, 0, 0, 0, 0, 0, 0, 20})}), 20, true, 20, 16},
        {cat({hex({0, 0, 0, 1}), text("mdat"), hex({0, 0, 0, 0, 0, 0, 0, 15})}), 20, false, 0, 0},
        {cat({hex({0, 0, 0, 1}), text("mdat"), hex({0x80, 0, 0, 0, 0, 0, 0, 0})}), 20, false, 0, 0},
        {cat({hex({0, 0, 0, 1}), text("mdat"), hex({0, 0, 0})}), 20, false, 0, 0},
        {hex({0, 0, 0, 8, 'f'}), 8, false, 0, 0},
    };
    for (const Row &r : rows) {
        kova_mp4::BoxHeader h;
        bool ok = kova_mp4::parse_box_header(r.head.data(), r.head.size(), r.room, &h);
        EXPECT_EQ(r.ok, ok) << &r - rows;
        if (ok) {
            EXPECT_EQ(r.size, h.size);
            EXPECT_EQ(r.header, h.header);
        }
    }
}

// Random damage to the movie box: the parser either refuses it or gives a
// movie whose every sample lies inside the file. Run under ASan, any read
// outside the bytes fails the test.
TEST(Mp4Box, RandomDamageIsRefusedOrStaysInsideTheFile) {
    Bytes moov = kova_mp4::serialize_moov(sample_movie());
    std::mt19937 rng(1234);
    const uint64_t file_size = 4000;
    int refused = 0;
    for (int i = 0; i < 20000; ++i) {
        Bytes b = moov;
        int flips = 1 + static_cast<int>(rng() % 4);
        for (int k = 0; k < flips; ++k) {
            size_t at = 8 + rng() % (b.size() - 8);
            switch (rng() % 3) {
            case 0: b[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
            case 1: b[at] = 0xFF; break;
            default: b[at] = 0; break;
            }
        }
        // sometimes cut it short too
        size_t len = (rng() % 8 == 0) ? 8 + rng() % (b.size() - 8) : b.size();
        // a copy of exactly len bytes, so ASan sees any read past it
        Bytes exact(b.begin(), b.begin() + static_cast<long>(len));
        Movie m;
        std::string err;
        if (!kova_mp4::parse_moov(exact.data() + 8, exact.size() - 8, file_size, &m, &err)) {
            ++refused;
            EXPECT_FALSE(err.empty());
            continue;
        }
        for (const Track &t : m.tracks) {
            ASSERT_EQ(t.sizes.size(), t.offsets.size());
            ASSERT_EQ(t.sizes.size(), t.durations.size());
            ASSERT_EQ(t.sizes.size(), t.sync.size());
            for (size_t s = 0; s < t.sizes.size(); ++s) ASSERT_LE(t.offsets[s] + t.sizes[s], file_size);
        }
    }
    EXPECT_GT(refused, 1000);
}

}  // namespace
