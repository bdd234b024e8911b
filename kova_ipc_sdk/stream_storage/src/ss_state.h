// The one state record of SD stream storage, shared by the recorder, the
// disk monitor and the playback and download slots.
#ifndef KOVA_SS_STATE_H
#define KOVA_SS_STATE_H

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kova/media_types.h"
#include "kova_media_frame_header.h"

namespace kova_ss {

constexpr uint32_t kMaxEventDuration = 600;
constexpr uint32_t kMaxPreRecordSecs = 9;
constexpr size_t kMaxPathLen = 128;
constexpr uint32_t kMaxVideoCodec = 98;

struct SsMgr {
    // Init state: 0 not initialised, 1 disk monitor running, 2 ready.
    std::atomic<uint32_t> init_state{0};
    std::atomic<uint32_t> status{0};
    std::atomic<uint32_t> write_mode{0};
    std::atomic<uint32_t> event_limit{kMaxEventDuration};
    std::atomic<uint32_t> max_event_duration{kMaxEventDuration};
    std::atomic<uint32_t> pre_record_secs{2};
    std::atomic<uint32_t> event_type{0};
    // The running event's start (posix s), 0 when none: the disk monitor
    // never deletes it.
    std::atomic<uint32_t> open_event_start{0};
    std::atomic<bool> real_started{false};

    std::string base_path;
    std::string dcim_path;
    uint32_t max_events_per_day = 500;
    StreamMediaInfo info{};

    std::thread record_thread;
    std::thread monitor_thread;

    // Recording thread's own fields.
    std::vector<uint8_t> buffer;
    size_t used = 0;
    std::string event_dir;
    std::string slice_path;
    bool event_open = false;
    uint32_t event_start = 0;  // the second of its first frame
    // The second the event's directory is named by: its first frame's, or
    // the next free one when another event already has that name.
    uint32_t name_start = 0;
    uint64_t event_start_ms = 0;
    uint32_t slice_start = 0;
    uint32_t slice_no = 0;  // the current slice's number
    // The frame clock's offset from the monotonic clock that the event's
    // frames are stamped with (ms): a gap in the frames' times with the
    // offset unchanged is a reader that fell behind, not a clock step.
    int64_t clock_offset_ms = 0;
    uint32_t last_t = 0;
    uint32_t slice_duration = 10;
    bool day_switch = false;
    std::atomic<uint32_t> unwritable_count{0};
};

SsMgr &mgr();
// Serialises init, uninit and the ready step.
std::mutex &api_mutex();

// Log sequence "stream_stg": plain records, and error records that upload
// the sequence and then reset it so that the next error is recorded too.
void rec_int(uint8_t number, int32_t v);
void rec_time(uint8_t number, uint32_t t);
void rec_str(uint8_t number, const char *text);
void err_int(uint8_t number, int32_t v);
void err_time(uint8_t number, uint32_t t);
void err_str(uint8_t number, const char *text);
void log_seq_open();
void log_seq_close();

// The local calendar date of posix seconds.
struct LocalDate {
    int year, month, day, hour, min, sec;
};
LocalDate local_date(uint32_t t);

// The folder "<DCIM>/YYYY/MM/DD" of the local date of posix seconds t, and
// of a calendar date (days past the month's end or before its start roll
// over into the neighbouring month).
std::string day_dir_of(uint32_t t);
std::string day_dir_of_date(int year, int month, int day);
std::string day_dir_of_date(const std::string &dcim, int year, int month, int day);

// The event directory in a day folder whose name begins with `start`: its
// name and duration (the largest slice number for an unfinished one).
bool find_event(const std::string &day, uint32_t start, std::string *name, uint32_t *dur);
// The event that starts at `start`, in the folder of its local date or a
// neighbouring one (a zone or daylight-saving change since it was recorded
// moves its date by up to a day).
bool locate_event(uint32_t start, std::string *day, std::string *name, uint32_t *dur);
// The first second from t on (at most `window` seconds on) that names no
// event directory under the DCIM path other than `self` (a path, or
// empty): false when none. Events are asked for by their start second, so
// no two may share one.
bool free_event_start(const std::string &dcim, uint32_t t, uint32_t window, const std::string &self,
                      uint32_t *start);

// Parses a whole decimal number of up to 10 digits ("0042" too); false for
// anything else (signs, letters, empty, above 2^32-1).
bool parse_u32(const std::string &s, uint32_t *out);
// An event directory name "<10 digits>_<4 digits>": its start and duration.
bool parse_event_name(const std::string &name, uint32_t *start, uint32_t *duration);
// A slice file name "<4 digits>.media": its number.
bool parse_slice_name(const std::string &name, uint32_t *number);
// The slice numbers in an event directory, ascending (empty when unreadable).
std::vector<uint32_t> list_slices(const std::string &event_dir);
std::string slice_file(const std::string &event_dir, uint32_t number);

// Walks a slice file's records: the whole records' bytes and the last whole
// record's header. A record is whole when its header is complete, its type
// is 0, 1 or 3, its size at most max_frame and its data all present.
struct SliceScan {
    bool readable = false;
    long file_size = 0;
    long whole_bytes = 0;
    uint32_t records = 0;
    bool have_last = false;
    MediaFrameHeader last{};
};
SliceScan scan_slice(const std::string &path, uint32_t max_frame);
constexpr uint32_t kScanMaxFrame = 4u * 1024 * 1024;

// Writes "<dir>/.info" through a temporary name, durable on return.
int write_info(const std::string &event_dir, uint32_t event_type, uint32_t codec);
// Reads "eventType" and "codec" of "<dir>/.info"; false when unreadable.
bool read_info(const std::string &event_dir, uint32_t *event_type, uint32_t *codec);

// Reports data point 110 (card state).
void report_dp110(int value);

// The download and playback slots' event directories, for the deletion.
bool event_in_use_by_slots(const std::string &event_name);
void pb_stop_all_slots();

// Recorder calls used by the API and the disk monitor.
int set_status(int request);  // 1 START, 0 STOP
int put_frame(uint32_t type, const uint8_t *data, uint32_t size, uint64_t ts_ms, uint64_t pts_us);
void record_thread_main();
void monitor_thread_main();
void monitor_reset();
void delete_reset();
void flush_buffer();
bool path_writable(const std::string &path);

}  // namespace kova_ss

#endif
