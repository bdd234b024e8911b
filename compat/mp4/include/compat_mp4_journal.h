// The recovery journal of a file written with MP4_CREATE_JOURNAL, as bytes
// in memory: its records, and the rebuilding of the movie from them when
// the file never got its "moov" (a power cut, a crash). No files here;
// compat_mp4.cc writes the records, the caller of the replay reads them.
//
// Inside "mdat", every sample is preceded by a record header, and whenever
// the movie's set-up changed since the last sample (a track, a parameter
// set, a level, a time scale) a set-up record comes first, whose payload is
// the movie's "moov" as it would be written with no samples. No sample
// table points at these bytes, so players step over them.
//
// Record header, 28 bytes, big-endian:
//   0  "kjr"            magic
//   3  kind             'M' set-up, 'S' sample, 'K' sync sample
//   4  u32 file id      the same in every record of one file
//   8  u32 sequence     0, 1, 2, ... in the order written
//   12 u32 track id     (set-up: 0)
//   16 u32 duration     in the track's time scale (set-up: 0)
//   20 u32 payload size
//   24 u32 CRC-32       (IEEE) of bytes 0-23 and the payload
// The file id and the sequence keep out records that were left on the card
// by an older, deleted file; the CRC keeps out a record whose bytes never
// reached the card or were damaged on it.
//
// Each set-up record is written twice, one copy right after the other (the
// second with the next sequence number): it is the only place that holds
// the parameter sets, and one damaged copy must not lose the recording.
// Readers take a set-up as often as it comes; files with one copy of it
// (or with no journal) read as before.
//
// The walk steps over a damaged record (its CRC fails, or its header does
// not parse) when the record after it lies where its length says, or, when
// the length itself was hit or the records after it were lost as well (a
// page of the file that never reached the card), where a search of the
// rest of the file for the sound record of the file with the lowest later
// sequence number finds it: a lost page loses only the records it held.
// Records of a file lie in the order of their numbers, each taking a
// header's bytes at least: one numbered past what the bytes before it
// could hold, or past one found after it, is an older file's that had the
// same id, and is stepped over.
// The records left out are counted (passed_over), each numbered one that
// is missing included.
#ifndef COMPAT_MP4_JOURNAL_H
#define COMPAT_MP4_JOURNAL_H

#include "compat_mp4_box.h"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace kova_mp4 {

constexpr size_t kJournalHeaderSize = 28;
// The largest payload a replay takes: far above any picture or key frame
// of a recording, and what a reader may hold in memory at once.
constexpr uint32_t kMaxJournalPayload = 16u << 20;

enum class JournalKind : uint8_t { kSetup = 'M', kSample = 'S', kSyncSample = 'K' };

struct JournalHeader {
    JournalKind kind = JournalKind::kSetup;
    uint32_t file_id = 0, sequence = 0, track = 0, duration = 0, size = 0, crc = 0;
};

// The header bytes of a record over this payload (CRC filled in).
Bytes serialize_journal_header(JournalKind kind, uint32_t file_id, uint32_t sequence, uint32_t track,
                               uint32_t duration, const uint8_t *payload, uint32_t size);
// False when the bytes are short, the magic is wrong or the kind unknown.
// The CRC is checked by the replay, which has the payload.
bool parse_journal_header(const uint8_t *p, size_t n, JournalHeader *out);

// The "moov" with no samples: the payload of a set-up record.
Bytes serialize_setup(const Movie &movie);

// Where the media data of a file begins: an optional "ftyp", then the
// "mdat" header (8 bytes). head holds the file's first n bytes. False when
// the file does not start so.
bool locate_mdat(const uint8_t *head, size_t n, uint64_t *mdat_at, uint64_t *payload_at);

// Where the journal of a file begins. With the head intact ("ftyp" and the
// "mdat" header, followed by the first set-up record) as locate_mdat finds
// it; with a damaged head (a bit flipped in a box size or type), at the
// first set-up record of sequence 0 within head, the "mdat" header taken to
// be the 8 bytes before it (and head_damaged set: the finish writes the
// head again). False when neither is found.
struct JournalStart {
    uint64_t mdat_at = 0, payload_at = 0;
    bool head_damaged = false;
};
bool locate_journal(const uint8_t *head, size_t n, JournalStart *out);

// What the replay did with a record.
enum class Take {
    kTaken,       // it is in the movie
    kPassedOver,  // a sound record of this file the movie cannot hold (a
                  // sample of a track no set-up declared, a picture before
                  // its track's first key frame or without parameter sets):
                  // the walk steps over it
    kDamaged,     // its CRC fails
    kForeign,     // sound, but not of this file (another file's, or one
                  // numbered before the records taken): the walk steps over
                  // it as over a damaged record
    kEnd,         // past what the format reaches: the walk ends
};

// The movie rebuilt record by record, from the first one on.
class JournalReplay {
public:
    // payload_at: where the first record starts (locate_mdat).
    explicit JournalReplay(uint64_t mdat_at = 0, uint64_t payload_at = 0);
    // From where locate_journal found the journal.
    explicit JournalReplay(const JournalStart &start);

