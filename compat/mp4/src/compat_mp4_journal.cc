// The recovery journal's records and the replay that rebuilds a movie from
// them (see compat_mp4_journal.h).
#include "compat_mp4_journal.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <kova/byte_order.h>

namespace kova_mp4 {

namespace {

constexpr uint8_t kMagic[3] = {'k', 'j', 'r'};
// 32-bit chunk offsets: the media data ends below 4 GiB.
constexpr uint64_t kMaxOffset = 0xFFFFFFFFull;

// CRC-32 (IEEE, reflected 0xEDB88320): the platform library has one, but
// this stand-in sits below every product library and links none of them.
constexpr std::array<uint32_t, 256> make_crc_table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
        t[i] = c;
    }
    return t;
}
constexpr std::array<uint32_t, 256> kCrcTable = make_crc_table();

uint32_t crc_update(uint32_t crc, const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i) crc = kCrcTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

// Bytes 0-23 of a header, and its CRC over them and the payload.
void fill_header(uint8_t *h, JournalKind kind, uint32_t file_id, uint32_t sequence, uint32_t track,
                 uint32_t duration, uint32_t size) {
    std::memcpy(h, kMagic, 3);
    h[3] = static_cast<uint8_t>(kind);
    kova::store_be32(h + 4, file_id);
    kova::store_be32(h + 8, sequence);
    kova::store_be32(h + 12, track);
    kova::store_be32(h + 16, duration);
    kova::store_be32(h + 20, size);
}

uint32_t record_crc(const uint8_t *head24, const uint8_t *payload, uint32_t size) {
    uint32_t c = crc_update(0xFFFFFFFFu, head24, 24);
    if (payload) c = crc_update(c, payload, size);
    return c ^ 0xFFFFFFFFu;
}

// True when the CRC of a record with this header and payload holds.
bool crc_holds(const JournalHeader &h, const uint8_t *payload) {
    uint8_t head[kJournalHeaderSize];
    fill_header(head, h.kind, h.file_id, h.sequence, h.track, h.duration, h.size);
    return record_crc(head, payload, h.size) == h.crc;
}

// An H.264 sample: NAL units, each behind a big-endian length of
// length_size bytes, filling the sample exactly; no unit empty or with the
// forbidden bit set.
bool units_fill(const uint8_t *p, uint32_t n, unsigned length_size) {
    if (n == 0) return false;
    uint32_t at = 0;
    while (at < n) {
        if (n - at < length_size) return false;
        uint32_t len = 0;
        for (unsigned i = 0; i < length_size; ++i) len = (len << 8) | p[at + i];
        at += length_size;
        if (len == 0 || len > n - at || (p[at] & 0x80)) return false;
        at += len;
    }
    return true;
}

Track *track_by_id(Movie *m, uint32_t id) {
    for (Track &t : m->tracks)
        if (t.id == id) return &t;
    return nullptr;
}

}  // namespace

Bytes serialize_journal_header(JournalKind kind, uint32_t file_id, uint32_t sequence, uint32_t track,
                               uint32_t duration, const uint8_t *payload, uint32_t size) {
    Bytes h(kJournalHeaderSize);
    fill_header(h.data(), kind, file_id, sequence, track, duration, size);
    kova::store_be32(h.data() + 24, record_crc(h.data(), payload, size));
    return h;
}

bool parse_journal_header(const uint8_t *p, size_t n, JournalHeader *out) {
    if (!p || n < kJournalHeaderSize || std::memcmp(p, kMagic, 3) != 0) return false;
    const auto kind = static_cast<JournalKind>(p[3]);
    if (kind != JournalKind::kSetup && kind != JournalKind::kSample && kind != JournalKind::kSyncSample) return false;
    out->kind = kind;
    out->file_id = kova::load_be32(p + 4);
    out->sequence = kova::load_be32(p + 8);
    out->track = kova::load_be32(p + 12);
    out->duration = kova::load_be32(p + 16);
    out->size = kova::load_be32(p + 20);
    out->crc = kova::load_be32(p + 24);
    return true;
}

