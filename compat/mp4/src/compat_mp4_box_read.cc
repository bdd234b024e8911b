// Checked parsing of MP4 boxes (ISO/IEC 14496-12, -14, -15): box headers and
// the "moov" box, every size, count and offset checked before use.
#include "compat_mp4_box.h"

#include <kova/byte_order.h>

#include <cstring>

namespace kova_mp4 {

// Turns the payload of a "moov" box held in memory into a Movie whose tracks carry per-sample
// sizes, durations, sync flags and file offsets. parse_moov runs one Parser, which descends
// through nested boxes; each level gets its children from a walker that splits a span with
// parse_box_header, and leaf boxes are read through a bounded cursor. Sample tables are first
// collected as spans and decoded once their parent box has been walked, because sizes must be
// known before durations, sync marks and offsets. Errors travel up as false, with the first reason
// kept in a shared string.
bool parse_box_header(const uint8_t *p, size_t avail, uint64_t room, BoxHeader *out) {
    // avail is how many bytes can be read at p, room is how much space the box may occupy. They
    // differ when a caller has loaded a header but not the body, so both must cover the header.
    if (avail < 8 || room < 8) return false;
    uint64_t size = kova::load_be32(p);
    std::memcpy(out->type, p + 4, 4);
    out->type[4] = 0;
    out->header = 8;
    // A 32-bit size of 1 means the real size follows the type as 64 bits, which makes the header
    // 16 bytes long.
    if (size == 1) {
        if (avail < 16 || room < 16) return false;
        size = kova::load_be64(p + 8);
        out->header = 16;
    } else if (size == 0) {
        // Size 0 means the box runs to the end of its enclosing space. The walkers for nested
        // boxes refuse this form themselves.
        size = room;
    }
    // The size counts the header too, so a smaller value would make the payload length (size -
    // header) wrap around. A size equal to the header is valid and gives an empty payload.
    if (size < out->header || size > room) return false;
    out->size = size;
    return true;
}

namespace {

// A bounds-checked big-endian cursor: a read past the end yields 0 and
// clears ok, so one check after a group of reads is enough.
struct Cur {
    const uint8_t *p;
    size_t n;
    size_t pos = 0;
    bool ok = true;
    Cur(const uint8_t *data, size_t size) : p(data), n(size) {}
    // Comparing pos with n first keeps the unsigned subtraction from wrapping.
    size_t left() const { return pos <= n ? n - pos : 0; }
    // Tests for k bytes without moving. Failure is sticky: once ok is false every later call
    // fails, even for a field that would fit, so values after an overrun are all 0.
    bool need(size_t k) {
        if (!ok || k > left()) {
            ok = false;
            return false;
        }
        return true;
    }
    // Reads a field of k bytes with load, or gives 0 past the end.
    template <typename T>
    T field(size_t k, T (*load)(const uint8_t *)) {
        if (!need(k)) return 0;
        T v = load(p + pos);
        pos += k;
        return v;
    }
    uint8_t u8() { return field<uint8_t>(1, [](const uint8_t *q) { return *q; }); }
    uint16_t u16() { return field<uint16_t>(2, kova::load_be16); }
    uint32_t u32() { return field<uint32_t>(4, kova::load_be32); }
    uint64_t u64() { return field<uint64_t>(8, kova::load_be64); }
    void skip(size_t k) {
        if (need(k)) pos += k;
    }
    // Does no check of its own. Call need() first, or have a length already compared with left(),
    // before reading through this pointer.
    const uint8_t *here() const { return p + pos; }
};

// An unowned view into the caller's buffer. A null p means "box not seen", while a box with an
// empty payload has a non-null p and n of 0; stbl relies on that difference.
struct Span {
    const uint8_t *p = nullptr;
    size_t n = 0;
};

// Holds the state for one parse: the file size that samples are checked against, the error string
// and a running sample total. Methods named after boxes take that box's payload, without its
// header.
class Parser {
public:
    Parser(uint64_t file_size, std::string *err) : file_size_(file_size), err_(err) {}