    // Takes the record at file offset end(): its header and its payload.
    // Anything but kTaken leaves the movie as it was; kPassedOver moves
    // end() past the record. A record numbered past the next one is taken,
    // the records numbered before it counted as passed over.
    Take add(const JournalHeader &h, const uint8_t *payload);
    // True when a record with this header may come `after` or more records
    // after the next one (0: it is the next, or a later one): this file's
    // id (any id while none is known) and a sequence number that far on.
    bool continues(const JournalHeader &h, uint32_t after = 0) const;
    // Steps over the damaged record (or the bytes not of this file) at
    // end(), up to next_at, where the walk found the next record of the
    // file; the records lost are counted by its sequence number when it is
    // taken. h is what the damaged record's header says (null when it did
    // not parse or is not of this file): the time of a sample lost goes to
    // the sample before it on the same track.
    void pass_over(const JournalHeader *h, uint64_t next_at);
    // A sample of this file found damaged past the one at end() (its
    // header read, not counted here: the sequence numbers count it): its
    // time goes to the sample before it on the same track.
    void carry_lost(const JournalHeader &h);
    // The sequence number the next record has.
    uint32_t next_sequence() const { return next_sequence_; }
    // Records of the file with this id are not of this file (before the
    // walk: a walk that found another file first).
    void keep_out(uint32_t file_id);
    bool keeps_out() const { return keeps_out_; }
    uint32_t kept_out() const { return kept_out_; }
    // Begins with the first set-up the other replay took, as if it came
    // before the first record (before the walk).
    void set_up_from(const JournalReplay &other);
    // The file id of the records taken (when any was).
    uint32_t file_id() const { return file_id_; }
    // True when a sample of the file came before any set-up that checks.
    bool samples_before_setup() const { return samples_before_setup_; }

    // The end of the last record walked: where "moov" goes.
    uint64_t end() const { return end_; }
    // Where the last record of the file that checked begins (0: none did).
    uint64_t last_at() const { return last_at_; }
    uint64_t mdat_at() const { return mdat_at_; }
    // Where the first record begins: right after the "mdat" header.
    uint64_t payload_at() const { return payload_at_; }
    bool head_damaged() const { return head_damaged_; }
    // Records taken, and records stepped over (damaged or not holdable).
    size_t records() const { return records_; }
    size_t passed_over() const { return passed_over_; }
    // True when the movie holds a picture a player can show: a sample of
    // an H.264 track with its parameter sets, or a JPEG picture.
    bool playable() const;
    const Movie &movie() const { return movie_; }
    // Seconds the movie lasts (its longest track).
    double seconds() const;

private:
    bool take_setup(const uint8_t *payload, uint32_t size);
    bool take_sample(const JournalHeader &h, const uint8_t *payload);
    void step(uint64_t next_at);
    void carry(uint32_t track, uint32_t duration);

    Movie movie_;
    Movie first_setup_;
    uint64_t mdat_at_, payload_at_, end_;
    uint64_t last_at_ = 0;
    uint32_t next_sequence_ = 0;
    size_t records_ = 0, passed_over_ = 0;
    uint32_t file_id_ = 0;
    bool have_file_id_ = false;
    bool have_setup_ = false;
    bool have_first_setup_ = false;
    bool samples_before_setup_ = false;
    bool keeps_out_ = false;
    uint32_t kept_out_ = 0;
    bool head_damaged_ = false;
};

// Reads n bytes at a file offset into buf; false when they are not all
// there (the end of the file, or an error the caller keeps note of).
using ReadAt = std::function<bool(uint64_t at, uint8_t *buf, size_t n)>;

// Walks the journal of a file of file_size bytes from where locate_journal
// found it, record by record, stepping over damaged records and bytes not
// of this file, until no sound record of the file with a later sequence
// number follows (the end of what reached the card, a torn tail): nothing
// after the end it leaves is a record of the file that checks. The bytes come through read: the walk itself
// touches no file.
void walk_journal(const JournalStart &start, uint64_t file_size, const ReadAt &read, JournalReplay *out);

// What finishes a replayed file: "moov" written at moov_at (its video
// tracks without pictures left out, as the writer's close leaves them out), the
// "mdat" size (4 bytes) at mdat_at, the file cut at moov_at + moov.size(). When
// the head was damaged, head (the file's bytes up to the first record: an
// "ftyp" as the writer writes it, or a "free" box where that does not fit,
// then the "mdat" header with its size) is written at 0 as well.
struct FinishPlan {
    uint64_t moov_at = 0, mdat_at = 0;
    Bytes moov;
    uint8_t mdat_size[4] = {0, 0, 0, 0};
    Bytes head;
};
FinishPlan plan_finish(const JournalReplay &replay);

// Recovers the journal of a file of file_size bytes: finds its start in
// the file's head (locate_journal), or, where the head holds none (its
// first sector or page lost), takes the media data to begin where the
// writer puts it (after its 24-byte "ftyp"; head_damaged set), and walks it
// (walk_journal). Where that walk took only another file's records in the
// first page (an older recording's head left where this file's first page
// never reached the card), the walk that leaves that file out is taken when
// it keeps more; where samples came before the first set-up that checks
// (the set-up records before them damaged), they are taken with that
// set-up. False when neither a journal start nor any record is found (or
// the head does not read).
bool recover_journal(uint64_t file_size, const ReadAt &read, JournalReplay *out);

// Recovers the journal of a whole file in memory (tests, fuzzing).
bool replay_file(const uint8_t *file, size_t n, JournalReplay *out);

}  // namespace kova_mp4

#endif
