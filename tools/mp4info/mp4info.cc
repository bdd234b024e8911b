// Prints what an MP4 recording holds: its tracks with handler types, sample
// entries, time scales, durations, sample counts and sample sizes.
//
//   mp4info [-s] FILE...
//
// -s lists every sample (number, size, duration, sync flag, file offset).
// FILE is a path on this machine (a recording copied from a card). A file
// the reader refuses is reported with the reason, and the exit status is 1.
#include "board/board.h"
#include "compat_mp4_file.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// A four-character code as read from the file: bytes that would reach the
// terminal as control characters are shown as '?'.
std::string fourcc(const char *cc) {
    std::string s;
    for (int i = 0; i < 4 && cc[i]; ++i) s += std::isprint(static_cast<unsigned char>(cc[i])) ? cc[i] : '?';
    return s;
}

void print_track(const kova_mp4::Track &t, bool list) {
    std::printf("track %" PRIu32 ": handler \"%s\"", t.id, fourcc(t.handler).c_str());
    switch (t.entry) {
    case kova_mp4::SampleEntry::kNone:
        std::printf(", no sample entry");
        break;
    case kova_mp4::SampleEntry::kAvc1:
        std::printf(", %s %ux%u, profile %u, level %u, %zu SPS, %zu PPS", fourcc(t.entry_type).c_str(), t.width,
                    t.height, t.avc_profile, t.avc_level, t.sps.size(), t.pps.size());
        break;
    case kova_mp4::SampleEntry::kMp4v:
        std::printf(", %s %ux%u, object type 0x%02X", fourcc(t.entry_type).c_str(), t.width, t.height, t.object_type);
        break;
    case kova_mp4::SampleEntry::kMp4a:
        std::printf(", %s, object type 0x%02X, configuration", fourcc(t.entry_type).c_str(), t.object_type);
        for (uint8_t b : t.es_config) std::printf(" %02X", b);
        break;
    case kova_mp4::SampleEntry::kOther:
        std::printf(", sample entry \"%s\"", fourcc(t.entry_type).c_str());
        break;
    }
    std::printf("\n");
    double secs = t.timescale ? static_cast<double>(t.duration) / t.timescale : 0.0;
    std::printf("  time scale %" PRIu32 ", duration %" PRIu64 " (%.3f s), %zu samples\n", t.timescale, t.duration,
                secs, t.sizes.size());
    if (!t.sizes.empty()) {
        uint64_t total = 0;
        uint32_t lo = UINT32_MAX, hi = 0;
        size_t sync = 0;
        for (size_t i = 0; i < t.sizes.size(); ++i) {
            total += t.sizes[i];
            lo = std::min(lo, t.sizes[i]);
            hi = std::max(hi, t.sizes[i]);
            sync += t.sync[i] ? 1 : 0;
        }
        std::printf("  sample sizes: min %" PRIu32 ", max %" PRIu32 ", total %" PRIu64 "; %zu sync samples\n", lo, hi,
                    total, sync);
    }
    if (!list) return;
    uint64_t start = 0;
    for (size_t i = 0; i < t.sizes.size(); ++i) {
        std::printf("  sample %zu: size %" PRIu32 ", start %" PRIu64 ", duration %" PRIu32 "%s, offset %" PRIu64 "\n",
                    i + 1, t.sizes[i], start, t.durations[i], t.sync[i] ? ", sync" : "", t.offsets[i]);
        start += t.durations[i];
    }
}

int show(const char *path, bool list) {
    kova_mp4::Movie m;
    uint64_t size = 0;
    std::string err;
    if (!kova_mp4::read_movie(path, &m, &size, &err)) {
        std::fprintf(stderr, "mp4info: %s: %s\n", path, err.c_str());
        return 1;
    }
    std::printf("%s: %" PRIu64 " bytes, movie time scale %" PRIu32 ", %zu tracks\n", path, size, m.timescale,
                m.tracks.size());
    if (m.has_iods)
        std::printf("initial object descriptor: audio level 0x%02X, visual level 0x%02X\n", m.audio_level,
                    m.visual_level);
    for (const kova_mp4::Track &t : m.tracks) print_track(t, list);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    bool list = false;
    int first = 1;
    if (argc > 1 && std::strcmp(argv[1], "-s") == 0) {
        list = true;
        first = 2;
    }
    if (first >= argc || std::strcmp(argv[first], "--help") == 0) {
        std::fprintf(stderr, "usage: mp4info [-s] FILE...\n");
        return 2;
    }
    // The files are this machine's own, not device paths under a board root.
    board_set_root("/");
    int rc = 0;
    for (int i = first; i < argc; ++i) {
        if (i > first) std::printf("\n");
        rc |= show(argv[i], list);
    }
    return rc;
}