    // Returns false so that callers can write "return fail(...)". Only the first message is
    // stored, so the innermost reason survives while callers unwind.
    bool fail(const std::string &why) {
        if (err_ && err_->empty()) *err_ = why;
        return false;
    }

    // Calls f(header, payload) for every child box; the children must fill
    // the parent exactly.
    template <typename F>
    bool children(Span parent, const char *where, F f) {
        // pos never passes parent.n because each box size was checked against the remaining bytes.
        // An empty parent succeeds without calling f, so callers check for required boxes
        // afterwards.
        size_t pos = 0;
        while (pos < parent.n) {
            BoxHeader h;
            const uint8_t *p = parent.p + pos;
            // The four size bytes are tested after parse_box_header has proved that they can be
            // read. All zero would mean "to the end of the parent", which is not accepted for a
            // child box.
            if (!parse_box_header(p, parent.n - pos, parent.n - pos, &h) ||
                (p[0] | p[1] | p[2] | p[3]) == 0)
                return fail(std::string("bad box size inside ") + where);
            // A callback that returns false has already recorded its reason, so none is added
            // here.
            if (!f(h, Span{p + h.header, static_cast<size_t>(h.size - h.header)})) return false;
            pos += static_cast<size_t>(h.size);
        }
        return true;
    }

    bool moov(Span s, Movie *m) {
        bool have_mvhd = false;
        bool ok = children(s, "moov", [&](const BoxHeader &h, Span b) {
            if (is(h, "mvhd")) {
                if (have_mvhd) return fail("two mvhd boxes");
                have_mvhd = true;
                return mvhd(b, m);
            }
            if (is(h, "iods")) return iods(b, m);
            if (is(h, "trak")) {
                if (m->tracks.size() >= kMaxTracks) return fail("too many tracks");
                m->tracks.emplace_back();
                // The reference into the vector is used only during this call; the next
                // emplace_back may move the tracks.
                return trak(b, &m->tracks.back());
            }
            // Unknown boxes are skipped, though their sizes have been checked by the walk.
            return true;
        });
        if (!ok) return false;
        if (!have_mvhd) return fail("no mvhd box");
        // Ids are compared after the walk, when all tracks have theirs. The pairwise loop stays
        // small because kMaxTracks bounds the number of tracks.
        for (size_t i = 0; i < m->tracks.size(); ++i)
            for (size_t j = 0; j < i; ++j)
                if (m->tracks[i].id == m->tracks[j].id) return fail("two tracks with one id");
        return true;
    }

private:
    static bool is(const BoxHeader &h, const char *t) { return std::memcmp(h.type, t, 4) == 0; }

    bool mvhd(Span s, Movie *m) {
        Cur c(s.p, s.n);
        uint8_t v = c.u8();
        c.skip(3);
        // Version 1 stores the times and the duration in 8 bytes each, version 0 in 4. The
        // modification time and the duration are skipped.
        if (v == 1) {
            m->creation_time = c.u64();
            c.skip(8);
        } else {
            m->creation_time = c.u32();
            c.skip(4);
        }
        m->timescale = c.u32();
        c.skip(v == 1 ? 8 : 4);
        // One check covers all the reads above. An unknown version has been read with the version
        // 0 layout, but is rejected here.
        if (!c.ok || v > 1) return fail("bad mvhd");
        if (m->timescale == 0) return fail("movie time scale 0");
        return true;
    }

    // Reads a tag and a length of one to four bytes, seven bits per byte, high bit set while more
    // follow. The bytes 0x81 0x05 give (1 << 7) | 5 = 133. On success the cursor stands at the
    // body and len is known to fit in what is left, so callers may build a sub-cursor from here()
    // and len.
    bool descriptor_header(Cur &c, uint8_t *tag, size_t *len) {
        *tag = c.u8();
        size_t n = 0;
        for (int i = 0; i < 4; ++i) {
            uint8_t b = c.u8();
            n = (n << 7) | (b & 0x7F);
            if (!(b & 0x80)) break;
            if (i == 3) return fail("bad descriptor length");
        }
        // A read past the end yields 0, which ends the loop as if it were a last byte; the test of
        // ok catches that case.
        if (!c.ok || n > c.left()) return fail("descriptor longer than its box");
        *len = n;
        return true;
    }