Bytes serialize_setup(const Movie &movie) {
    Movie setup = movie;
    for (Track &t : setup.tracks) {
        t.sizes.clear();
        t.offsets.clear();
        t.durations.clear();
        t.sync.clear();
    }
    return serialize_moov(setup);
}

bool locate_mdat(const uint8_t *head, size_t n, uint64_t *mdat_at, uint64_t *payload_at) {
    if (!head) return false;
    size_t pos = 0;
    if (n >= 8 && std::memcmp(head + 4, "ftyp", 4) == 0) {
        const uint32_t size = kova::load_be32(head);
        if (size < 8 || size > n) return false;
        pos = size;
    }
    // the writer's "mdat" has an 8-byte header, its size set at the close
    if (n - pos < 8 || std::memcmp(head + pos + 4, "mdat", 4) != 0 || kova::load_be32(head + pos) == 1) return false;
    *mdat_at = pos;
    *payload_at = pos + 8;
    return true;
}

namespace {

// A record that can begin a journal: the set-up written first.
bool first_setup_at(const uint8_t *head, size_t n, uint64_t at) {
    JournalHeader h;
    return at <= n && parse_journal_header(head + at, n - at, &h) && h.kind == JournalKind::kSetup &&
           h.sequence == 0 && h.track == 0 && h.duration == 0 && h.size <= kMaxJournalPayload;
}

// The bytes before the media data, as the writer lays them: an "ftyp" of
// the writer's brands filling them, or a "free" box where no "ftyp" fits.
Bytes rebuilt_head(uint64_t mdat_at) {
    Bytes h;
    if (mdat_at >= 16 && (mdat_at - 16) % 4 == 0) {
        FileType ft;
        const std::vector<std::string> brands = ft.compatible;
        ft.compatible.clear();
        for (uint64_t i = 0; i < (mdat_at - 16) / 4; ++i)
            ft.compatible.push_back(i < brands.size() ? brands[i] : brands.back());
        h = serialize_ftyp(ft);
    } else if (mdat_at >= 8) {
        h.assign(mdat_at, 0);
        kova::store_be32(h.data(), static_cast<uint32_t>(mdat_at));
        std::memcpy(h.data() + 4, "free", 4);
    }
    static const uint8_t mdat[8] = {0, 0, 0, 8, 'm', 'd', 'a', 't'};
    h.insert(h.end(), mdat, mdat + 8);
    return h;
}

}  // namespace

bool locate_journal(const uint8_t *head, size_t n, JournalStart *out) {
    if (!head) return false;
    uint64_t mdat_at = 0, payload_at = 0;
    const bool intact = locate_mdat(head, n, &mdat_at, &payload_at);
    if (!intact || (payload_at + kJournalHeaderSize <= n && !first_setup_at(head, n, payload_at))) {
        // the "mdat" header sits right before the first record, after
        // nothing or after a box of at least 8 bytes
        for (uint64_t at = 8; at + kJournalHeaderSize <= n; ++at) {
            if (at != 8 && at < 16) continue;
            if (!first_setup_at(head, n, at)) continue;
            out->mdat_at = at - 8;
            out->payload_at = at;
            out->head_damaged = true;
            return true;
        }
    }
    if (!intact) return false;
    out->mdat_at = mdat_at;
    out->payload_at = payload_at;
    out->head_damaged = false;
    return true;
}

JournalReplay::JournalReplay(uint64_t mdat_at, uint64_t payload_at)
    : mdat_at_(mdat_at), payload_at_(payload_at), end_(payload_at) {}

JournalReplay::JournalReplay(const JournalStart &start)
    : mdat_at_(start.mdat_at), payload_at_(start.payload_at), end_(start.payload_at),
      head_damaged_(start.head_damaged) {}

void JournalReplay::keep_out(uint32_t file_id) {
    kept_out_ = file_id;
    keeps_out_ = true;
}

void JournalReplay::set_up_from(const JournalReplay &other) {
    if (!other.have_first_setup_) return;
    movie_ = other.first_setup_;
    have_setup_ = true;
}

