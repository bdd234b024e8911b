// libFuzzer target for the recovery journal of an MP4 recording: the input
// is a whole file as a power cut may leave it, its head or records perhaps
// damaged or lost, replayed record by record (replay_file: from whichever
// set-up record checks, stepping over damaged records and another file's
// head), and what the finish plan writes.
//
// Invariants: the replay ends inside the file and never before the media
// data; every sample it lists lies inside the file, past its own record
// header; the finished file (input up to "moov", the "mdat" size, the
// plan's "moov") parses to the same sample tables, less its video tracks
// without pictures; a rebuilt head ends where the first
// record begins, with an "mdat" that reaches the plan's "moov"; no record
// of the file that checks, numbered from the next one the walk expected and
// with room before it for the records numbered between, lies past where
// the walk ended (the finish would cut it off).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "compat_mp4_box.h"
#include "compat_mp4_journal.h"

namespace {

// The finished movie b holds every track of a but its video tracks without
// pictures, with the same samples.
void same_samples(const kova_mp4::Movie &a, const kova_mp4::Movie &b) {
    size_t j = 0;
    for (const kova_mp4::Track &x : a.tracks) {
        if (x.sizes.empty() && std::memcmp(x.handler, "vide", 4) == 0) continue;
        if (j >= b.tracks.size()) abort();
        const kova_mp4::Track &y = b.tracks[j++];
        if (x.id != y.id || x.sizes != y.sizes || x.offsets != y.offsets || x.durations != y.durations ||
            x.sync != y.sync)
            abort();
    }
    if (j != b.tracks.size()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kova_mp4::JournalReplay r;
    if (!kova_mp4::replay_file(data, size, &r)) return 0;
    // where the head places the journal, or (the head lost) where the
    // writer puts it
    kova_mp4::JournalStart start;
    if (kova_mp4::locate_journal(data, std::min<size_t>(size, 256), &start)) {
        if (r.mdat_at() != start.mdat_at || r.payload_at() != start.payload_at) abort();
    } else if (r.mdat_at() != 24 || !r.head_damaged() || r.records() == 0) {
        abort();
    }
    const uint64_t payload_at = r.payload_at();
    if (r.end() < payload_at || r.end() > size || payload_at != r.mdat_at() + 8) abort();
    for (const kova_mp4::Track &t : r.movie().tracks)
        for (size_t i = 0; i < t.sizes.size(); ++i)
            if (t.offsets[i] < payload_at + kova_mp4::kJournalHeaderSize || t.offsets[i] + t.sizes[i] > r.end())
                abort();
    for (uint64_t at = r.end(); at + kova_mp4::kJournalHeaderSize <= size; ++at) {
        kova_mp4::JournalHeader h;
        if (!kova_mp4::parse_journal_header(data + at, size - at, &h) || !r.continues(h) ||
            h.size > size - at - kova_mp4::kJournalHeaderSize || h.size > kova_mp4::kMaxJournalPayload)
            continue;
        // the records numbered before it take a header's bytes each at least
        if ((uint64_t{h.sequence} - r.next_sequence()) * kova_mp4::kJournalHeaderSize > at - r.end()) continue;
        const uint8_t *payload = data + at + kova_mp4::kJournalHeaderSize;
        const kova_mp4::Bytes again =
            kova_mp4::serialize_journal_header(h.kind, h.file_id, h.sequence, h.track, h.duration, payload, h.size);
        if (std::memcmp(again.data(), data + at, again.size()) == 0) abort();
    }
    if (!r.playable()) return 0;
    const kova_mp4::FinishPlan p = kova_mp4::plan_finish(r);
    kova_mp4::Bytes done(data, data + p.moov_at);
    std::memcpy(done.data() + p.mdat_at, p.mdat_size, 4);
    // a rebuilt head covers the bytes up to the first record exactly
    if (!p.head.empty()) {
        if (p.head.size() != payload_at) abort();
        std::memcpy(done.data(), p.head.data(), p.head.size());
        kova_mp4::BoxHeader mdat;
        if (!kova_mp4::parse_box_header(done.data() + p.mdat_at, done.size() - p.mdat_at, done.size() - p.mdat_at,
                                        &mdat) ||
            std::memcmp(mdat.type, "mdat", 4) != 0 || p.mdat_at + mdat.size != p.moov_at)
            abort();
    }
    done.insert(done.end(), p.moov.begin(), p.moov.end());
    kova_mp4::BoxHeader h;
    if (!kova_mp4::parse_box_header(p.moov.data(), p.moov.size(), p.moov.size(), &h)) abort();
    kova_mp4::Movie again;
    std::string err;
    if (!kova_mp4::parse_moov(p.moov.data() + h.header, p.moov.size() - h.header, done.size(), &again, &err)) abort();
    same_samples(r.movie(), again);
    return 0;
}
