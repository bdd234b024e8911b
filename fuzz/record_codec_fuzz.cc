// The recording codecs on arbitrary bytes: the sequence parameter set
// reader (a recording's H.264 track size), the length-prefixed sample to
// Annex-B conversion, and the names of recordings and day directories.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "record_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    record::PictureSize ps;
    if (record::SpsPictureSize(data, size, &ps)) {
        if (ps.width == 0 || ps.height == 0 || ps.width > 16 * 1024 || ps.height > 32 * 1024) abort();
    }
    std::vector<uint8_t> annexb = {42};
    if (record::SampleToAnnexB(data, size, &annexb)) {
        // each 4-byte length becomes a 4-byte start code
        if (annexb.size() != size || std::memcmp(annexb.data(), "\0\0\0\1", 4) != 0) abort();
    } else if (annexb != std::vector<uint8_t>{42}) {
        abort();
    }
    const std::string text(reinterpret_cast<const char *>(data), size);
    const char *name = text.c_str();
    record::RecordingTimes t;
    if (record::ParseRecordingName(name, ".mp4", &t) && (t.start >= 86400 || t.end < t.start || t.end >= 2 * 86400))
        abort();
    record::DayName day;
    if (record::ParseDayName(name, &day) && (day.month < 1 || day.month > 12 || day.day < 1 || day.day > 31)) abort();
    uint32_t start = 0;
    bool finished = false;
    for (const bool recording : {true, false})
        if (record::ParseFileStart(name, recording ? ".mp4" : ".jpg", recording, &start, &finished) && start >= 86400)
            abort();
    if (size >= 12) {
        uint32_t s = 0;
        double seconds = 0;
        std::memcpy(&s, data, 4);
        std::memcpy(&seconds, data + 4, 8);
        const std::string end = record::EndClock(s % 86400, seconds);
        uint32_t back = 0;
        if (end.size() != 6 || !record::ParseClock(end.c_str(), &back)) abort();
    }
    return 0;
}