Take JournalReplay::add(const JournalHeader &h, const uint8_t *payload) {
    if (h.size > kMaxJournalPayload || (h.size > 0 && !payload)) return Take::kEnd;
    if (end_ + kJournalHeaderSize + h.size > kMaxOffset) return Take::kEnd;
    if (!crc_holds(h, payload)) return Take::kDamaged;
    if (!continues(h)) return Take::kForeign;
    // records lost before it (their bytes never reached the card) are
    // passed over with it counted
    passed_over_ += h.sequence - next_sequence_;
    next_sequence_ = h.sequence;
    const bool taken = h.kind == JournalKind::kSetup ? take_setup(payload, h.size) : take_sample(h, payload);
    if (!taken && h.kind != JournalKind::kSetup && !have_setup_) samples_before_setup_ = true;
    file_id_ = h.file_id;
    have_file_id_ = true;
    if (taken) {
        ++records_;
    } else {
        ++passed_over_;
        if (h.kind != JournalKind::kSetup) carry(h.track, h.duration);
    }
    last_at_ = end_;
    step(end_ + kJournalHeaderSize + h.size);
    return taken ? Take::kTaken : Take::kPassedOver;
}

bool JournalReplay::continues(const JournalHeader &h, uint32_t after) const {
    if (uint64_t{h.sequence} < uint64_t{next_sequence_} + after) return false;
    return have_file_id_ ? h.file_id == file_id_ : !(keeps_out_ && h.file_id == kept_out_);
}

void JournalReplay::pass_over(const JournalHeader *h, uint64_t next_at) {
    if (next_at <= end_) return;
    if (h) carry_lost(*h);
    // counted when the record at next_at is taken: by its sequence number
    end_ = next_at;
}

void JournalReplay::carry_lost(const JournalHeader &h) {
    if (h.kind == JournalKind::kSetup) return;
    // a flipped bit in the duration must not stretch the track: no sample
    // it lost lasted longer than the longest it holds
    const Track *t = movie_.find(h.track);
    uint32_t longest = 0;
    if (t)
        for (uint32_t d : t->durations) longest = std::max(longest, d);
    carry(h.track, std::min(h.duration, longest));
}

void JournalReplay::step(uint64_t next_at) {
    end_ = next_at;
    ++next_sequence_;
}

// A sample left out: the one before it on its track lasts its time too, so
// the track keeps its length and stays in step with the others.
void JournalReplay::carry(uint32_t track, uint32_t duration) {
    Track *t = track_by_id(&movie_, track);
    if (!t || t->durations.empty() || duration > 0xFFFFFFFFu - t->durations.back()) return;
    t->durations.back() += duration;
}

// A set-up replaces the movie's, keeping the samples so far: it may add
// tracks and parameter sets, never drop or retype a track.
bool JournalReplay::take_setup(const uint8_t *payload, uint32_t size) {
    BoxHeader box;
    if (!parse_box_header(payload, size, size, &box) || std::memcmp(box.type, "moov", 4) != 0 || box.size != size)
        return false;
    Movie next;
    if (!parse_moov(payload + box.header, size - box.header, 0, &next, nullptr)) return false;
    for (Track &t : next.tracks) {
        // a generic track's minimal entry reads back as one not interpreted
        if (t.entry == SampleEntry::kOther && std::memcmp(t.entry_type, t.handler, 4) == 0)
            t.entry = SampleEntry::kNone;
        if (t.entry == SampleEntry::kOther || !t.sizes.empty()) return false;
    }
    for (Track &old : movie_.tracks) {
        Track *t = track_by_id(&next, old.id);
        if (!t || t->entry != old.entry || std::memcmp(t->handler, old.handler, 4) != 0) return false;
        t->sizes.swap(old.sizes);
        t->offsets.swap(old.offsets);
        t->durations.swap(old.durations);
        t->sync.swap(old.sync);
    }
    movie_ = std::move(next);
    have_setup_ = true;
    if (!have_first_setup_) {
        first_setup_ = movie_;
        have_first_setup_ = true;
    }
    return true;
}