    bool iods(Span s, Movie *m) {
        Cur c(s.p, s.n);
        c.skip(4);
        uint8_t tag;
        size_t len;
        if (!descriptor_header(c, &tag, &len)) return false;
        if (tag != 0x10 && tag != 0x02) return true;  // not an initial object descriptor
        // A cursor limited to the descriptor keeps the level reads from running into bytes that
        // follow it in the box.
        Cur d(c.here(), len);
        uint16_t head = d.u16();
        if (head & 0x20) return true;  // a URL only: no levels here
        m->od_level = d.u8();
        m->scene_level = d.u8();
        m->audio_level = d.u8();
        m->visual_level = d.u8();
        m->graphics_level = d.u8();
        if (!d.ok) return fail("short iods");
        // Set only after all five levels were read. The early returns above succeed but leave it
        // unset, so the level fields count only when this flag is true.
        m->has_iods = true;
        return true;
    }

    bool trak(Span s, Track *t) {
        bool tk = false, md = false;
        bool ok = children(s, "trak", [&](const BoxHeader &h, Span b) {
            if (is(h, "tkhd")) {
                if (tk) return fail("two tkhd boxes");
                tk = true;
                return tkhd(b, t);
            }
            if (is(h, "mdia")) {
                if (md) return fail("two mdia boxes");
                md = true;
                return mdia(b, t);
            }
            return true;
        });
        if (!ok) return false;
        if (!tk || !md) return fail("trak without tkhd or mdia");
        // 0 is not a valid track id, and tkhd itself does not test for it.
        if (t->id == 0) return fail("track id 0");
        return true;
    }

    bool tkhd(Span s, Track *t) {
        Cur c(s.p, s.n);
        uint8_t v = c.u8();
        c.skip(3);
        // Skips the creation and modification times, 8 bytes each in version 1 and 4 each in
        // version 0. The id follows them.
        c.skip(v == 1 ? 16 : 8);
        t->id = c.u32();
        if (!c.ok || v > 1) return fail("bad tkhd");
        return true;
    }

    bool mdia(Span s, Track *t) {
        bool mh = false, hd = false, mi = false;
        bool ok = children(s, "mdia", [&](const BoxHeader &h, Span b) {
            if (is(h, "mdhd")) {
                if (mh) return fail("two mdhd boxes");
                mh = true;
                return mdhd(b, t);
            }
            if (is(h, "hdlr")) {
                if (hd) return fail("two hdlr boxes");
                hd = true;
                Cur c(b.p, b.n);
                c.skip(8);
                // here() does not check bounds, so the four handler bytes must be confirmed before
                // the copy.
                if (!c.need(4)) return fail("short hdlr");
                std::memcpy(t->handler, c.here(), 4);
                return true;
            }
            if (is(h, "minf")) {
                if (mi) return fail("two minf boxes");
                mi = true;
                return minf(b, t);
            }
            return true;
        });
        if (!ok) return false;
        if (!mh || !hd || !mi) return fail("mdia without mdhd, hdlr or minf");
        return true;
    }

    bool mdhd(Span s, Track *t) {
        Cur c(s.p, s.n);
        uint8_t v = c.u8();
        c.skip(3);
        c.skip(v == 1 ? 16 : 8);
        t->timescale = c.u32();
        // The duration counts units of the track's own time scale, not the movie's. Its width
        // follows the version, like the times before it.
        t->duration = v == 1 ? c.u64() : c.u32();
        if (!c.ok || v > 1) return fail("bad mdhd");
        if (t->timescale == 0) return fail("track time scale 0");
        return true;
    }

    bool minf(Span s, Track *t) {
        bool st = false;
        bool ok = children(s, "minf", [&](const BoxHeader &h, Span b) {
            if (is(h, "dinf")) return dinf(b);
            if (!is(h, "stbl")) return true;
            if (st) return fail("two stbl boxes");
            st = true;
            return stbl(b, t);
        });
        if (!ok) return false;
        if (!st) return fail("minf without stbl");
        return true;
    }

