// Test hooks of recording and playback: the day index, one control order
// without the thread, the player's state.
#ifndef RECORD_TEST_HOOKS_H
#define RECORD_TEST_HOOKS_H

#include "record_internal.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace record {

// The day index the last day query built.
std::vector<IndexEntry> DayIndexForTest();

// True while a playback thread runs; its sends so far.
bool PlaybackRunning();

// True once the control thread saw the card usable (and finished what was
// unfinished on it), until it sees the card gone.
bool CardSeenUpForTest();

// The last sync the control thread made of a running recording: its path,
// its size then (what the kernel held of it), when (monotonic ms), and the
// syncs so far.
struct SyncedFile {
    std::string path;
    uint64_t size = 0, at_ms = 0, count = 0;
};
SyncedFile SyncedForTest();

}  // namespace record

#endif
