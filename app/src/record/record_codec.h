// The names of recordings and day directories, and the H.264 sample form of
// playback. Pure: text and bytes in, records out.
#ifndef RECORD_CODEC_H
#define RECORD_CODEC_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace record {

// A day directory "YYYYMMDD": exactly eight digits, month 1..12, day 1..31.
struct DayName {
    int year = 0, month = 0, day = 0;
};
bool ParseDayName(const char *name, DayName *out);

// A recording name "HHMMSS_HHMMSS<ext>" (ext ".mp4" for recordings): start
// and end as seconds of the start's day. An end before the start is on the
// next day (a recording across midnight): 24 hours are added.
struct RecordingTimes {
    uint32_t start = 0, end = 0;
};
bool ParseRecordingName(const char *name, const char *ext, RecordingTimes *out);

// The start of a file for the clean-up, as seconds of its day: a finished
// recording "HHMMSS_HHMMSS<ext>", an unfinished one "HHMMSS<ext>"
// (*finished false), a picture "HHMMSS<ext>". False when the name has no
// such form.
bool ParseFileStart(const char *name, const char *ext, bool recording, uint32_t *start, bool *finished);

// Seconds of "HHMMSS" at p (exactly six digits, a valid time of day).
bool ParseClock(const char *p, uint32_t *seconds);

// The clock "HHMMSS" at which a recording ends that began at `start`
// (seconds of its day) and lasts `seconds` (a part second counts whole),
// past midnight as the name of a recording across it has it.
std::string EndClock(uint32_t start, double seconds);

// One H.264 sample with 4-byte big-endian length prefixes to Annex-B: every
// prefix becomes the start code 00 00 00 01. False (out untouched) when a
// length runs past the sample or a unit is empty.
bool SampleToAnnexB(const uint8_t *in, size_t n, std::vector<uint8_t> *out);

// The picture size an H.264 sequence parameter set declares (the unit
// without its start code, header byte first), cropping applied. False when
// the unit is cut short or its fields are out of range.
struct PictureSize {
    uint32_t width = 0, height = 0;
};
bool SpsPictureSize(const uint8_t *sps, size_t n, PictureSize *out);

}  // namespace record

#endif
