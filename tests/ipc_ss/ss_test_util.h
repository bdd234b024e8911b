// Shared by the stream-storage tests and the recording child: media
// descriptions, frames whose bytes follow from their time (so that what is
// read back can be checked byte for byte), and a walk of the card tree.
#ifndef KOVA_SS_TEST_UTIL_H
#define KOVA_SS_TEST_UTIL_H

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kova/media_types.h"
#include "kova_media_frame_header.h"

namespace ss_test {

// These helpers give storage tests predictable input and a way to read the result back. A frame's
// size and bytes depend on its type and time alone, so a record from read_records can be compared
// with a payload regenerated from its header. The directory walk finds the event directories and
// their slices, whose paths then go to read_records. No state is kept between calls.
inline StreamMediaInfo media_info(uint32_t gop, uint32_t fps, uint32_t kbps = 512, bool audio = true) {
    StreamMediaInfo i;
    std::memset(&i, 0, sizeof i);
    i.channel_enable[0] = 1;
    i.video_fps[0] = fps;
    i.video_gop[0] = gop;
    i.video_bitrate[0] = kbps;
    i.video_width[0] = 640;
    i.video_height[0] = 360;
    i.video_codec[0] = MEDIA_VIDEO_CODEC_H264;
    if (audio) {
        i.channel_enable[MEDIA_CHANNEL_AUDIO] = 1;
        i.audio_codec[MEDIA_CHANNEL_AUDIO] = MEDIA_AUDIO_CODEC_PCM;
        i.audio_sample[MEDIA_CHANNEL_AUDIO] = 8000;
        i.audio_databits[MEDIA_CHANNEL_AUDIO] = 16;
        i.audio_fps[MEDIA_CHANNEL_AUDIO] = 25;
    }
    return i;
}

inline uint32_t payload_size(uint32_t type, uint64_t ts_ms) {
    // One 40 ms frame of the audio that media_info describes: 8000 samples of 2 bytes a second,
    // over 25 frames, is 640 bytes.
    if (type == MEDIA_FRAME_TYPE_AUDIO) return 640;
    // At 1000 ms a key frame has 3000 + 3 = 3003 bytes and another video frame 300 + 198 = 498.
    if (type == MEDIA_FRAME_TYPE_I) return 3000 + static_cast<uint32_t>(ts_ms % 997);
    return 300 + static_cast<uint32_t>(ts_ms % 401);
}

inline std::vector<uint8_t> payload(uint32_t type, uint64_t ts_ms) {
    std::vector<uint8_t> d(payload_size(type, ts_ms));
    // The cast keeps the low byte. As 31 is odd, two times less than 256 ms apart differ at every
    // index.
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(ts_ms * 31 + i * 7 + type * 101);
    return d;
}

struct Record {
    MediaFrameHeader h;
    std::vector<uint8_t> data;
};

// A file that cannot be opened reads as an empty string, so read_records then returns no records
// and leaves torn false.
inline std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream os;
    os << f.rdbuf();
    return os.str();
}

// Records of a slice; torn is set when the file does not end on a whole record.
inline std::vector<Record> read_records(const std::string &path, bool *torn) {
    std::string s = read_file(path);
    std::vector<Record> out;
    size_t off = 0;
    *torn = false;
    while (off < s.size()) {
        MediaFrameHeader h;
        // The subtraction below is unsigned, so it counts on the decode having refused a remainder
        // shorter than a header.
        if (media_frame_header_decode(reinterpret_cast<const uint8_t *>(s.data()) + off, s.size() - off, &h) != 0 ||
            s.size() - off - MEDIA_FRAME_HEADER_SIZE < h.size) {
            *torn = true;
            break;
        }
        Record r;
        r.h = h;
        r.data.assign(s.begin() + off + MEDIA_FRAME_HEADER_SIZE, s.begin() + off + MEDIA_FRAME_HEADER_SIZE + h.size);
        out.push_back(std::move(r));
        off += MEDIA_FRAME_HEADER_SIZE + h.size;
    }
    return out;
}

inline std::vector<std::string> list_dir(const std::string &path, bool dirs_only) {
    std::vector<std::string> out;
    DIR *d = opendir(path.c_str());
    if (!d) return out;
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        struct stat st;
        if (dirs_only && (stat((path + "/" + n).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) continue;
        out.push_back(n);
    }
    closedir(d);
    // readdir promises no order; sorting makes zero-padded date directories come out oldest first.
    std::sort(out.begin(), out.end());
    return out;
}

// Every event directory under a DCIM path: "YYYY/MM/DD/<name>".
inline std::vector<std::string> event_dirs(const std::string &dcim) {
    std::vector<std::string> out;
    for (auto &y : list_dir(dcim, true))
        for (auto &m : list_dir(dcim + "/" + y, true))
            for (auto &d : list_dir(dcim + "/" + y + "/" + m, true))
                for (auto &e : list_dir(dcim + "/" + y + "/" + m + "/" + d, true))
                    out.push_back(y + "/" + m + "/" + d + "/" + e);
    return out;
}

inline std::vector<std::string> slices_of(const std::string &event_dir) {
    std::vector<std::string> out;
    // Four characters plus ".media" make ten, as in "0001.media"; the first four are not checked
    // to be digits.
    for (auto &n : list_dir(event_dir, false))
        if (n.size() == 10 && n.compare(4, 6, ".media") == 0) out.push_back(n);
    return out;
}

}  // namespace ss_test

#endif
