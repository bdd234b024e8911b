// MP4 boxes as bytes in memory: the movie record, its serialisation into
// "ftyp" and "moov", and the checked parsing of box headers and of "moov".
// No files here; compat_mp4.cc does the I/O.
#ifndef COMPAT_MP4_BOX_H
#define COMPAT_MP4_BOX_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kova_mp4 {

using Bytes = std::vector<uint8_t>;

// Bounds that keep a hostile file from making the reader allocate without
// limit. Recordings hold at most a few thousand samples per track.
constexpr uint64_t kMaxMoovSize = 64ull << 20;
constexpr uint32_t kMaxTracks = 64;
constexpr uint32_t kMaxSamplesPerTrack = 1u << 20;
constexpr uint32_t kMaxParameterSets = 32;

enum class SampleEntry {
    kNone,   // generic track: written as one minimal entry named by the
             // handler; read from a file whose description has no entries
    kAvc1,   // H.264 with avcC
    kMp4a,   // MPEG-4 audio with esds
    kMp4v,   // MPEG-4 visual (JPEG) with esds
    kOther,  // read from a file: an entry this reader does not interpret
};

struct Track {
    uint32_t id = 0;
    char handler[5] = {0, 0, 0, 0, 0};
    uint32_t timescale = 0;
    uint64_t duration = 0;  // media duration (mdhd), in timescale units
    SampleEntry entry = SampleEntry::kNone;
    char entry_type[5] = {0, 0, 0, 0, 0};  // as read
    uint16_t width = 0, height = 0;
    // avcC (has_avcc: the sample entry holds one)
    bool has_avcc = false;
    uint8_t avc_profile = 0, avc_compat = 0, avc_level = 0;
    uint8_t avc_length_size_minus_one = 3;
    std::vector<Bytes> sps, pps;
    // esds
    uint8_t object_type = 0;
    Bytes es_config;
    // mp4a
    uint16_t channels = 2, sample_bits = 16;

    // The samples, one element each: size, file offset, duration, sync.
    std::vector<uint32_t> sizes;
    std::vector<uint64_t> offsets;
    std::vector<uint32_t> durations;
    std::vector<uint8_t> sync;

    uint64_t sum_durations() const;
};

struct Movie {
    uint32_t timescale = 1000;
    uint64_t creation_time = 0;  // seconds since 1904-01-01
    bool has_iods = false;
    uint8_t od_level = 0xFF, scene_level = 0xFF, audio_level = 0xFF, visual_level = 0xFF,
            graphics_level = 0xFF;
    std::vector<Track> tracks;

    const Track *find(uint32_t id) const;
};

struct FileType {
    char major[4] = {'m', 'p', '4', '2'};
    uint32_t minor = 0;
    std::vector<std::string> compatible = {"mp42", "isom"};
};

struct WriteOptions {
    // Leaves out tracks whose handler is not "vide" or "soun" (the "priv"
    // track), so that general-purpose tools can open the file in tests.
    bool omit_private_tracks = false;
    // Leaves out video tracks that hold no picture: a reader cannot tell
    // the pixel format of a picture stream it has not one frame of (ffmpeg
    // refuses the whole file, for a JPEG or an H.264 track alike), and
    // there is nothing to show in it. An empty sound track is kept: its
    // configuration tells readers all they need. The tracks kept keep
    // their ids.
    bool omit_empty_video_tracks = false;
};

Bytes serialize_ftyp(const FileType &ft);
// The whole "moov" box. Track durations in "mdhd" are the sums of the
// sample durations; "tkhd" and "mvhd" durations are those in the movie time
// scale. Chunks are runs of samples that lie back to back in the file.
Bytes serialize_moov(const Movie &movie, const WriteOptions &opt = WriteOptions());

struct BoxHeader {
    char type[5] = {0, 0, 0, 0, 0};
    uint64_t size = 0;     // whole box, header included
    uint32_t header = 0;   // 8, or 16 with a 64-bit size
};

// Parses a box header at p (avail bytes readable) for a box that may extend
// at most `room` bytes (what is left of its parent or of the file). Size 0
// ("to the end") takes all of room. False when the header is cut or the
// size is below the header or beyond room.
bool parse_box_header(const uint8_t *p, size_t avail, uint64_t room, BoxHeader *out);

// Parses the payload of "moov" (after its header). Every sample's bytes must
// lie within [0, file_size). On failure returns false with a reason.
bool parse_moov(const uint8_t *payload, size_t size, uint64_t file_size, Movie *out, std::string *err);

}  // namespace kova_mp4

#endif