    // The data references are not used (media is always in this file), but
    // their boxes must still fit.
    bool dinf(Span s) {
        return children(s, "dinf", [&](const BoxHeader &h, Span b) {
            if (!is(h, "dref")) return true;
            return entries(b, "dref", [](const BoxHeader &, Span) { return true; });
        });
    }

    // A full box holding a count and then that many boxes, which must fill
    // it exactly (stsd, dref). f sees each entry with its index.
    template <typename F>
    bool entries(Span s, const char *name, F f) {
        Cur c(s.p, s.n);
        c.skip(4);
        uint32_t count = c.u32();
        if (!c.ok) return fail(std::string("short ") + name);
        // A box takes at least 8 bytes, so a count above left() / 8 cannot be true. This refuses
        // an absurd count before the loop starts.
        if (count > c.left() / 8) return fail(std::string(name) + " entry count beyond its box");
        Span rest{c.here(), c.left()};
        size_t pos = 0;
        for (uint32_t i = 0; i < count; ++i) {
            BoxHeader h;
            const uint8_t *p = rest.p + pos;
            if (!parse_box_header(p, rest.n - pos, rest.n - pos, &h) || (p[0] | p[1] | p[2] | p[3]) == 0)
                return fail(std::string("bad entry size in ") + name);
            // Only the first entry reaches f. Later ones are still measured, because the fill
            // check below needs their sizes.
            if (i == 0 && !f(h, Span{p + h.header, static_cast<size_t>(h.size - h.header)})) return false;
            pos += static_cast<size_t>(h.size);
        }
        if (pos != rest.n) return fail(std::string(name) + " entries do not fill the box");
        return true;
    }

    // Payloads of the sample table boxes, kept until all have been seen. stco holds either chunk
    // offset form, and co64 tells whether its entries are 8 bytes wide rather than 4.
    struct Tables {
        Span stsd, stts, stsz, stsc, stco, stss;
        bool co64 = false;
    };

    bool stbl(Span s, Track *t) {
        Tables tb;
        bool ok = children(s, "stbl", [&](const BoxHeader &h, Span b) {
            Span *slot = nullptr;
            if (is(h, "stsd")) slot = &tb.stsd;
            else if (is(h, "stts")) slot = &tb.stts;
            else if (is(h, "stsz")) slot = &tb.stsz;
            else if (is(h, "stsc")) slot = &tb.stsc;
            else if (is(h, "stss")) slot = &tb.stss;
            else if (is(h, "stco") || is(h, "co64")) {
                // Both offset boxes share one slot, so a track with an stco and a co64 is refused
                // as a duplicate.
                slot = &tb.stco;
                tb.co64 = is(h, "co64");
            } else if (is(h, "stz2")) {
                return fail("compact sample sizes (stz2) are not read");
            }
            if (!slot) return true;
            // Works for empty boxes too, since a stored span has a non-null p even when n is 0.
            if (slot->p) return fail(std::string("two ") + h.type + " boxes");
            *slot = b;
            return true;
        });
        if (!ok) return false;
        // stss is not required: its absence has a meaning of its own, handled in samples().
        if (!tb.stsd.p || !tb.stts.p || !tb.stsz.p || !tb.stsc.p || !tb.stco.p)
            return fail("stbl lacks stsd, stts, stsz, stsc or stco");
        return stsd(tb.stsd, t) && samples(tb, t);
    }

    // The sample description: 0 entries (generic tracks) or more; the first
    // is interpreted.
    bool stsd(Span s, Track *t) {
        return entries(s, "stsd", [&](const BoxHeader &h, Span b) { return sample_entry(h, b, t); });
    }

