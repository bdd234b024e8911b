// Inside recording and playback: what the recorder, the index, the player
// and their tests share.
#ifndef RECORD_INTERNAL_H
#define RECORD_INTERNAL_H

#include "app_record.h"
#include "app_talk_loop.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

namespace record {

constexpr char kDvrDir[] = "/mnt/sdcard/DVR";
constexpr char kDcimDir[] = "/mnt/sdcard/DCIM";
constexpr char kMountPoint[] = "/mnt/sdcard";

// The local calendar time now (the device clock holds local time).
struct tm LocalNow();
// Seconds of the device clock for a local calendar date and time of day.
int64_t LocalSeconds(int year, int month, int day, uint32_t seconds_of_day);

// A recording (kind 0) or picture (kind 1) name for a local calendar time
// (what BuildMediaPath does with the time now).
void MediaPathAt(uint32_t kind, const struct tm &t, MediaPathRecord *r);

// Flushes a file's bytes, or a directory's entries, to the card. 0 or -1.
int SyncPath(const char *path);

// Most recordings one day query lists.
constexpr size_t kMaxDayFiles = 4096;

// One recording of the day index.
struct IndexEntry {
    uint32_t index = 0;
    uint32_t start = 0, end = 0;  // UTC posix seconds
    int year = 0, month = 0, day = 0;
    std::string file_name;
};
// The entry of the last day query with exactly this start and end.
bool FindIndexEntry(uint32_t start, uint32_t end, IndexEntry *out);

// Carries out one MP4 control order (what Mp4ProcessThread does with each
// message it takes), and the close of a recording whose write failed.
void Mp4HandleOrder(const Mp4CtrlMsg &m);
void Mp4FinishFailedRecording();

// Gives a closed recording its final name "HHMMSS_HHMMSS.<extension>" once
// the card is usable and the file reads back whole and is synced; true
// when it got it. Never over an existing file.
bool NameFinishedRecording(const std::string &directory, const std::string &file_name, const std::string &end,
                           const std::string &extension);

// Finishes or deletes the unfinished recordings on the card (what the
// control thread does each time the card becomes usable), passing over
// the files the recorder holds.
void Mp4RecoverUnfinished();
// The walk itself: in_use names the files to pass over. The number of
// recordings finished.
int RecoverUnfinishedRecordings(const std::function<bool(const std::string &)> &in_use);

}  // namespace record

#endif
