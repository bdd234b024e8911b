// MP4 box serialisation (ISO/IEC 14496-12, -14, -15): the movie record into
// "ftyp" and "moov" bytes.
#include "compat_mp4_box.h"

#include <kova/byte_order.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace kova_mp4 {

// Adds in 64 bits because the 32-bit durations of a long track can together pass 2^32. write_trak
// picks the box version from this sum, and an empty track gives 0.
uint64_t Track::sum_durations() const {
    uint64_t s = 0;
    for (uint32_t d : durations) s += d;
    return s;
}

// Scans in order, so the first of two tracks with the same id wins. The result points into tracks
// and lasts no longer than that element, and callers must handle null.
const Track *Movie::find(uint32_t id) const {
    for (const Track &t : tracks)
        if (t.id == id) return &t;
    return nullptr;
}

namespace {

// ---- Writing --------------------------------------------------------------

class Out {
public:
    Bytes b;
    void u8(uint32_t v) { b.push_back(static_cast<uint8_t>(v)); }
    void u16(uint32_t v) { kova::store_be16(grow(2), static_cast<uint16_t>(v)); }
    void u24(uint32_t v) {
        // The casts in u8 and u16 drop what lies above 24 bits: 0x01020304 is written as 02 03 04.
        // A caller with larger values has to clamp them first, as rates_of does.
        u8(v >> 16);
        u16(v & 0xFFFF);
    }
    void u32(uint32_t v) { kova::store_be32(grow(4), v); }
    void u64(uint64_t v) { kova::store_be64(grow(8), v); }
    // version 0 boxes hold times and durations in 32 bits, version 1 in 64
    void time(uint64_t v, bool wide) {
        // The flag must match the version given to open_full for the same box. Otherwise a reader
        // takes the fields that follow at the wrong places.
        if (wide)
            u64(v);
        else
            u32(static_cast<uint32_t>(v));
    }
    void cc(const char *t) { b.insert(b.end(), t, t + 4); }
    void raw(const uint8_t *p, size_t n) { b.insert(b.end(), p, p + n); }
    void raw(const Bytes &v) { b.insert(b.end(), v.begin(), v.end()); }
    void zeros(size_t n) { b.insert(b.end(), n, 0); }
    // Returns an index, not a pointer, since later writes may move the buffer. The size stays 0
    // until close() is called with this index.
    size_t open(const char *type) {
        size_t at = b.size();
        u32(0);
        cc(type);
        return at;
    }
    size_t open_full(const char *type, uint8_t version, uint32_t flags) {
        size_t at = open(type);
        u8(version);
        u24(flags);
        return at;
    }
    // The size counts the 8 header bytes, so a box with 4 bytes of content gets 12. Everything up
    // to the end of the buffer is counted, so inner boxes are closed before the box around them.
    void close(size_t at) { kova::store_be32(&b[at], static_cast<uint32_t>(b.size() - at)); }
    void matrix() {
        // The identity transform: the last column is 2.30 fixed point, the others 16.16, which is
        // why its 1.0 is 0x40000000.
        static const uint32_t m[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
        for (uint32_t v : m) u32(v);
    }

private:
    // The n bytes just added at the end, for a store to fill.
    uint8_t *grow(size_t n) {
        // The pointer returned holds until the next append, which may reallocate the buffer, so
        // each store fills it at once.
        b.resize(b.size() + n);
        return &b[b.size() - n];
    }
};

// An MPEG-4 descriptor: tag, then its length in 7-bit groups (as short as
// the length allows), then the payload.
void descriptor(Out &o, uint8_t tag, const Bytes &payload) {
    o.u8(tag);
    size_t n = payload.size();
    // Four groups carry 28 bits, so a payload has to be shorter than 2^28 bytes.
    uint8_t groups[4];
    int k = 0;
    do {
        // The low group is stored first. A payload of 200 bytes gives 0x48, then 0x01, and an
        // empty one still gives one group, 0.
        groups[k++] = static_cast<uint8_t>(n & 0x7F);
        n >>= 7;
    } while (n && k < 4);
    // Written from the high group down, with the top bit set on each but the last: 200 becomes 81
    // 48.
    for (int i = k - 1; i >= 0; --i) o.u8(groups[i] | (i ? 0x80 : 0));
    o.raw(payload);
}

bool is_media_track(const Track &t) {
    return std::memcmp(t.handler, "vide", 4) == 0 || std::memcmp(t.handler, "soun", 4) == 0;
}

// The product can pass 64 bits, so it is formed in 128. The quotient rounds down: 3003 units at
// 30000 become 60 at 600. A zero source timescale gives 0 instead of a division by zero.
uint64_t to_movie_units(uint64_t d, uint32_t from, uint32_t to) {
    if (from == 0) return 0;
    unsigned __int128 v = static_cast<unsigned __int128>(d) * to;
    return static_cast<uint64_t>(v / from);
}

// Average and peak bit rates and the largest sample, for the decoder
// configuration descriptor.
struct Rates {
    uint32_t buffer = 0, max_bps = 0, avg_bps = 0;
};

// Needs a duration for each size. Bit rates are in bits per second, the buffer in bytes.
Rates rates_of(const Track &t) {
    Rates r;
    uint64_t total = 0, start = 0;
    std::map<uint64_t, uint64_t> per_second;
    for (size_t i = 0; i < t.sizes.size(); ++i) {
        r.buffer = std::max(r.buffer, t.sizes[i]);
        total += t.sizes[i];
        // A sample counts whole in the second it starts in. At timescale 1000 with durations of
        // 400, the samples at 0, 400 and 800 fall in second 0 and the one at 1200 in second 1.
        if (t.timescale) per_second[start / t.timescale] += t.sizes[i];
        start += t.durations[i];
    }
    uint64_t peak = 0;
    for (const auto &kv : per_second) peak = std::max(peak, kv.second * 8);
    // By now start is the length of the whole track. 30000 bytes over 2000 units at timescale 1000
    // give 30000 * 8 * 1000 / 2000 = 120000, and a track with no length gives 0.
    uint64_t avg = start ? static_cast<uint64_t>(static_cast<unsigned __int128>(total) * 8 * t.timescale / start) : 0;
    // The descriptor has 24 bits for the buffer size.
    r.buffer = std::min<uint32_t>(r.buffer, 0xFFFFFF);
    r.max_bps = static_cast<uint32_t>(std::min<uint64_t>(peak, 0xFFFFFFFF));
    r.avg_bps = static_cast<uint32_t>(std::min<uint64_t>(avg, 0xFFFFFFFF));
    return r;
}

// Built from the inside out, as a descriptor's length precedes its payload: dc is finished before
// it goes into es, and es before it goes into the box.
void write_esds(Out &o, const Track &t) {
    Rates r = rates_of(t);
    Out dc;
    dc.u8(t.object_type);
    bool audio = t.entry == SampleEntry::kMp4a;
    // Gives 0x15 for audio and 0x11 for video.
    dc.u8(((audio ? 0x05 : 0x04) << 2) | 0x01);  // stream type, upStream 0, reserved 1
    dc.u24(r.buffer);
    dc.u32(r.max_bps);
    dc.u32(r.avg_bps);
    if (!t.es_config.empty()) descriptor(dc, 0x05, t.es_config);
    Out es;
    es.u16(0);  // ES_ID: the track is referenced by its track id instead
    es.u8(0);   // no dependence, URL or OCR stream
    descriptor(es, 0x04, dc.b);
    descriptor(es, 0x06, Bytes{0x02});  // SL config: predefined for MP4 files
    size_t at = o.open_full("esds", 0, 0);
    descriptor(o, 0x03, es.b);
    o.close(at);
}

// The fixed 78 bytes that "avc1" and "mp4v" entries share. The caller opens the entry before this
// and appends the codec's own box after it.
void write_visual_entry_head(Out &o, const Track &t) {
    o.zeros(6);
    o.u16(1);  // data reference index
    o.zeros(16);
    o.u16(t.width);
    o.u16(t.height);
    o.u32(0x00480000);  // 72 dpi
    o.u32(0x00480000);
    o.u32(0);
    o.u16(1);  // frame count
    o.zeros(32);
    o.u16(0x0018);
    o.u16(0xFFFF);
}

void write_stsd(Out &o, const Track &t) {
    size_t at = o.open_full("stsd", 0, 0);
    // A handler named like an entry that readers interpret (only read
    // files have such generic tracks) gets no entry: a bare entry of that
    // name would not parse.
    const bool interpreted = std::memcmp(t.handler, "avc1", 4) == 0 || std::memcmp(t.handler, "avc3", 4) == 0 ||
                             std::memcmp(t.handler, "mp4v", 4) == 0 || std::memcmp(t.handler, "mp4a", 4) == 0;
    // The entry count is written as 0 here, so the box stays well formed although it describes no
    // format.
    if (t.entry == SampleEntry::kOther || (t.entry == SampleEntry::kNone && interpreted)) {
        o.u32(0);
        o.close(at);
        return;
    }
    o.u32(1);
    if (t.entry == SampleEntry::kNone) {
        // A generic track gets one minimal entry named by its handler (the
        // "priv" PCM track: "priv"): players refuse a sample description
        // with no entries and then open nothing of the file.
        size_t e = o.open(std::string(t.handler, 4).c_str());
        // A reader may report this bare entry as kOther. The journal's take_setup turns it back
        // into kNone when the entry type equals the handler.
        o.zeros(6);
        o.u16(1);  // data reference index
        o.close(e);
    } else if (t.entry == SampleEntry::kAvc1) {
        size_t e = o.open("avc1");
        write_visual_entry_head(o, t);
        size_t c = o.open("avcC");
        o.u8(1);
        o.u8(t.avc_profile);
        o.u8(t.avc_compat);
        o.u8(t.avc_level);
        // The upper six bits are reserved ones. A value of 3, for 4-byte NAL unit lengths, gives
        // 0xFF.
        o.u8(0xFC | (t.avc_length_size_minus_one & 3));
        // Three reserved ones, then a 5-bit count: one parameter set gives 0xE1, and 31 is the
        // most the field can express.
        o.u8(0xE0 | static_cast<uint8_t>(t.sps.size()));
        for (const Bytes &s : t.sps) {
            o.u16(static_cast<uint32_t>(s.size()));
            o.raw(s);
        }
        o.u8(static_cast<uint8_t>(t.pps.size()));
        for (const Bytes &s : t.pps) {
            o.u16(static_cast<uint32_t>(s.size()));
            o.raw(s);
        }
        o.close(c);
        o.close(e);
    } else if (t.entry == SampleEntry::kMp4v) {
        size_t e = o.open("mp4v");
        write_visual_entry_head(o, t);
        write_esds(o, t);
        o.close(e);
    } else {
        size_t e = o.open("mp4a");
        o.zeros(6);
        o.u16(1);
        o.zeros(8);
        o.u16(t.channels);
        o.u16(t.sample_bits);
        o.u32(0);
        // The rate is 16.16 fixed point, so 48000 becomes 0xBB800000. A rate above 65535 does not
        // fit and is written as 0, while "mdhd" still carries the full timescale.
        o.u32(t.timescale <= 0xFFFF ? t.timescale << 16 : 0);
        write_esds(o, t);
        o.close(e);
    }
    o.close(at);
}

// Parallel vectors: entry i of each describes the same chunk.
struct Chunks {
    std::vector<uint64_t> offsets;
    std::vector<uint32_t> samples;
};

Chunks chunks_of(const Track &t) {
    Chunks c;
    for (size_t i = 0; i < t.sizes.size(); ++i) {
        // Samples that touch in the file share a chunk. Offsets 100, 150, 300 with sizes 50, 60,
        // 10 give chunks at 100 and 300 holding 2 and 1 samples. In a replayed journal a record
        // header lies before each sample, so each becomes a chunk of its own.
        bool joins = i > 0 && t.offsets[i] == t.offsets[i - 1] + t.sizes[i - 1];
        if (joins) {
            ++c.samples.back();
        } else {
            c.offsets.push_back(t.offsets[i]);
            c.samples.push_back(1);
        }
    }
    return c;
}

void write_stbl(Out &o, const Track &t) {
    size_t at = o.open("stbl");
    write_stsd(o, t);

    // stts: runs of equal durations
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    for (uint32_t d : t.durations) {
        // A run is a count, then a duration: 100, 100, 50 becomes (2, 100), (1, 50).
        if (!runs.empty() && runs.back().second == d)
            ++runs.back().first;
        else
            runs.emplace_back(1, d);
    }
    size_t b = o.open_full("stts", 0, 0);
    o.u32(static_cast<uint32_t>(runs.size()));
    for (const auto &r : runs) {
        o.u32(r.first);
        o.u32(r.second);
    }
    o.close(b);

    // stss only while some sample is not a sync sample
    if (std::find(t.sync.begin(), t.sync.end(), 0) != t.sync.end()) {
        // Counted in a pass of its own because the count precedes the list. Without this box a
        // reader takes all samples as sync samples.
        uint32_t n = 0;
        for (uint8_t s : t.sync) n += s ? 1 : 0;
        b = o.open_full("stss", 0, 0);
        o.u32(n);
        for (size_t i = 0; i < t.sync.size(); ++i)
            if (t.sync[i]) o.u32(static_cast<uint32_t>(i + 1));
        o.close(b);
    }

    Chunks ch = chunks_of(t);
    b = o.open_full("stsc", 0, 0);
    // The number of entries is known after the loop, so its place is kept and filled in then.
    size_t count_at = o.b.size();
    o.u32(0);
    uint32_t entries = 0;
    for (size_t i = 0; i < ch.samples.size(); ++i) {
        // An entry holds for the following chunks until the next entry. Chunks of 2, 2 and 1
        // samples give (first chunk 1, 2 samples) and (first chunk 3, 1 sample).
        if (i > 0 && ch.samples[i] == ch.samples[i - 1]) continue;
        o.u32(static_cast<uint32_t>(i + 1));
        o.u32(ch.samples[i]);
        o.u32(1);
        ++entries;
    }
    for (int k = 0; k < 4; ++k) o.b[count_at + k] = static_cast<uint8_t>(entries >> (24 - 8 * k));
    o.close(b);

    b = o.open_full("stsz", 0, 0);
    // A common size of 0 tells readers that a size for each sample follows.
    o.u32(0);
    o.u32(static_cast<uint32_t>(t.sizes.size()));
    for (uint32_t s : t.sizes) o.u32(s);
    o.close(b);

    b = o.open_full("stco", 0, 0);
    o.u32(static_cast<uint32_t>(ch.offsets.size()));
    // Offsets are 32-bit here. JournalReplay::add keeps to this by refusing a record that would
    // end past kMaxOffset.
    for (uint64_t off : ch.offsets) o.u32(static_cast<uint32_t>(off));
    o.close(b);
    o.close(at);
}

void write_trak(Out &o, const Movie &m, const Track &t) {
    uint64_t media = t.sum_durations();
    bool visual = t.entry == SampleEntry::kAvc1 || t.entry == SampleEntry::kMp4v;
    bool audio = t.entry == SampleEntry::kMp4a;
    size_t trak = o.open("trak");

    // "tkhd" counts in the movie's timescale and "mdhd" in the track's own, so each picks its
    // version separately. 2^32 units at 90000 need the wide "mdhd", but at a movie timescale of
    // 1000 they are about 47.7 million and fit the narrow "tkhd".
    uint64_t movie_units = to_movie_units(media, t.timescale, m.timescale);
    bool long_tk = movie_units > 0xFFFFFFFFull;
    size_t b = o.open_full("tkhd", long_tk ? 1 : 0, 1);  // enabled
    o.time(m.creation_time, long_tk);
    o.time(m.creation_time, long_tk);
    o.u32(t.id);
    o.u32(0);
    o.time(movie_units, long_tk);
    o.zeros(8);
    o.u16(0);  // layer
    o.u16(0);  // alternate group
    o.u16(audio ? 0x0100 : 0);
    o.u16(0);
    o.matrix();
    // Width and height are 16.16 fixed point.
    o.u32(visual ? static_cast<uint32_t>(t.width) << 16 : 0);
    o.u32(visual ? static_cast<uint32_t>(t.height) << 16 : 0);
    o.close(b);

    size_t mdia = o.open("mdia");
    bool long_md = media > 0xFFFFFFFFull;
    b = o.open_full("mdhd", long_md ? 1 : 0, 0);
    o.time(m.creation_time, long_md);
    o.time(m.creation_time, long_md);
    o.u32(t.timescale);
    o.time(media, long_md);
    // Three 5-bit letters, each less 0x60: 21, 14 and 4 pack to 0x55C4.
    o.u16(0x55C4);  // "und"
    o.u16(0);
    o.close(b);

    b = o.open_full("hdlr", 0, 0);
    o.u32(0);
    o.cc(t.handler);
    o.zeros(12);
    o.u8(0);  // empty name
    o.close(b);

    size_t minf = o.open("minf");
    if (visual) {
        b = o.open_full("vmhd", 0, 1);
        o.zeros(8);
        o.close(b);
    } else if (audio) {
        b = o.open_full("smhd", 0, 0);
        o.zeros(4);
        o.close(b);
    }
    size_t dinf = o.open("dinf");
    b = o.open_full("dref", 0, 0);
    o.u32(1);
    size_t url = o.open_full("url ", 0, 1);  // media in this file
    o.close(url);
    o.close(b);
    o.close(dinf);
    write_stbl(o, t);
    o.close(minf);
    o.close(mdia);
    o.close(trak);
}

}  // namespace

Bytes serialize_ftyp(const FileType &ft) {
    Out o;
    size_t at = o.open("ftyp");
    o.raw(reinterpret_cast<const uint8_t *>(ft.major), 4);
    o.u32(ft.minor);
    for (const std::string &c : ft.compatible) {
        char four[4] = {' ', ' ', ' ', ' '};
        // A short brand keeps its padding of spaces and a long one is cut to four characters. The
        // box takes 16 bytes plus 4 for each brand, which rebuilt_head in the journal inverts to
        // fill a given length.
        std::memcpy(four, c.data(), std::min<size_t>(4, c.size()));
        o.raw(reinterpret_cast<const uint8_t *>(four), 4);
    }
    o.close(at);
    return o.b;
}

Bytes serialize_moov(const Movie &m, const WriteOptions &opt) {
    std::vector<const Track *> kept;
    uint32_t next_id = 1;
    uint64_t movie_duration = 0;
    for (const Track &t : m.tracks) {
        // Taken before the filters, so the next id also lies above the ids of tracks left out.
        next_id = std::max(next_id, t.id + 1);
        if (opt.omit_private_tracks && !is_media_track(t)) continue;
        if (opt.omit_empty_video_tracks && t.sizes.empty() && std::memcmp(t.handler, "vide", 4) == 0) continue;
        kept.push_back(&t);
        // The movie lasts as long as its longest kept track, compared in movie units since
        // timescales differ.
        movie_duration = std::max(movie_duration, to_movie_units(t.sum_durations(), t.timescale, m.timescale));
    }

    Out o;
    size_t moov = o.open("moov");
    bool long_mv = movie_duration > 0xFFFFFFFFull;
    size_t b = o.open_full("mvhd", long_mv ? 1 : 0, 0);
    o.time(m.creation_time, long_mv);
    o.time(m.creation_time, long_mv);
    o.u32(m.timescale);
    o.time(movie_duration, long_mv);
    o.u32(0x00010000);  // rate 1.0
    o.u16(0x0100);      // volume 1.0
    o.zeros(10);
    o.matrix();
    o.zeros(24);
    o.u32(next_id);
    o.close(b);

    if (m.has_iods) {
        Out od;
        od.u16((1 << 6) | 0x0F);  // object descriptor id 1, no URL, no inline levels
        od.u8(m.od_level);
        od.u8(m.scene_level);
        od.u8(m.audio_level);
        od.u8(m.visual_level);
        od.u8(m.graphics_level);
        // Lists the kept tracks alone, so no id here refers to a track without a "trak" below.
        for (const Track *t : kept) {
            Out inc;
            inc.u32(t->id);
            descriptor(od, 0x0E, inc.b);  // ES_ID_Inc
        }
        b = o.open_full("iods", 0, 0);
        descriptor(o, 0x10, od.b);  // MP4_IOD
        o.close(b);
    }
    for (const Track *t : kept) write_trak(o, m, *t);
    o.close(moov);
    return o.b;
}

}  // namespace kova_mp4