    bool sample_entry(const BoxHeader &h, Span b, Track *t) {
        // Five bytes take in the terminating zero that parse_box_header puts after the type.
        std::memcpy(t->entry_type, h.type, 5);
        bool visual = is(h, "avc1") || is(h, "avc3") || is(h, "mp4v");
        if (visual) {
            Cur c(b.p, b.n);
            // The fixed part of a visual entry is 78 bytes: 24 skipped, 2 for width, 2 for height
            // and 50 skipped. Child boxes such as avcC start right after it.
            c.skip(24);
            t->width = c.u16();
            t->height = c.u16();
            c.skip(50);
            if (!c.ok) return fail("short visual sample entry");
            t->entry = is(h, "mp4v") ? SampleEntry::kMp4v : SampleEntry::kAvc1;
            return entry_children(Span{c.here(), c.left()}, t);
        }
        if (is(h, "mp4a")) {
            Cur c(b.p, b.n);
            c.skip(8);
            uint16_t version = c.u16();
            c.skip(6);
            t->channels = c.u16();
            t->sample_bits = c.u16();
            c.skip(8);
            // The fixed part read so far is 28 bytes. Sound entry versions 1 and 2 add 16 or 36
            // bytes before the child boxes; without this skip those bytes would be parsed as box
            // headers.
            if (version == 1) c.skip(16);
            else if (version == 2) c.skip(36);
            if (!c.ok || version > 2) return fail("bad audio sample entry");
            t->entry = SampleEntry::kMp4a;
            return entry_children(Span{c.here(), c.left()}, t);
        }
        // Other entry types are accepted with just their type recorded, and their contents are not
        // parsed.
        t->entry = SampleEntry::kOther;
        return true;
    }

    bool entry_children(Span s, Track *t) {
        return children(s, "sample entry", [&](const BoxHeader &h, Span b) {
            if (is(h, "avcC")) return avcc(b, t);
            if (is(h, "esds")) return esds(b, t);
            return true;
        });
    }

    bool avcc(Span s, Track *t) {
        if (t->has_avcc) return fail("two avcC boxes");
        t->has_avcc = true;
        Cur c(s.p, s.n);
        uint8_t version = c.u8();
        t->avc_profile = c.u8();
        t->avc_compat = c.u8();
        t->avc_level = c.u8();
        // Holds the size of the length prefix before each NAL unit, less one: 3 means 4-byte
        // prefixes.
        t->avc_length_size_minus_one = c.u8() & 3;
        if (!c.ok || version != 1) return fail("bad avcC");
        // Two lists of the same shape follow, sequence sets and then picture sets. The first count
        // uses the low 5 bits of its byte, the second the whole byte.
        for (int list = 0; list < 2; ++list) {
            unsigned n = list == 0 ? (c.u8() & 0x1F) : c.u8();
            std::vector<Bytes> &sets = list == 0 ? t->sps : t->pps;
            for (unsigned i = 0; i < n; ++i) {
                uint16_t len = c.u16();
                if (!c.need(len)) return fail("avcC parameter set beyond its box");
                // Sets beyond kMaxParameterSets are not stored, but the skip below still steps
                // over them so that the next length is read from the right place.
                if (sets.size() < kMaxParameterSets) sets.emplace_back(c.here(), c.here() + len);
                c.skip(len);
            }
            if (!c.ok) return fail("short avcC");
        }
        // Only profiles other than Baseline, Main and Extended add fields
        // after the parameter sets.
        bool plain = t->avc_profile == 66 || t->avc_profile == 77 || t->avc_profile == 88;
        if (plain && c.left() != 0) return fail("trailing bytes in avcC");
        return true;
    }