bool JournalReplay::take_sample(const JournalHeader &h, const uint8_t *payload) {
    Track *t = have_setup_ ? track_by_id(&movie_, h.track) : nullptr;
    if (!t || t->sizes.size() >= kMaxSamplesPerTrack) return false;
    const bool sync = h.kind == JournalKind::kSyncSample;
    if (t->entry == SampleEntry::kAvc1) {
        // a picture needs the parameter sets its track declares, and the
        // track begins with a key frame
        if (t->sps.empty() || t->pps.empty() || (t->sizes.empty() && !sync)) return false;
        if (!units_fill(payload, h.size, t->avc_length_size_minus_one + 1u)) return false;
    }
    t->sizes.push_back(h.size);
    t->offsets.push_back(end_ + kJournalHeaderSize);
    t->durations.push_back(h.duration);
    t->sync.push_back(sync ? 1 : 0);
    return true;
}

bool JournalReplay::playable() const {
    for (const Track &t : movie_.tracks) {
        if (t.sizes.empty()) continue;
        if (t.entry == SampleEntry::kAvc1 && !t.sps.empty() && !t.pps.empty()) return true;
        if (t.entry == SampleEntry::kMp4v && std::memcmp(t.handler, "vide", 4) == 0) return true;
    }
    return false;
}

double JournalReplay::seconds() const {
    double s = 0;
    for (const Track &t : movie_.tracks)
        if (t.timescale) s = std::max(s, static_cast<double>(t.sum_durations()) / t.timescale);
    return s;
}

FinishPlan plan_finish(const JournalReplay &replay) {
    FinishPlan p;
    p.moov_at = replay.end();
    p.mdat_at = replay.mdat_at();
    WriteOptions opt;
    opt.omit_empty_video_tracks = true;
    p.moov = serialize_moov(replay.movie(), opt);
    kova::store_be32(p.mdat_size, static_cast<uint32_t>(replay.end() - replay.mdat_at()));
    if (replay.head_damaged()) {
        p.head = rebuilt_head(replay.mdat_at());
        std::memcpy(p.head.data() + p.mdat_at, p.mdat_size, 4);
    }
    return p;
}

