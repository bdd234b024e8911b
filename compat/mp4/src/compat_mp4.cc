// MP4 recording and playback calls over the box unit, with files opened by
// device path through the board seam.
#include "compat_mp4.h"

#include "board/board.h"
#include "compat_mp4_file.h"
#include "compat_mp4_journal.h"
#include "compat_mp4_test_hooks.h"
#include <kova/byte_order.h>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

using kova_mp4::Bytes;
using kova_mp4::Movie;
using kova_mp4::SampleEntry;
using kova_mp4::Track;

// file_of accepts a handle only while its first field holds this value; MP4Close zeroes the field
// before it lets the memory go.
constexpr uint32_t kMagic = 0x4B4D5034;  // "KMP4"
// The highest file position the media data may end at. Keeping data_end at or below it is what
// lets chunk offsets and the "mdat" size be stored in 32 bits.
constexpr uint64_t kMaxOffset = 0xFFFFFFFFull;
// Seconds from 1904-01-01 (the MP4 epoch) to 1970-01-01.
constexpr uint64_t kEpochDelta = 2082844800ull;

struct FileCloser {
    void operator()(FILE *f) const {
        if (f) fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// One struct serves both directions, and `writing` says which half is in use. In a writer,
// default_duration has one entry per track; in a reader, starts does. The other vector stays
// empty, so a call that indexes starts must first turn away a handle being written.
struct Mp4File {
    uint32_t magic = kMagic;
    bool writing = false;
    FilePtr fp;
    Movie movie;
    // writing
    std::vector<uint64_t> default_duration;  // per track, by id - 1
    kova_mp4::WriteOptions options;
    // mdat_at is the offset of the "mdat" header, whose size is patched at close. data_end is
    // where the next byte goes, and it moves only after a write that succeeded, so it may lie
    // behind the stream position once a write has failed.
    uint64_t mdat_at = 0;
    uint64_t data_end = 0;
    bool broken = false;  // a write failed: no more samples are taken
    // the recovery journal (MP4_CREATE_JOURNAL)
    bool journal = false;
    uint32_t journal_id = 0, journal_next = 0;
    bool setup_changed = true;  // a set-up record goes before the next sample
    // the set-up is written once more as the first record past this offset
    // (0: written), in a page of the card apart from its first two copies
    uint64_t setup_again_at = 0;
    // reading
    uint64_t file_size = 0;
    std::vector<std::vector<uint64_t>> starts;  // per track index
};

Mp4File *file_of(MP4FileHandle h) {
    auto *f = static_cast<Mp4File *>(h);
    return f && f->magic == kMagic ? f : nullptr;
}

// Null for a handle opened with MP4Read as well, so the writing calls fail on it just as they do
// on a null handle.
Mp4File *writer_of(MP4FileHandle h) {
    Mp4File *f = file_of(h);
    return f && f->writing ? f : nullptr;
}

// The writer, for a call that changes the movie's set-up: the journal
// records it again before the next sample.
Mp4File *setup_writer_of(MP4FileHandle h) {
    Mp4File *f = writer_of(h);
    // The flag goes up before the caller checks its own arguments. A call that is then refused
    // costs one more pair of set-up records before the next sample, and nothing else.
    if (f) f->setup_changed = true;
    return f;
}

// A file id for the journal: apart from any file written before on the card.
uint32_t new_journal_id() {
    static std::atomic<uint32_t> counter{0};
    const uint64_t ms = board_wall_ms();
    // The milliseconds are folded to 32 bits and multiplied by an odd number, which is one-to-one
    // in 32 bits, so different folds stay different. The counter separates files made within the
    // same millisecond: the second one's id differs from the first one's by 40503. The counter
    // begins at 0 again with each run of the program, so across runs only the clock keeps ids
    // apart.
    return static_cast<uint32_t>(ms ^ (ms >> 32)) * 2654435761u + counter.fetch_add(1) * 40503u;
}

// The track with this id, and its index in the movie; null when there is
// none. Written files number their tracks 1, 2, ...; read ones as stored.
Track *track_of(Mp4File *f, MP4TrackId id, size_t *index = nullptr) {
    // Taking null here lets callers nest the lookups, as in track_of(writer_of(h), id), and test
    // one result for a bad handle, the wrong mode and an unknown track.
    if (!f) return nullptr;
    for (size_t i = 0; i < f->movie.tracks.size(); ++i)
        if (f->movie.tracks[i].id == id) {
            if (index) *index = i;
            // This points into the tracks vector, so adding a track may move what it points at.
            // Use it within one call and do not keep it.
            return &f->movie.tracks[i];
        }
    return nullptr;
}

// True means only that stdio took the bytes. They may still sit in its buffer, and a full card can
// show up as late as the fflush in finish_write.
bool write_all(FILE *fp, const uint8_t *p, size_t n) { return n == 0 || fwrite(p, 1, n, fp) == n; }

// A new file at a device path, open for reading and writing; null with
// errno EEXIST when the path exists: a file there (a recording another
// handle may still be writing) is never truncated.
FILE *create_new(const char *path) {
    // O_EXCL makes the test for an existing file and the creation a single step, so no other
    // opener can slip in between.
    const int fd = board_open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    // fdopen does not truncate, even with a "w" mode; the file is empty because it was just
    // created.
    FILE *fp = fdopen(fd, "w+be");
    if (!fp) {
        // Closing the descriptor may set errno itself, so the reason fdopen gave is kept and put
        // back for the caller.
        const int e = errno;
        board_close(fd);
        errno = e;
    }
    return fp;
}

MP4TrackId add_track(Mp4File *f, const char *handler, uint32_t timescale, MP4Duration sample_duration,
                     SampleEntry entry) {
    // f is null when the handle was not a writer, so the calls that add tracks pass their lookup
    // straight in and need only check the id returned.
    if (!f || timescale == 0 || f->movie.tracks.size() >= kova_mp4::kMaxTracks) return MP4_INVALID_TRACK_ID;
    Track t;
    // Tracks are only ever appended, so in a written file id - 1 is the track's index, and 0 stays
    // free to mean "no track".
    t.id = static_cast<uint32_t>(f->movie.tracks.size() + 1);
    // Exactly four bytes are copied, so the source needs no terminator. The fifth byte of
    // t.handler stays 0, which makes it a string for MP4GetTrackType.
    std::memcpy(t.handler, handler, 4);
    t.timescale = timescale;
    t.entry = entry;
    f->movie.tracks.push_back(std::move(t));
    // Must grow in step with movie.tracks: MP4WriteSample looks up the default duration by the
    // track's index.
    f->default_duration.push_back(sample_duration);
    return f->movie.tracks.back().id;
}

void add_parameter_set(MP4FileHandle h, MP4TrackId id, const uint8_t *p, uint16_t n, bool sps) {
    Track *t = track_of(setup_writer_of(h), id);
    // The public calls return nothing, so a wrong track, an empty set, a repeated set or a full
    // list is dropped without a sign to the caller.
    if (!t || t->entry != SampleEntry::kAvc1 || !p || n == 0) return;
    std::vector<Bytes> &sets = sps ? t->sps : t->pps;
    Bytes set(p, p + n);
    for (const Bytes &s : sets)
        if (s == set) return;
    // avcC counts sequence parameter sets in 5 bits
    if (sets.size() >= (sps ? 31u : kova_mp4::kMaxParameterSets)) return;
    sets.push_back(std::move(set));
}

// Writes one journal record at the end of the data: its header, and its
// payload when write_payload (a sample's own bytes follow from the caller).
bool journal_record(Mp4File *f, kova_mp4::JournalKind kind, uint32_t track, uint32_t duration,
                    const uint8_t *payload, uint32_t size, bool write_payload) {
    // For a sample only the header is written here, though its CRC covers the payload too.
    // data_end then stands just past the header, which is the offset MP4WriteSample records for
    // the sample's bytes.
    const uint64_t written = kova_mp4::kJournalHeaderSize + (write_payload ? size : 0);
    // Nothing has been written yet at this point, so the stream and data_end still agree and
    // `broken` stays clear.
    if (f->data_end + written > kMaxOffset) return false;
    const Bytes h =
        kova_mp4::serialize_journal_header(kind, f->journal_id, f->journal_next, track, duration, payload, size);
    if (!write_all(f->fp.get(), h.data(), h.size()) || (write_payload && !write_all(f->fp.get(), payload, size))) {
        // An unknown part of the record may be in the file now. A later sample would land
        // somewhere other than data_end, so the flag stops all further ones.
        f->broken = true;
        return false;
    }
    ++f->journal_next;
    f->data_end += written;
    return true;
}

// The card writes 4 KiB pages: one lost or damaged page takes every record
// it holds.
constexpr uint64_t kCardPage = 4096;

// The journal's records before a sample: the set-up when it changed, twice
// (it alone holds the parameter sets: one damaged copy must not lose the
// recording), and once more as the first record of the next page of the
// card (a page lost, the file's first one above all, whose head is written
// again at the close, must not lose it either), then the sample's header.
bool journal_before(Mp4File *f, MP4TrackId track, uint32_t duration, bool sync, const uint8_t *p, uint32_t n) {
    // The extra copy is due once data_end has reached the page boundary noted below. If the set-up
    // has changed in the meantime, a fresh pair is written instead and a new boundary is set.
    const bool again = !f->setup_changed && f->setup_again_at != 0 && f->data_end >= f->setup_again_at;
    if (f->setup_changed || again) {
        const Bytes setup = kova_mp4::serialize_setup(f->movie);
        const auto size = static_cast<uint32_t>(setup.size());
        for (int copy = 0; copy < (again ? 1 : 2); ++copy)
            if (!journal_record(f, kova_mp4::JournalKind::kSetup, 0, 0, setup.data(), size, true)) return false;
        // Rounds data_end up to a page boundary. After the pair ends at 5000 this is (4999 / 4096
        // + 1) * 4096 = 8192. If the pair ends exactly at 4096 it is 4096, since the next record
        // already begins a new page; without the - 1 it would wait a whole page longer.
        f->setup_again_at = again ? 0 : ((f->data_end - 1) / kCardPage + 1) * kCardPage;
        // Cleared only after the copies are written, so if one is refused for lack of room, the
        // next sample tries the set-up again.
        f->setup_changed = false;
    }
    const auto kind = sync ? kova_mp4::JournalKind::kSyncSample : kova_mp4::JournalKind::kSample;
    return journal_record(f, kind, track, duration, p, n, false);
}

uint64_t file_length(FILE *fp) {
    // A failed seek and an empty file both give 0. load_movie then finds no box at all and refuses
    // the file for having no "moov".
    if (fseeko(fp, 0, SEEK_END) != 0) return 0;
    off_t n = ftello(fp);
    return n > 0 ? static_cast<uint64_t>(n) : 0;
}

bool read_at(FILE *fp, uint64_t at, uint8_t *buf, size_t n) {
    // Every read seeks first, so callers need not care where the previous read or file_length left
    // the stream.
    if (fseeko(fp, static_cast<off_t>(at), SEEK_SET) != 0) return false;
    return n == 0 || fread(buf, 1, n, fp) == n;
}

// Walks the top-level boxes, checking each size against the file, and
// parses the one "moov".
bool load_movie(FILE *fp, Movie *movie, uint64_t *file_size, std::string *err) {
    uint64_t size = file_length(fp);
    *file_size = size;
    uint64_t pos = 0, moov_at = 0;
    kova_mp4::BoxHeader moov;
    bool have_moov = false;
    while (pos < size) {
        uint8_t head[16];
        // A 64-bit box header takes 16 bytes, but a last box of 8 bytes leaves only 8 to read, so
        // the read is cut to what remains of the file.
        size_t got = static_cast<size_t>(std::min<uint64_t>(16, size - pos));
        kova_mp4::BoxHeader h;
        // The rest of the file is passed as the room for the box. An accepted size is at least its
        // header and at most that room, so pos moves forward each time and lands exactly on the
        // end of the file.
        if (!read_at(fp, pos, head, got) || !kova_mp4::parse_box_header(head, got, size - pos, &h)) {
            *err = "bad top-level box at offset " + std::to_string(pos);
            return false;
        }
        if (std::memcmp(h.type, "moov", 4) == 0) {
            if (have_moov) {
                *err = "two moov boxes";
                return false;
            }
            // The walk goes on after "moov" is found, so a second one, or a damaged box behind it,
            // still makes the file unreadable.
            have_moov = true;
            moov = h;
            moov_at = pos;
        }
        pos += h.size;
    }
    if (!have_moov) {
        *err = "no moov box (a recording that was not closed?)";
        return false;
    }
    uint64_t payload = moov.size - moov.header;
    // Checked before the buffer is allocated, because the size comes from the file and memory is
    // claimed on its word.
    if (payload > kova_mp4::kMaxMoovSize) {
        *err = "moov larger than this reader takes";
        return false;
    }
    Bytes buf(static_cast<size_t>(payload));
    if (!read_at(fp, moov_at + moov.header, buf.data(), buf.size())) {
        *err = "cannot read moov";
        return false;
    }
    return kova_mp4::parse_moov(buf.data(), buf.size(), size, movie, err);
}

}  // namespace

namespace kova_mp4 {

bool read_movie(const char *path, Movie *out, uint64_t *file_size, std::string *err) {
    FilePtr fp(path ? board_fopen(path, "rb") : nullptr);
    if (!fp) {
        *err = std::string("cannot open ") + (path ? path : "(null)");
        return false;
    }
    uint64_t size = 0;
    if (!load_movie(fp.get(), out, &size, err)) return false;
    // The size is optional for the caller and is written only when the whole movie was read.
    if (file_size) *file_size = size;
    return true;
}

// The options are looked at only in finish_write, so they may be set at any moment before
// MP4Close. Whatever is given for omit_empty_video_tracks, the close turns it on.
bool set_write_options(MP4FileHandle h, const WriteOptions &opt) {
    Mp4File *f = writer_of(h);
    if (!f) return false;
    f->options = opt;
    return true;
}

}  // namespace kova_mp4

extern "C" {

// ---- Writing --------------------------------------------------------------

MP4FileHandle MP4CreateEx(const char *fileName, uint32_t flags, int add_ftyp, int add_iods, char *majorBrand,
                          uint32_t minorVersion, char **compatibleBrands, uint32_t compatibleBrandsCount) {
    if (!fileName || (flags & ~MP4_CREATE_JOURNAL) != 0) return MP4_INVALID_FILE_HANDLE;
    std::unique_ptr<Mp4File> f(new (std::nothrow) Mp4File());
    if (!f) return MP4_INVALID_FILE_HANDLE;
    f->fp.reset(create_new(fileName));
    if (!f->fp) return MP4_INVALID_FILE_HANDLE;
    f->writing = true;
    f->journal = (flags & MP4_CREATE_JOURNAL) != 0;
    f->journal_id = new_journal_id();
    f->movie.has_iods = add_iods != 0;
    f->movie.creation_time = board_wall_ms() / 1000 + kEpochDelta;

    Bytes head;
    if (add_ftyp) {
        kova_mp4::FileType ft;
        // The minor version counts only together with a four-character major brand; otherwise
        // "mp42" with minor 0 stays.
        if (majorBrand && std::strlen(majorBrand) == 4) {
            std::memcpy(ft.major, majorBrand, 4);
            ft.minor = minorVersion;
        }
        if (compatibleBrands && compatibleBrandsCount > 0) {
            // A given list replaces the default brands and is not added to them; null entries in
            // it are skipped.
            ft.compatible.clear();
            for (uint32_t i = 0; i < compatibleBrandsCount; ++i)
                if (compatibleBrands[i]) ft.compatible.emplace_back(compatibleBrands[i]);
        }
        head = kova_mp4::serialize_ftyp(ft);
    }
    f->mdat_at = head.size();
    // the size is set at close, when the samples are all in
    static const uint8_t mdat[8] = {0, 0, 0, 8, 'm', 'd', 'a', 't'};
    head.insert(head.end(), mdat, mdat + 8);
    if (!write_all(f->fp.get(), head.data(), head.size())) return MP4_INVALID_FILE_HANDLE;
    // With the default 24-byte "ftyp", mdat_at is 24 and the first sample or journal record goes
    // to 32. Without "ftyp" they are 0 and 8.
    f->data_end = head.size();
    return f.release();
}

bool MP4SetTimeScale(MP4FileHandle hFile, uint32_t value) {
    Mp4File *f = setup_writer_of(hFile);
    if (!f || value == 0) return false;
    f->movie.timescale = value;
    return true;
}

bool MP4SetCreationTime(MP4FileHandle hFile, uint64_t posixSeconds) {
    Mp4File *f = setup_writer_of(hFile);
    if (!f) return false;
    f->movie.creation_time = posixSeconds + kEpochDelta;
    return true;
}

MP4TrackId MP4AddVideoTrack(MP4FileHandle hFile, uint32_t timeScale, MP4Duration sampleDuration, uint16_t width,
                            uint16_t height, uint8_t videoType) {
    Mp4File *f = setup_writer_of(hFile);
    // f may be null here. add_track then returns the invalid id, and the check that follows keeps
    // f from being used.
    MP4TrackId id = add_track(f, "vide", timeScale, sampleDuration, SampleEntry::kMp4v);
    if (id == MP4_INVALID_TRACK_ID) return id;
    Track &t = f->movie.tracks.back();
    t.width = width;
    t.height = height;
    t.object_type = videoType;
    return id;
}

MP4TrackId MP4AddH264VideoTrack(MP4FileHandle hFile, uint32_t timeScale, MP4Duration sampleDuration,
                                uint16_t width, uint16_t height, uint8_t AVCProfileIndication,
                                uint8_t profile_compat, uint8_t AVCLevelIndication,
                                uint8_t sampleLenFieldSizeMinusOne) {
    // NAL lengths of 1, 2 or 4 bytes
    if (sampleLenFieldSizeMinusOne > 3 || sampleLenFieldSizeMinusOne == 2) return MP4_INVALID_TRACK_ID;
    Mp4File *f = setup_writer_of(hFile);
    MP4TrackId id = add_track(f, "vide", timeScale, sampleDuration, SampleEntry::kAvc1);
    if (id == MP4_INVALID_TRACK_ID) return id;
    Track &t = f->movie.tracks.back();
    t.width = width;
    t.height = height;
    t.avc_profile = AVCProfileIndication;
    t.avc_compat = profile_compat;
    t.avc_level = AVCLevelIndication;
    t.avc_length_size_minus_one = sampleLenFieldSizeMinusOne;
    t.has_avcc = true;
    return id;
}

void MP4AddH264SequenceParameterSet(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t *pSequence,
                                    uint16_t sequenceLen) {
    add_parameter_set(hFile, trackId, pSequence, sequenceLen, true);
}

void MP4AddH264PictureParameterSet(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t *pPict,
                                   uint16_t pictLen) {
    add_parameter_set(hFile, trackId, pPict, pictLen, false);
}

void MP4SetVideoProfileLevel(MP4FileHandle hFile, uint8_t value) {
    if (Mp4File *f = setup_writer_of(hFile)) f->movie.visual_level = value;
}

void MP4SetAudioProfileLevel(MP4FileHandle hFile, uint8_t value) {
    if (Mp4File *f = setup_writer_of(hFile)) f->movie.audio_level = value;
}

MP4TrackId MP4AddAudioTrack(MP4FileHandle hFile, uint32_t timeScale, MP4Duration sampleDuration,
                            uint8_t audioType) {
    Mp4File *f = setup_writer_of(hFile);
    MP4TrackId id = add_track(f, "soun", timeScale, sampleDuration, SampleEntry::kMp4a);
    if (id == MP4_INVALID_TRACK_ID) return id;
    f->movie.tracks.back().object_type = audioType;
    return id;
}

bool MP4SetTrackESConfiguration(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t *pConfig,
                                uint32_t configSize) {
    Track *t = track_of(setup_writer_of(hFile), trackId);
    // Only these two kinds of sample entry carry the stream descriptor that holds the
    // configuration.
    if (!t || (t->entry != SampleEntry::kMp4a && t->entry != SampleEntry::kMp4v)) return false;
    // a descriptor length holds at most 2^28 - 1; keep well inside one moov
    if ((!pConfig && configSize) || configSize > 0xFFFF) return false;
    // A size of 0 is allowed, with or without a pointer, and empties a configuration set earlier.
    t->es_config.assign(pConfig, pConfig + configSize);
    return true;
}

MP4TrackId MP4AddTrack(MP4FileHandle hFile, const char *type, uint32_t timeScale) {
    if (!type || std::strlen(type) == 0 || std::strlen(type) > 4) return MP4_INVALID_TRACK_ID;
    // Shorter names are padded with spaces: "abc" is stored as "abc ". matches compares all four
    // characters, so a lookup has to pass the padded form.
    char handler[4] = {' ', ' ', ' ', ' '};
    std::memcpy(handler, type, std::strlen(type));
    // With the invalid duration as its default, a sample written to this track without a duration
    // fails the range check in MP4WriteSample.
    return add_track(setup_writer_of(hFile), handler, timeScale, MP4_INVALID_DURATION, SampleEntry::kNone);
}

bool MP4WriteSample(MP4FileHandle hFile, MP4TrackId trackId, const uint8_t *pBytes, uint32_t numBytes,
                    MP4Duration duration, MP4Duration renderingOffset, bool isSyncSample) {
    Mp4File *f = writer_of(hFile);
    size_t index = 0;
    Track *t = track_of(f, trackId, &index);
    if (!t || f->broken || (!pBytes && numBytes) || renderingOffset != 0) return false;
    // The default is taken first and range-checked afterwards, because it was stored as 64 bits
    // and never checked when the track was added.
    if (duration == MP4_INVALID_DURATION) duration = f->default_duration[index];
    if (duration > 0xFFFFFFFFull) return false;  // also the unset default
    if (t->sizes.size() >= kova_mp4::kMaxSamplesPerTrack) return false;
    const uint64_t header = f->journal ? kova_mp4::kJournalHeaderSize : 0;
    // Refuses a sample that cannot fit before any byte goes out. The set-up records that may come
    // first are not counted yet, so the room is checked once more after the journal has written.
    if (f->data_end + header + numBytes > kMaxOffset) return false;
    if (f->journal && !journal_before(f, trackId, static_cast<uint32_t>(duration), isSyncSample, pBytes, numBytes))
        return false;
    if (f->data_end + numBytes > kMaxOffset) {
        // The header already in the file announces a payload that will not follow, so any later
        // record would be misplaced behind it.
        f->broken = true;  // a set-up record took the room: the header is written
        return false;
    }
    if (!write_all(f->fp.get(), pBytes, numBytes)) {
        // Part of the sample may have reached the file while data_end still marks its start;
        // finish_write puts "moov" over those bytes.
        f->broken = true;
        return false;
    }
    // The four lists grow together, and only once the bytes are written, so after a failure they
    // still have equal lengths. The offset is that of the sample's own bytes: with the default
    // "ftyp" and no journal, a first sample of 1000 bytes is at 32 and the next at 1032. With a
    // journal, the record headers and set-ups push it further on.
    t->sizes.push_back(numBytes);
    t->offsets.push_back(f->data_end);
    t->durations.push_back(static_cast<uint32_t>(duration));
    t->sync.push_back(isSyncSample ? 1 : 0);
    f->data_end += numBytes;
    return true;
}

static void finish_write(Mp4File *f) {
    FILE *fp = f->fp.get();
    kova_mp4::WriteOptions opt = f->options;
    // Applies to every file closed here; a video track without a picture would make readers refuse
    // the others as well.
    opt.omit_empty_video_tracks = true;
    Bytes moov = kova_mp4::serialize_moov(f->movie, opt);
    // Counts the 8-byte header too: one sample of 1000 bytes ends at 1032, and 1032 - 24 = 1008.
    // It fits in 32 bits because data_end never passes kMaxOffset.
    uint64_t mdat = f->data_end - f->mdat_at;
    uint8_t size[4];
    kova::store_be32(size, static_cast<uint32_t>(mdat));
    // After a failed write the file may hold part of a sample past data_end:
    // the movie box goes over it and the file is cut after the movie box.
    if (fflush(fp) != 0 || fseeko(fp, static_cast<off_t>(f->data_end), SEEK_SET) != 0) return;
    // "moov" goes in before the "mdat" size is patched. If this write fails, the header still says
    // 8 bytes, as in a file that was never closed.
    if (!write_all(fp, moov.data(), moov.size())) return;
    if (fseeko(fp, static_cast<off_t>(f->mdat_at), SEEK_SET) != 0 || !write_all(fp, size, 4)) return;
    if (fflush(fp) != 0) return;
    // Only a failed write can leave bytes beyond the end of "moov"; otherwise "moov" is the end of
    // the file. The flush has to come first, so that no buffered bytes are written after the cut.
    if (f->broken && ftruncate(fileno(fp), static_cast<off_t>(f->data_end + moov.size())) != 0) return;
}

void MP4Close(MP4FileHandle hFile, uint32_t flags) {
    // Takes the handle over, so memory and stream are released on every path. Closing a null
    // handle does nothing.
    std::unique_ptr<Mp4File> f(file_of(hFile));
    if (!f) return;
    if (f->writing) finish_write(f.get());
    f->magic = 0;
}

// ---- Reading --------------------------------------------------------------

MP4FileHandle MP4Read(const char *fileName) {
    if (!fileName) return MP4_INVALID_FILE_HANDLE;
    std::unique_ptr<Mp4File> f(new (std::nothrow) Mp4File());
    if (!f) return MP4_INVALID_FILE_HANDLE;
    f->fp.reset(board_fopen(fileName, "rb"));
    if (!f->fp) return MP4_INVALID_FILE_HANDLE;
    std::string err;
    if (!load_movie(f->fp.get(), &f->movie, &f->file_size, &err)) return MP4_INVALID_FILE_HANDLE;
    for (const Track &t : f->movie.tracks) {
        // Start times are running sums, made once so that seeking needs no adding up: durations
        // 40, 40, 50 give 0, 40, 80. Even 2^20 samples of the longest 32-bit duration stay below
        // 2^52, so the sum cannot overflow.
        std::vector<uint64_t> s(t.durations.size());
        uint64_t at = 0;
        for (size_t i = 0; i < s.size(); ++i) {
            s[i] = at;
            at += t.durations[i];
        }
        f->starts.push_back(std::move(s));
    }
    return f.release();
}

static bool matches(const Track &t, const char *type, uint8_t subType) {
    // A null type and a subType of 0 each mean "no condition".
    if (type && std::strncmp(t.handler, type, 4) != 0) return false;
    return subType == 0 || t.object_type == subType;
}

uint32_t MP4GetNumberOfTracks(MP4FileHandle hFile, const char *type, uint8_t subType) {
    Mp4File *f = file_of(hFile);
    if (!f) return 0;
    uint32_t n = 0;
    for (const Track &t : f->movie.tracks) n += matches(t, type, subType) ? 1 : 0;
    return n;
}

MP4TrackId MP4FindTrackId(MP4FileHandle hFile, uint16_t index, const char *type, uint8_t subType) {
    Mp4File *f = file_of(hFile);
    if (!f) return MP4_INVALID_TRACK_ID;
    // Counts matching tracks only, since n++ is reached only after a match. For tracks "vide",
    // "soun", "vide", index 1 with type "vide" gives the third track.
    uint32_t n = 0;
    for (const Track &t : f->movie.tracks)
        if (matches(t, type, subType) && n++ == index) return t.id;
    return MP4_INVALID_TRACK_ID;
}

static const Track *find_track(MP4FileHandle h, MP4TrackId id, size_t *index = nullptr) {
    return track_of(file_of(h), id, index);
}

const char *MP4GetTrackType(MP4FileHandle hFile, MP4TrackId trackId) {
    const Track *t = find_track(hFile, trackId);
    return t ? t->handler : nullptr;
}

MP4Duration MP4GetTrackDuration(MP4FileHandle hFile, MP4TrackId trackId) {
    Mp4File *f = file_of(hFile);
    const Track *t = find_track(hFile, trackId);
    if (!t) return 0;
    // The duration field is not filled in while a file is being written, so it is summed from the
    // samples so far.
    return f->writing ? t->sum_durations() : t->duration;
}

uint32_t MP4GetTrackTimeScale(MP4FileHandle hFile, MP4TrackId trackId) {
    const Track *t = find_track(hFile, trackId);
    return t ? t->timescale : 0;
}

MP4SampleId MP4GetTrackNumberOfSamples(MP4FileHandle hFile, MP4TrackId trackId) {
    const Track *t = find_track(hFile, trackId);
    return t ? static_cast<MP4SampleId>(t->sizes.size()) : 0;
}

double MP4GetTrackVideoFrameRate(MP4FileHandle hFile, MP4TrackId trackId) {
    const Track *t = find_track(hFile, trackId);
    MP4Duration d = MP4GetTrackDuration(hFile, trackId);
    if (!t || d == 0) return 0.0;
    // For example, 250 samples over 10000 ticks at 1000 ticks per second give 250 * 1000 / 10000 =
    // 25.
    return static_cast<double>(t->sizes.size()) * t->timescale / static_cast<double>(d);
}

static bool copy_sets(const std::vector<Bytes> &sets, uint8_t ***list, uint32_t **sizes) {
    *list = static_cast<uint8_t **>(calloc(sets.size() + 1, sizeof(uint8_t *)));
    *sizes = static_cast<uint32_t *>(calloc(sets.size() + 1, sizeof(uint32_t)));
    // calloc cleared both arrays, so a list given up halfway still ends with NULL and can be
    // released as it is.
    if (!*list || !*sizes) return false;
    // An empty set still gets one byte, because malloc(0) may return null, and a null entry would
    // end the list early.
    for (size_t i = 0; i < sets.size(); ++i) {
        (*list)[i] = static_cast<uint8_t *>(malloc(sets[i].size() ? sets[i].size() : 1));
        if (!(*list)[i]) return false;
        if (!sets[i].empty()) std::memcpy((*list)[i], sets[i].data(), sets[i].size());
        (*sizes)[i] = static_cast<uint32_t>(sets[i].size());
    }
    return true;
}

bool MP4GetTrackH264SeqPictHeaders(MP4FileHandle hFile, MP4TrackId trackId, uint8_t ***pSeqHeaders,
                                   uint32_t **pSeqHeaderSize, uint8_t ***pPictHeader,
                                   uint32_t **pPictHeaderSize) {
    const Track *t = find_track(hFile, trackId);
    if (!t || t->entry != SampleEntry::kAvc1 || !t->has_avcc || !pSeqHeaders || !pSeqHeaderSize || !pPictHeader ||
        !pPictHeaderSize)
        return false;
    *pSeqHeaders = nullptr;
    *pSeqHeaderSize = nullptr;
    *pPictHeader = nullptr;
    *pPictHeaderSize = nullptr;
    if (!copy_sets(t->sps, pSeqHeaders, pSeqHeaderSize) || !copy_sets(t->pps, pPictHeader, pPictHeaderSize)) {
        // The four outputs were set to null beforehand, so this also works when the picture sets
        // were never reached.
        MP4FreeH264SeqPictHeaders(*pSeqHeaders, *pSeqHeaderSize, *pPictHeader, *pPictHeaderSize);
        *pSeqHeaders = *pPictHeader = nullptr;
        *pSeqHeaderSize = *pPictHeaderSize = nullptr;
        return false;
    }
    return true;
}

void MP4FreeH264SeqPictHeaders(uint8_t **pSeqHeaders, uint32_t *pSeqHeaderSize, uint8_t **pPictHeader,
                               uint32_t *pPictHeaderSize) {
    for (uint8_t **list : {pSeqHeaders, pPictHeader}) {
        // Either list may be null, as after a failed copy; free takes null for the size arrays
        // too.
        if (!list) continue;
        for (size_t i = 0; list[i]; ++i) free(list[i]);
        free(list);
    }
    free(pSeqHeaderSize);
    free(pPictHeaderSize);
}

bool MP4ReadSample(MP4FileHandle hFile, MP4TrackId trackId, MP4SampleId sampleId, uint8_t **ppBytes,
                   uint32_t *pNumBytes, MP4Timestamp *pStartTime, MP4Duration *pDuration,
                   MP4Duration *pRenderingOffset, bool *pIsSyncSample) {
    Mp4File *f = file_of(hFile);
    size_t index = 0;
    const Track *t = find_track(hFile, trackId, &index);
    // A writer is refused because its starts list is empty and its stream has to stay at the end
    // of the data.
    if (!t || f->writing || !ppBytes || !pNumBytes || sampleId == 0 || sampleId > t->sizes.size())
        return false;
    size_t i = sampleId - 1;
    uint32_t size = t->sizes[i];
    uint8_t *buf = *ppBytes;
    bool own = buf == nullptr;
    if (own) {
        // An empty sample still gets a real pointer, so the caller has something to free in every
        // successful case.
        buf = static_cast<uint8_t *>(malloc(size ? size : 1));
        if (!buf) return false;
    } else if (*pNumBytes < size) {
        // The caller's buffer is too small. *pNumBytes is left as it was, so it does not tell the
        // size needed.
        return false;
    }
    // The file was checked at open, but may have been cut since.
    if (!read_at(f->fp.get(), t->offsets[i], buf, size)) {
        // Only a buffer made here is freed; the caller's own stays with the caller, though part of
        // it may have been overwritten.
        if (own) free(buf);
        return false;
    }
    *ppBytes = buf;
    *pNumBytes = size;
    if (pStartTime) *pStartTime = f->starts[index][i];
    if (pDuration) *pDuration = t->durations[i];
    if (pRenderingOffset) *pRenderingOffset = 0;
    if (pIsSyncSample) *pIsSyncSample = t->sync[i] != 0;
    return true;
}

MP4Timestamp MP4GetSampleTime(MP4FileHandle hFile, MP4TrackId trackId, MP4SampleId sampleId) {
    Mp4File *f = file_of(hFile);
    size_t index = 0;
    const Track *t = find_track(hFile, trackId, &index);
    if (!t || f->writing || sampleId == 0 || sampleId > t->sizes.size()) return MP4_INVALID_TIMESTAMP;
    return f->starts[index][sampleId - 1];
}

MP4SampleId MP4GetSampleIdFromTime(MP4FileHandle hFile, MP4TrackId trackId, MP4Timestamp when,
                                   bool wantSyncSample) {
    Mp4File *f = file_of(hFile);
    size_t index = 0;
    const Track *t = find_track(hFile, trackId, &index);
    // Testing for an empty track first is what allows the back() calls. The end is exclusive: with
    // starts 0, 40, 80 and a last duration of 50, 129 is inside and 130 is not.
    if (!t || f->writing || t->sizes.empty() || when >= f->starts[index].back() + t->durations.back())
        return MP4_INVALID_SAMPLE_ID;
    // the last sample that starts at or before `when`
    const std::vector<uint64_t> &starts = f->starts[index];
    // upper_bound gives the first start after `when`, and one step back is the sample sought: with
    // starts 0, 40, 80, `when` 40 gives index 1. The first start is 0, so the subtraction cannot
    // go below zero. Among samples with equal starts, the last one is chosen.
    size_t i = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), when) - starts.begin()) - 1;
    // Steps back until a sync sample is met. The test on i comes before its decrement takes
    // effect, so reaching index 0 without one ends the search and i never wraps into use.
    if (wantSyncSample)
        while (!t->sync[i])
            if (i-- == 0) return MP4_INVALID_SAMPLE_ID;
    return static_cast<MP4SampleId>(i + 1);
}

}  // extern "C"
