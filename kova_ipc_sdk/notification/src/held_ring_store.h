// Doorbell presses not rung yet, kept on storage through a restart: one
// record file each ("ring-NNNNNNNN.rec", numbered in press order) in a
// folder of the board's, written whole (temporary file, synced, renamed,
// folder synced) and removed once the press rang or was given up.
#ifndef KOVA_HELD_RING_STORE_H
#define KOVA_HELD_RING_STORE_H

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "held_ring_codec.h"

namespace kova_notify {

// The folder (board path; empty: nothing is kept). Made when missing.
void held_ring_store_set_dir(const std::string &dir);
// Writes the record: its number (1 and up), or 0 when it was not kept.
uint32_t held_ring_store_save(const HeldRingRecord &r);
// Writes the record again under its number, when it is still there (the
// old one stays when the new one cannot be written; false then, or when
// it was removed).
bool held_ring_store_replace(uint32_t id, const HeldRingRecord &r);
// True when a folder is set (records are to be kept).
bool held_ring_store_enabled();
// Removes the record of that number (0: none).
void held_ring_store_remove(uint32_t id);
// Tests: holds the store's lock for ms (monotonic clock) on the caller's
// thread, as a long record write does; locked() is called once it is held.
void held_ring_store_test_hold(uint32_t ms, void (*locked)(void));
// The records kept, in press order, at most `max` (the newest; older ones
// are removed). A damaged record is removed with a log line.
std::vector<std::pair<uint32_t, HeldRingRecord>> held_ring_store_load(size_t max);
// Gives the record of that number the picture it lacks, written whole as
// a save writes it; false when the record is gone (its ring went and the
// broker has it) or could not be written again (the old one stays).
bool held_ring_store_add_picture(uint32_t id, uint8_t picture_type, const std::vector<uint8_t> &picture);

// Pictures of presses put on storage while memory is short, one file each
// ("pic-NNNNNNNN.rec", the record above) in the same folder, until they
// are stored in the cloud or given up. They take at most
// kHeldPictureStoreMax bytes there and leave the folder's file system at
// least kHeldPictureFreeMin bytes free.
constexpr uint64_t kHeldPictureStoreMax = 16ull << 20;
constexpr uint64_t kHeldPictureFreeMin = 4ull << 20;
// Writes the picture's record: its number (1 and up), or 0 when storage
// did not take it (no folder, its bound reached, or a write that failed;
// logged as an error).
uint32_t held_picture_save(const HeldRingRecord &r);
// Reads the picture's record back; false when it is gone or damaged.
bool held_picture_load(uint32_t id, HeldRingRecord *out);
// Removes the picture of that number (0: none).
void held_picture_remove(uint32_t id);
// Removes every picture file (left by a run before: its queue is gone).
void held_picture_clear();

}  // namespace kova_notify

#endif