namespace {

constexpr size_t kSearchChunk = 64 * 1024;
// How far past a record found a search looks for one numbered lower.
constexpr uint64_t kLookPast = 1u << 20;

// True when a sound record continuing the journal (the next record or a
// later one) begins at `at`.
bool sound_record_at(const JournalReplay &r, uint64_t at, uint64_t size, const ReadAt &read,
                     std::vector<uint8_t> *payload) {
    uint8_t raw[kJournalHeaderSize];
    JournalHeader h;
    if (at > size || size - at < kJournalHeaderSize || !read(at, raw, sizeof raw) ||
        !parse_journal_header(raw, sizeof raw, &h) || !r.continues(h) || h.size > kMaxJournalPayload ||
        h.size > size - at - kJournalHeaderSize)
        return false;
    payload->resize(h.size);
    return read(at + kJournalHeaderSize, payload->data(), h.size) && crc_holds(h, payload->data());
}

// The sound record of the file after `at` (where the record numbered
// next_sequence() should begin) up to the end of the file that continues
// the journal with the lowest sequence number, below `below` (0: none).
// Records of a file lie in the order of their numbers, each taking a
// header's bytes at least, so a record numbered past others found after it,
// or past what the bytes before it could hold, is not of this file: a page
// of an older file with the same id (begun in the same millisecond of a
// clock restarted) that was never written over. The headers of damaged
// samples of the file met before the record found, numbered below it, go
// to *lost in order: their time is kept.
uint64_t lowest_after(const JournalReplay &r, uint64_t at, uint64_t size, const ReadAt &read, uint64_t below,
                      std::vector<JournalHeader> *lost) {
    lost->clear();
    if (at >= size || size - at - 1 < kJournalHeaderSize) return 0;
    const uint64_t last = size - kJournalHeaderSize;
    std::vector<uint8_t> chunk, payload;
    std::vector<std::pair<uint64_t, JournalHeader>> damaged;
    uint64_t best_at = 0;
    uint64_t chunk_at = 0;
    for (uint64_t pos = at + 1; pos <= last;) {
        // past the first record found, records numbered lower are looked
        // for only so far (an older file's pages in a hole of the file are
        // never longer): a file damaged all over is walked in linear time
        if (best_at != 0 && pos - best_at > kLookPast) break;
        if (chunk.empty() || pos < chunk_at || pos + 3 > chunk_at + chunk.size()) {
            chunk_at = pos;
            chunk.resize(static_cast<size_t>(std::min<uint64_t>(kSearchChunk, size - pos)));
            if (!read(pos, chunk.data(), chunk.size())) return 0;
        }
        const uint8_t *here = chunk.data() + (pos - chunk_at);
        const size_t left = chunk.size() - static_cast<size_t>(pos - chunk_at);
        if (here[0] != kMagic[0]) {
            const void *k = std::memchr(here, kMagic[0], left);
            pos += k ? static_cast<uint64_t>(static_cast<const uint8_t *>(k) - here) : left;
            continue;
        }
        uint8_t raw[kJournalHeaderSize];
        JournalHeader h;
        if (left < 3 || std::memcmp(here, kMagic, 3) != 0 || !read(pos, raw, sizeof raw) ||
            !parse_journal_header(raw, sizeof raw, &h) || !r.continues(h) || h.sequence >= below) {
            ++pos;
            continue;
        }
        // the records numbered before it, the one at `at` included, take a
        // header's bytes each at least
        if ((uint64_t{h.sequence} - r.next_sequence()) * kJournalHeaderSize > pos - at) {
            ++pos;
            continue;
        }
        if (sound_record_at(r, pos, size, read, &payload)) {
            best_at = pos;
            below = h.sequence;
            if (h.sequence == r.next_sequence()) break;  // none can come before it
            // nothing inside a record that checks is another record
            pos += kJournalHeaderSize + h.size;
            continue;
        }
        if (h.kind != JournalKind::kSetup) damaged.emplace_back(pos, h);
        ++pos;
    }
    if (best_at == 0) return 0;
    for (const auto &[where, h] : damaged)
        if (where < best_at && h.sequence < below && (lost->empty() || h.sequence > lost->back().sequence))
            lost->push_back(h);
    return best_at;
}

// Where the record after the damaged one at `at` begins (0: nowhere).
// Where its length says, when a record there continues the journal; else
// (the length itself damaged, or the record after it lost as well: a page
// that never reached the card takes whole records with it) the sound
// record of the file further on with the lowest sequence number, searched
// for up to the end of the file. The headers of damaged samples of the
// file met on the way, in order, go to *lost: their time is kept.
uint64_t after_damaged(const JournalReplay &r, uint64_t at, uint32_t length, uint64_t size, const ReadAt &read,
                       std::vector<JournalHeader> *lost) {
    lost->clear();
    const uint64_t from = at + kJournalHeaderSize;
    if (from <= size && length <= size - from && size - from - length >= kJournalHeaderSize) {
        uint8_t raw[kJournalHeaderSize];
        JournalHeader h;
        const uint64_t next = from + length;
        if (read(next, raw, sizeof raw) && parse_journal_header(raw, sizeof raw, &h) && r.continues(h, 1) &&
            h.sequence == r.next_sequence() + 1)
            return next;
    }
    // from the byte after the damaged record's first: what looked like its
    // header may be bytes of no record
    return lowest_after(r, at, size, read, uint64_t{UINT32_MAX} + 1, lost);
}

}  // namespace