    bool esds(Span s, Track *t) {
        Cur c(s.p, s.n);
        c.skip(4);
        uint8_t tag;
        size_t len;
        if (!descriptor_header(c, &tag, &len)) return false;
        if (tag != 0x03) return fail("esds without ES descriptor");
        Cur es(c.here(), len);
        es.skip(2);
        uint8_t flags = es.u8();
        // Each flag announces an optional field, in this order: a 2-byte stream dependency, a URL
        // with a length byte, and a 2-byte clock reference. Missing one would shift the start of
        // the nested descriptors.
        if (flags & 0x80) es.skip(2);
        if (flags & 0x40) es.skip(es.u8());
        if (flags & 0x20) es.skip(2);
        if (!es.ok) return fail("short ES descriptor");
        // Each pass consumes at least a tag and a length byte, so the loop ends even when the
        // bodies are empty.
        while (es.left() > 0) {
            if (!descriptor_header(es, &tag, &len)) return false;
            if (tag == 0x04) {
                // dc walks the decoder configuration on its own, leaving es at the start of that
                // body. The skip at the end of the loop can therefore move past any kind of
                // descriptor in the same way.
                Cur dc(es.here(), len);
                t->object_type = dc.u8();
                dc.skip(12);
                if (!dc.ok) return fail("short decoder configuration");
                while (dc.left() > 0) {
                    uint8_t sub;
                    size_t sublen;
                    if (!descriptor_header(dc, &sub, &sublen)) return false;
                    // If several of these descriptors occur, the last one replaces those before
                    // it.
                    if (sub == 0x05) t->es_config.assign(dc.here(), dc.here() + sublen);
                    dc.skip(sublen);
                }
            }
            es.skip(len);
        }
        return true;
    }

    // Reads a table box: version/flags, entry count, then count entries of
    // `width` bytes that must fill the box exactly. `lead` bytes precede the
    // count (stsz's constant size).
    bool table(Span s, const char *name, size_t lead, size_t width, Cur *out, uint32_t *count) {
        // On success out stands at the first entry and the whole table is known to be present, so
        // callers read count entries without testing ok again.
        Cur c(s.p, s.n);
        c.skip(4 + lead);
        *count = c.u32();
        if (!c.ok) return fail(std::string("short ") + name);
        // Width 0 means the entries are not stored, so the count cannot be checked against the box
        // and the caller must limit it.
        if (width == 0) {
            if (c.left() != 0) return fail(std::string("trailing bytes in ") + name);
        } else if (*count != c.left() / width || c.left() % width != 0) {
            return fail(std::string(name) + " entry count does not match its box");
        }
        *out = c;
        return true;
    }

    // Fills the per-sample arrays, all of length count. The count comes from stsz, and the other
    // tables must agree with it.
    bool samples(const Tables &tb, Track *t) {
        // sizes
        Cur c(nullptr, 0);
        uint32_t count;
        // The constant size is read ahead of table() because it decides whether entries follow.
        // With a constant of 512 and a count of 1000, the box has no entries and each size becomes
        // 512.
        Cur z(tb.stsz.p, tb.stsz.n);
        z.skip(4);
        uint32_t constant = z.u32();
        if (!z.ok) return fail("short stsz");
        if (!table(tb.stsz, "stsz", 4, constant ? 0 : 4, &c, &count)) return false;
        // Must come before the resize: with a constant size, a tiny box can claim a huge count.
        if (count > kMaxSamplesPerTrack) return fail("more samples than this reader takes");
        // The total runs over all tracks, so many tracks that each pass the limit above cannot
        // together exceed four times that limit.
        total_samples_ += count;
        if (total_samples_ > 4ull * kMaxSamplesPerTrack) return fail("more samples than this reader takes");
        t->sizes.resize(count);
        for (uint32_t i = 0; i < count; ++i) t->sizes[i] = constant ? constant : c.u32();

        // durations
        uint32_t runs;
        if (!table(tb.stts, "stts", 0, 8, &c, &runs)) return false;
        t->durations.reserve(count);
        for (uint32_t i = 0; i < runs; ++i) {
            uint32_t n = c.u32(), d = c.u32();
            // durations never grows beyond count, so the subtraction cannot wrap, and a huge run
            // is refused before the insert allocates for it. With a count of 10 and 8 filled, a
            // run of 3 fails.
            if (n > count - t->durations.size()) return fail("stts holds more samples than stsz");
            t->durations.insert(t->durations.end(), n, d);
        }
        if (t->durations.size() != count) return fail("stts holds fewer samples than stsz");

        // sync samples
        t->sync.assign(count, tb.stss.p ? 0 : 1);
        if (tb.stss.p) {
            uint32_t n;
            if (!table(tb.stss, "stss", 0, 4, &c, &n)) return false;
            for (uint32_t i = 0; i < n; ++i) {
                uint32_t id = c.u32();
                if (id == 0 || id > count) return fail("stss names a sample that does not exist");
                // Sample numbers in the file start at 1, the array at 0. A repeated number just
                // sets the same flag again.
                t->sync[id - 1] = 1;
            }
        }
        return offsets(tb, t, count);
    }

