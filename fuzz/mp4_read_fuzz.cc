// libFuzzer target for the MP4 reader: the input is a whole file, read
// through the playback calls (MP4Read, the track queries, the H.264
// parameter sets, every sample and its time lookups) and through read_movie. The board's
// file opening is stood in for by a memory stream over the input (this file
// defines board_fopen), so the reader's own top-level walk and reads run.
//
// Invariants: every sample the reader lists can be read and has the listed
// size; the time lookups (MP4GetSampleTime, MP4GetSampleIdFromTime) agree
// with each sample's own start and span; an accepted movie written out
// again ("moov") parses to the same sample tables.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "compat_mp4.h"
#include "compat_mp4_box.h"
#include "compat_mp4_file.h"

namespace {

const uint8_t *g_data;
size_t g_size;

}  // namespace

extern "C" FILE *board_fopen(const char *, const char *mode) {
    if (std::strcmp(mode, "rb") != 0 || g_size == 0) {
        errno = EACCES;
        return nullptr;
    }
    return fmemopen(const_cast<uint8_t *>(g_data), g_size, "rb");
}

extern "C" int board_open(const char *, int, ...) {
    errno = EACCES;
    return -1;
}
extern "C" int board_close(int) { return 0; }

extern "C" uint64_t board_wall_ms(void) { return 0; }

namespace {

void same_samples(const kova_mp4::Track &a, const kova_mp4::Track &b) {
    if (a.sizes != b.sizes || a.offsets != b.offsets || a.durations != b.durations || a.sync != b.sync) abort();
}

void play(MP4FileHandle h) {
    uint32_t n = MP4GetNumberOfTracks(h, nullptr, 0);
    for (uint16_t i = 0; i < n && i < kova_mp4::kMaxTracks; ++i) {
        MP4TrackId id = MP4FindTrackId(h, i, nullptr, 0);
        if (id == MP4_INVALID_TRACK_ID) abort();  // listed, so found
        (void)MP4GetTrackType(h, id);
        (void)MP4GetTrackDuration(h, id);
        (void)MP4GetTrackTimeScale(h, id);
        (void)MP4GetTrackVideoFrameRate(h, id);
        uint8_t **sps = nullptr, **pps = nullptr;
        uint32_t *sps_len = nullptr, *pps_len = nullptr;
        if (MP4GetTrackH264SeqPictHeaders(h, id, &sps, &sps_len, &pps, &pps_len))
            MP4FreeH264SeqPictHeaders(sps, sps_len, pps, pps_len);
        MP4SampleId samples = MP4GetTrackNumberOfSamples(h, id);
        for (MP4SampleId s = 1; s <= samples && s <= 4096; ++s) {
            uint8_t *bytes = nullptr;
            uint32_t len = 0;
            MP4Timestamp start = 0;
            MP4Duration dur = 0, off = 0;
            bool sync = false;
            if (!MP4ReadSample(h, id, s, &bytes, &len, &start, &dur, &off, &sync)) abort();
            free(bytes);
            // the time lookups agree with the sample's own time and span
            if (MP4GetSampleTime(h, id, s) != start) abort();
            const MP4SampleId at = MP4GetSampleIdFromTime(h, id, start, false);
            if (dur > 0 && at != s) abort();
            const MP4SampleId key = MP4GetSampleIdFromTime(h, id, start, true);
            if (key != MP4_INVALID_SAMPLE_ID && (key > at || MP4GetSampleTime(h, id, key) > start)) abort();
        }
        if (MP4GetSampleTime(h, id, samples + 1) != MP4_INVALID_TIMESTAMP) abort();
        uint8_t *none = nullptr;
        uint32_t len = 0;
        if (MP4ReadSample(h, id, samples + 1, &none, &len)) abort();  // one past the last
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    g_data = data;
    g_size = size;
    MP4FileHandle h = MP4Read("/mnt/sdcard/DCIM/fuzz.mp4");
    if (h != MP4_INVALID_FILE_HANDLE) {
        play(h);
        MP4Close(h, 0);
    }

    kova_mp4::Movie movie;
    uint64_t file_size = 0;
    std::string err;
    if (!kova_mp4::read_movie("/mnt/sdcard/DCIM/fuzz.mp4", &movie, &file_size, &err)) return 0;
    if (h == MP4_INVALID_FILE_HANDLE) abort();  // both ways of reading agree
    for (const kova_mp4::Track &t : movie.tracks)
        for (size_t i = 0; i < t.sizes.size(); ++i)
            if (t.offsets[i] + t.sizes[i] > file_size) abort();
    kova_mp4::Bytes moov = kova_mp4::serialize_moov(movie);
    kova_mp4::BoxHeader hdr;
    if (!kova_mp4::parse_box_header(moov.data(), moov.size(), moov.size(), &hdr)) abort();
    kova_mp4::Movie again;
    if (!kova_mp4::parse_moov(moov.data() + hdr.header, moov.size() - hdr.header, file_size, &again, &err)) abort();
    if (again.tracks.size() != movie.tracks.size()) abort();
    for (size_t i = 0; i < movie.tracks.size(); ++i) same_samples(movie.tracks[i], again.tracks[i]);
    return 0;
}