namespace {

// The walk from where *out stands.
void walk_on(uint64_t size, const ReadAt &read, JournalReplay *out) {
    std::vector<uint8_t> payload;
    std::vector<JournalHeader> lost;
    // the walk came to end() past a damaged record or bytes not of the file
    bool searched = false;
    for (;;) {
        const uint64_t at = out->end();
        uint8_t raw[kJournalHeaderSize];
        if (at > size || size - at < kJournalHeaderSize || !read(at, raw, sizeof raw)) return;
        JournalHeader h;
        const bool parsed = parse_journal_header(raw, sizeof raw, &h);
        // the length as written, whatever else in the header was hit
        const uint32_t length = kova::load_be32(raw + 20);
        Take t = Take::kDamaged;
        // a record of the file numbered past the next one right where the
        // last record walked ends, the records between taking no bytes: it
        // is not of this file
        const bool out_of_place = parsed && !searched && out->continues(h, 1);
        searched = false;
        if (out_of_place) {
            t = Take::kForeign;
        } else if (parsed && length <= kMaxJournalPayload && length <= size - at - kJournalHeaderSize) {
            payload.resize(length);
            if (!read(at + kJournalHeaderSize, payload.data(), length)) return;
            t = out->add(h, payload.data());
        }
        if (t == Take::kTaken || t == Take::kPassedOver) continue;
        if (t == Take::kEnd) return;
        // a damaged record, or bytes not of this file where its next record
        // should be (a page of an older file that was never written over):
        // the walk goes on at the next sound record of the file
        const uint64_t next = after_damaged(*out, at, length, size, read, &lost);
        if (next == 0) return;
        out->pass_over(parsed && t == Take::kDamaged && out->continues(h) ? &h : nullptr, next);
        for (const JournalHeader &l : lost) out->carry_lost(l);
        searched = true;
    }
}

// The page a card writes at once: a page lost or left from an older file
// takes a whole one.
constexpr uint64_t kCardPage = 4096;
// The writer's head: a 24-byte "ftyp", then the "mdat" header.
constexpr uint64_t kWriterMdatAt = 24;
// Enough for "ftyp", the "mdat" header and the first record's header.
constexpr size_t kHeadBytes = 256;

// True when walk a keeps more of the file than walk b: a picture to show
// first, then records.
bool keeps_more(const JournalReplay &a, const JournalReplay &b) {
    if (a.playable() != b.playable()) return a.playable();
    return a.records() > b.records();
}

}  // namespace

void walk_journal(const JournalStart &start, uint64_t size, const ReadAt &read, JournalReplay *out) {
    *out = JournalReplay(start);
    walk_on(size, read, out);
}

bool recover_journal(uint64_t size, const ReadAt &read, JournalReplay *out) {
    *out = JournalReplay();
    uint8_t head[kHeadBytes];
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size, sizeof head));
    if (!read(0, head, n)) return false;
    JournalStart start;
    const bool found = locate_journal(head, n, &start);
    if (!found) {
        // the head lost (a sector or page zeroed, or left from a file that
        // was not the writer's): the media data begins where the writer
        // puts it, and the walk finds the first sound record after it
        start.mdat_at = kWriterMdatAt;
        start.payload_at = kWriterMdatAt + 8;
        start.head_damaged = true;
        if (size < start.payload_at + kJournalHeaderSize) return false;
    }
    walk_journal(start, size, read, out);
    if (!found && out->records() == 0) return false;
    // the first page holds another file's records (an older recording's
    // head where this file's first page never reached the card): the walk
    // took that file, and every record it took began inside the page (the
    // last one may run past it, where the same bytes continue it: silence,
    // a still scene); walked again without it, the file's own records after
    // the page are kept
    if (out->last_at() < kCardPage && size > kCardPage && out->records() > 0) {
        JournalReplay other(start);
        other.keep_out(out->file_id());
        walk_on(size, read, &other);
        if (keeps_more(other, *out)) *out = std::move(other);
    }
    // samples came before the first set-up that checks (the set-up records
    // before them damaged): walked again with that set-up from the start,
    // they are kept too
    if (out->samples_before_setup()) {
        JournalReplay again(JournalStart{out->mdat_at(), out->payload_at(), out->head_damaged()});
        if (out->keeps_out()) again.keep_out(out->kept_out());
        again.set_up_from(*out);
        walk_on(size, read, &again);
        if (again.records() > out->records()) *out = std::move(again);
    }
    return true;
}

bool replay_file(const uint8_t *file, size_t n, JournalReplay *out) {
    return recover_journal(n, [file, n](uint64_t at, uint8_t *buf, size_t len) {
        if (at > n || len > n - at) return false;
        if (len) std::memcpy(buf, file + at, len);
        return true;
    }, out);
}

}  // namespace kova_mp4