    // Gives each sample its file position by walking the chunks in order and adding up sizes
    // inside each one. Needs t->sizes to be filled already.
    bool offsets(const Tables &tb, Track *t, uint32_t count) {
        Cur co(nullptr, 0);
        uint32_t chunks;
        if (!table(tb.stco, tb.co64 ? "co64" : "stco", 0, tb.co64 ? 8 : 4, &co, &chunks)) return false;
        // every chunk holds at least one sample
        if (chunks > count) return fail("more chunks than samples");
        std::vector<uint64_t> chunk_off(chunks);
        for (uint32_t i = 0; i < chunks; ++i) chunk_off[i] = tb.co64 ? co.u64() : co.u32();

        Cur sc(nullptr, 0);
        uint32_t entries;
        if (!table(tb.stsc, "stsc", 0, 12, &sc, &entries)) return false;
        std::vector<std::pair<uint32_t, uint32_t>> runs;  // first chunk, samples per chunk
        for (uint32_t i = 0; i < entries; ++i) {
            uint32_t first = sc.u32(), per = sc.u32();
            sc.skip(4);
            // Runs must start at chunk 1 and rise strictly, so every chunk falls into exactly one
            // run. With no chunks, any entry fails because first exceeds chunks.
            bool order = runs.empty() ? first == 1 : first > runs.back().first;
            if (!order || first > chunks || per == 0) return fail("bad stsc entry");
            runs.emplace_back(first, per);
        }
        if (count > 0 && runs.empty()) return fail("samples without stsc entries");

        t->offsets.resize(count);
        uint32_t sample = 0;
        for (size_t r = 0; r < runs.size(); ++r) {
            // A run lasts until the chunk before the next run, and the last run to the final
            // chunk. With 4 chunks, the runs (1, 3) and (3, 2) give chunks 1 and 2 three samples
            // each and chunks 3 and 4 two each, 10 in all.
            uint32_t last = r + 1 < runs.size() ? runs[r + 1].first - 1 : chunks;
            for (uint32_t ch = runs[r].first; ch <= last; ++ch) {
                uint64_t off = chunk_off[ch - 1];
                for (uint32_t k = 0; k < runs[r].second; ++k) {
                    // Tested before sizes and offsets are indexed, so inflated samples-per-chunk
                    // values stop here.
                    if (sample >= count) return fail("chunks hold more samples than stsz");
                    uint32_t size = t->sizes[sample];
                    // Written as a subtraction so that off + size cannot overflow. In a 1000-byte
                    // file, a sample at 900 may have 100 bytes but not 101. After this check,
                    // adding size to off stays within the file size.
                    if (off > file_size_ || size > file_size_ - off) return fail("sample lies outside the file");
                    t->offsets[sample++] = off;
                    off += size;
                }
            }
        }
        if (sample != count) return fail("chunks hold fewer samples than stsz");
        return true;
    }

    uint64_t file_size_;
    // Not owned; it must outlive the parser.
    std::string *err_;
    uint64_t total_samples_ = 0;
};

}  // namespace

// Takes the payload after the moov header, while file_size is the length of the whole file,
// against which sample offsets are checked. A null err is allowed. On failure out is reset to an
// empty Movie, so callers never see a half-filled one.
bool parse_moov(const uint8_t *payload, size_t size, uint64_t file_size, Movie *out, std::string *err) {
    std::string local;
    if (!err) err = &local;
    // fail() writes only into an empty string, so old text left here would hide the new reason.
    err->clear();
    *out = Movie();
    Parser p(file_size, err);
    if (!p.moov(Span{payload, size}, out)) {
        *out = Movie();
        return false;
    }
    return true;
}

}  // namespace kova_mp4
