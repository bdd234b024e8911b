// The media ring buffer.
//
// Positions: every byte the writer places in a channel's pool has an
// absolute 64-bit position that only grows (the bytes skipped at the end of
// the pool when a frame does not fit are counted too), and every frame an
// internal 64-bit sequence number (node index = sequence % node_count). A
// frame starting at absolute position s is intact exactly while the writer's
// announced end is at most s + pool_size. The writer announces the end of
// the frame it is about to copy before it touches a byte, so a reader that
// copies a frame and then finds it still intact knows its copy is whole.
//
// Publication: the writer announces the end (release fence), rewrites the
// node under a per-node version (odd while it changes), copies the bytes,
// closes the version and finally publishes the head sequence with release
// ordering. Readers load the head with acquire ordering, read node records
// under the version check and validate every copy afterwards.
//
// Readers receive their own copy of a frame, kept in their user slot, so the
// bytes they hold can never change under them.
#include "kova_ring_buffer.h"

#include <atomic>
#include <cstring>
#include <new>

#include "board/board.h"
#include "kova/sanitizers.h"
#include "ipc_cloud_api.h"
#include "mem_pool.h"
#include "ring_buffer_test_hooks.h"
#include "uni_log.h"
#include "uni_time.h"

uint32_t g_userSyncSeq[RING_BUFFER_MAX_USERS];

// The per-append log lines are trace lines. They are only formatted when the
// logger's level asks for them, so the writer does not enter the logger (and
// its lock) on every frame.

#if defined(KOVA_TSAN_BUILD) || defined(KOVA_TSAN)
// The pool bytes are copied by the writer and by readers at the same time by
// design: a reader's copy that overlapped a write is detected afterwards and
// thrown away. ThreadSanitizer is told to ignore exactly these copies.
extern "C" void AnnotateIgnoreReadsBegin(const char *file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char *file, int line);
extern "C" void AnnotateIgnoreWritesBegin(const char *file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char *file, int line);
#define POOL_READ_BEGIN() AnnotateIgnoreReadsBegin(__FILE__, __LINE__)
#define POOL_READ_END() AnnotateIgnoreReadsEnd(__FILE__, __LINE__)
#define POOL_WRITE_BEGIN() AnnotateIgnoreWritesBegin(__FILE__, __LINE__)
#define POOL_WRITE_END() AnnotateIgnoreWritesEnd(__FILE__, __LINE__)
#else
#define POOL_READ_BEGIN() ((void)0)
#define POOL_READ_END() ((void)0)
#define POOL_WRITE_BEGIN() ((void)0)
#define POOL_WRITE_END() ((void)0)
#endif

namespace {

// Orders the writer's announcement before its copy, and a reader's copy
// before its check. ThreadSanitizer does not model fences (and GCC warns);
// under it they shrink to compiler barriers, which loses nothing it checks:
// what they order are atomics and the pool copies it is told to ignore.
inline void fence_release() {
#if defined(KOVA_TSAN_BUILD) || defined(KOVA_TSAN)
    std::atomic_signal_fence(std::memory_order_seq_cst);
#else
    std::atomic_thread_fence(std::memory_order_release);
#endif
}

inline void fence_acquire() {
#if defined(KOVA_TSAN_BUILD) || defined(KOVA_TSAN)
    std::atomic_signal_fence(std::memory_order_seq_cst);
#else
    std::atomic_thread_fence(std::memory_order_acquire);
#endif
}

constexpr uint32_t kChannels = RING_BUFFER_CHANNEL_COUNT;
constexpr uint32_t kUsers = RING_BUFFER_MAX_USERS;
constexpr uint64_t kPublicSeqSpan = 0xFFFFFFFFull;  // public numbers run 1..2^32-1, then 1 again
constexpr int64_t kTimestampWindowS = 10000;
// A capture time older than this at its append is not believed: no capture
// queue holds a frame that long, so the frame takes the time of its append.
constexpr uint64_t kMostCaptureAgeMs = 2000;
constexpr uint32_t kNoDataSleepMs = 100;
constexpr uint32_t kNewUserPollMs = 10;
constexpr uint32_t kLagPollMs = 5;
constexpr uint32_t kTargetPollMs = 20;
constexpr int kCopyAttempts = 3;

enum ChannelState : uint32_t { kFree = 0, kInitialising = 1, kReady = 2 };

struct NodeSlot {
    std::atomic<uint32_t> version{0};
    std::atomic<uint32_t> type{0};
    std::atomic<uint32_t> flags{0};
    std::atomic<uint32_t> size{0};
    std::atomic<uint32_t> offset{0};
    std::atomic<uint32_t> global_seq{0};
    std::atomic<uint64_t> seq{0};    // 0 = never written
    std::atomic<uint64_t> start{0};  // absolute pool position of the first byte
    std::atomic<uint64_t> pts{0};
    std::atomic<uint64_t> timestamp{0};
};

struct NodeMeta {
    uint64_t seq, start, pts, timestamp;
    uint32_t type, flags, size, offset, global_seq, index;
};

// A frame copied out of the pool, owned by one reader.
struct FrameCopy {
    RingBufferNode node{};
    uint8_t *buf = nullptr;
    uint32_t capacity = 0;
    uint64_t seq = 0;  // the frame held, 0 = none
    uint32_t generation = 0;  // of the channel it was copied from

    bool reserve(uint32_t bytes) {
        if (capacity >= bytes && buf != nullptr) return true;
        release();
        buf = static_cast<uint8_t *>(Malloc(bytes ? bytes : 1));
        if (buf == nullptr) return false;
        capacity = bytes;
        return true;
    }
    void release() {
        if (buf != nullptr) Free(buf);
        buf = nullptr;
        capacity = 0;
        seq = 0;
    }
};

struct UserSlot {
    RingBufferUser pos{};
    uint64_t seq = 0;    // internal sequence of the frame at pos
    uint64_t start = 0;  // its absolute pool position
    std::atomic<uint32_t> reset_request{0};
    FrameCopy frame;
};

struct Channel {
    std::atomic<uint32_t> state{kFree};
    uint32_t generation = 0;  // counts initialisations, so copies of a former one are never reused
    NodeSlot *nodes = nullptr;
    uint8_t *pool = nullptr;
    uint32_t node_count = 0;
    uint32_t fps = 0;
    uint32_t bitrate = 0;
    uint32_t max_secs = 0;
    uint32_t max_frame_size = 0;
    uint32_t pool_size = 0;
    ring_buffer_key_frame_request_cb key_frame_request = nullptr;
    // The writer's own state.
    uint32_t tail_offset = 0;
    uint64_t lap_base = 0;
    uint64_t write_seq = 0;
    uint64_t last_stamp = 0;  // the timestamp of the last frame appended
    // Shared with readers.
    std::atomic<uint64_t> head_seq{0};     // last published frame, 0 = none
    std::atomic<uint64_t> pending_end{0};  // end of the bytes being or last written
    std::atomic<uint32_t> last_i{0};
    std::atomic<uint32_t> waiters{0};  // readers inside a wait on this channel
    UserSlot users[kUsers];
};

Channel g_channels[kChannels];
std::atomic<uint32_t> g_global_seq{0};
// Changes with every append to any channel; waiting readers sleep on it.
uint32_t g_append_word = 0;

// Test hook run in the middle of a reader's copy (null outside tests).
std::atomic<ring_buffer_test_copy_hook> g_copy_hook{nullptr};
std::atomic<void *> g_copy_hook_ctx{nullptr};

// ---- small helpers --------------------------------------------------------

uint32_t public_seq(uint64_t seq) {
    return seq == 0 ? 0u : static_cast<uint32_t>((seq - 1) % kPublicSeqSpan + 1);
}

// The internal sequence that a public number names, taken as the one nearest
// to head (public numbers wrap).
uint64_t internal_seq(uint64_t head, uint32_t pub) {
    if (pub == 0) return 0;
    uint64_t d = (public_seq(head) + kPublicSeqSpan - pub) % kPublicSeqSpan;
    if (d < (1ull << 31)) return head > d ? head - d : 0;
    return head + (kPublicSeqSpan - d);
}

bool at_or_after(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) >= 0; }

uint32_t next_global_seq() {
    uint32_t g = g_global_seq.fetch_add(1, std::memory_order_relaxed) + 1;
    if (g == 0) g = g_global_seq.fetch_add(1, std::memory_order_relaxed) + 1;  // 0 means "not set"
    return g;
}

bool trace_enabled() {
    uint32_t level = 0;
    return uni_log_get_level(&level) == 0 && level >= LOG_LEVEL_TRACE;
}

uint64_t now_ms() { return board_monotonic_ms(); }

bool waited_too_long(uint64_t since) { return now_ms() - since >= RING_BUFFER_WAIT_LIMIT_MS; }

uint32_t pre_record_limit(const Channel &c) {
    int64_t limit = static_cast<int64_t>(c.fps) * (c.max_secs - 1) - 10;
    return limit > 0 ? static_cast<uint32_t>(limit) : 0u;
}

bool ready(const Channel &c) { return c.state.load(std::memory_order_acquire) == kReady; }

uint64_t head_of(const Channel &c) { return c.head_seq.load(std::memory_order_acquire); }

// Reads the record of the frame with sequence seq; false when the node no
// longer (or not yet) holds it or is being rewritten.
bool read_meta(const Channel &c, uint64_t seq, NodeMeta &m) {
    if (seq == 0) return false;
    uint32_t index = static_cast<uint32_t>(seq % c.node_count);
    const NodeSlot &n = c.nodes[index];
    uint32_t v1 = n.version.load(std::memory_order_acquire);
    if (v1 & 1u) return false;
    m.seq = n.seq.load(std::memory_order_relaxed);
    m.start = n.start.load(std::memory_order_relaxed);
    m.pts = n.pts.load(std::memory_order_relaxed);
    m.timestamp = n.timestamp.load(std::memory_order_relaxed);
    m.type = n.type.load(std::memory_order_relaxed);
    m.flags = n.flags.load(std::memory_order_relaxed);
    m.size = n.size.load(std::memory_order_relaxed);
    m.offset = n.offset.load(std::memory_order_relaxed);
    m.global_seq = n.global_seq.load(std::memory_order_relaxed);
    m.index = index;
    fence_acquire();
    if (n.version.load(std::memory_order_relaxed) != v1) return false;
    return m.seq == seq;
}

// True while the writer has not reached the bytes starting at start.
bool intact(const Channel &c, uint64_t start) {
    fence_acquire();
    return c.pending_end.load(std::memory_order_relaxed) - start <= c.pool_size;
}

void fill_node(RingBufferNode &out, const NodeMeta &m, uint8_t *data) {
    out.index = m.index;
    out.type = m.type;
    out.data = data;
    out.size = m.size;
    out.pts = m.pts;
    out.timestamp = m.timestamp;
    out.seq_no = public_seq(m.seq);
    out.flags = m.flags;
    out.reserved = 0;
    out.global_seq = m.global_seq;
}

// Copies frame seq into dst; false when it is gone or was overwritten while
// being copied. A copy already held is kept: it cannot change.
bool copy_frame(const Channel &c, uint64_t seq, FrameCopy &dst, NodeMeta *meta_out = nullptr) {
    NodeMeta m{};
    if (!read_meta(c, seq, m) || m.size > c.max_frame_size) return false;
    if (dst.seq == seq && dst.generation == c.generation) {
        if (meta_out) *meta_out = m;
        return true;
    }
    if (!dst.reserve(c.max_frame_size)) {
        PR_ERR("no memory for a reader copy of %u bytes", c.max_frame_size);
        return false;
    }
    dst.seq = 0;
    // A test hook (never set outside tests) runs half way through the copy,
    // where a reader preempted in the middle of its copy would stop.
    ring_buffer_test_copy_hook hook = g_copy_hook.load(std::memory_order_acquire);
    uint32_t split = hook != nullptr ? m.size / 2 : m.size;
    POOL_READ_BEGIN();
    std::memcpy(dst.buf, c.pool + m.offset, split);
    POOL_READ_END();
    if (hook != nullptr) {
        hook(static_cast<uint32_t>(&c - g_channels), g_copy_hook_ctx.load(std::memory_order_relaxed));
        POOL_READ_BEGIN();
        std::memcpy(dst.buf + split, c.pool + m.offset + split, m.size - split);
        POOL_READ_END();
    }
    if (!intact(c, m.start)) return false;
    fill_node(dst.node, m, dst.buf);
    dst.seq = seq;
    dst.generation = c.generation;
    if (meta_out) *meta_out = m;
    return true;
}

// ---- user positions -------------------------------------------------------

void place_user(const Channel &c, UserSlot &u, uint64_t seq, uint64_t start, uint32_t status) {
    u.seq = seq;
    u.start = start;
    u.pos.index = static_cast<uint32_t>(seq % c.node_count);
    u.pos.seq_no = public_seq(seq);
    u.pos.status = status;
}

// Copies frame seq for the user and makes it the user's position.
bool take(const Channel &c, UserSlot &u, uint64_t seq, uint32_t status) {
    NodeMeta m{};
    if (!copy_frame(c, seq, u.frame, &m)) return false;
    place_user(c, u, seq, m.start, status);
    return true;
}

void apply_reset(UserSlot &u) {
    if (u.reset_request.exchange(0, std::memory_order_acq_rel) != 0) {
        u.pos.index = 0;
        u.pos.status = RING_BUFFER_USER_NEW;
        u.pos.reserved = 0;
    }
}

// The writer is too close: either the node table is about to wrap onto the
// user's position, or the next append could overwrite bytes the user has not
// read yet.
bool lagging(const Channel &c, const UserSlot &u, uint64_t head) {
    if (head - u.seq > c.node_count - c.fps / 2) {
        PR_DEBUG("delay too much(seqNo:%u->%u)", public_seq(u.seq), public_seq(head));
        return true;
    }
    if (u.seq >= head) return false;
    uint64_t end = c.pending_end.load(std::memory_order_acquire);
    if (end + c.max_frame_size - u.start > c.pool_size) {
        PR_DEBUG("delay too much:%llu %u %llu %u", (unsigned long long)end, c.max_frame_size,
                 (unsigned long long)u.start, c.pool_size);
        return true;
    }
    return false;
}

// Follows the writer from sequence `after` until a frame of the type arrives
// and takes it; false after the wait limit.
bool wait_for_type(const Channel &c, UserSlot &u, uint64_t after, uint32_t type, uint32_t poll_ms,
                   uint32_t status) {
    uint64_t since = now_ms();
    uint64_t cursor = after;
    for (;;) {
        uint64_t head = head_of(c);
        if (head > c.node_count && cursor < head - c.node_count) cursor = head - c.node_count;
        for (uint64_t s = cursor + 1; s <= head; ++s) {
            NodeMeta m{};
            if (read_meta(c, s, m) && m.type == type && take(c, u, s, status)) return true;
        }
        if (head > cursor) cursor = head;
        if (waited_too_long(since)) return false;
        board_sleep_ms(poll_ms);
    }
}

// ---- waiting for appends ---------------------------------------------------

// The writer's side: the word always moves (no lock); the wake-up call is
// made only when a reader of this channel waits. Both sides use sequentially
// consistent order, so either the reader sees the moved word before it
// sleeps or the writer sees the reader counted and wakes it.
void announce_append(Channel &c) {
    __atomic_add_fetch(&g_append_word, 1u, __ATOMIC_SEQ_CST);
    if (c.waiters.load(std::memory_order_seq_cst) != 0) board_wake(&g_append_word);
}

// ---- argument checks ------------------------------------------------------

Channel *checked_channel(uint32_t channel, uint32_t lowest, uint32_t highest) {
    if (channel < lowest || channel > highest) {
        PR_ERR("Wrong buffer ring index channel:%d", (int)channel);
        return nullptr;
    }
    return &g_channels[channel];
}

bool user_ok(uint32_t user) {
    if (user >= kUsers) {
        PR_ERR("user index invalid %d\n", (int)user);
        return false;
    }
    return true;
}

// False for a channel not initialised yet; readers then wait 100 ms, as
// their callers' retry loops expect.
bool inited(const Channel &c, uint32_t channel, bool reader) {
    if (ready(c)) return true;
    PR_ERR("RingBuffer Channel:%d Not Inited", (int)channel);
    if (reader) board_sleep_ms(kNoDataSleepMs);
    return false;
}

// A reader's channel, or null after the checks.
Channel *reader_channel(uint32_t channel, uint32_t user, uint32_t lowest, uint32_t highest) {
    Channel *c = checked_channel(channel, lowest, highest);
    if (c == nullptr || !user_ok(user) || !inited(*c, channel, true)) return nullptr;
    return c;
}

// ---- pre-record finders ---------------------------------------------------

bool timestamp_too_far(uint64_t timestamp_ms) {
    int64_t now_s = static_cast<int64_t>(uni_time_get_frame_ms() / 1000);
    int64_t ts_s = static_cast<int64_t>(timestamp_ms / 1000);
    int64_t d = now_s - ts_s;
    return d > kTimestampWindowS || d < -kTimestampWindowS;
}

// The oldest key frame reached walking back from head, stopping once
// frames_back frames are covered. Frames whose bytes are gone end the walk.
bool find_video_start(const Channel &c, uint32_t channel, uint32_t frames_back, NodeMeta &found) {
    uint32_t limit = pre_record_limit(c);
    if (frames_back > limit) {
        PR_ERR("backward frame num too big %u > %u max", frames_back, limit);
        return false;
    }
    uint64_t head = head_of(c);
    bool have = false;
    for (uint64_t steps = 1; head >= steps; ++steps) {
        NodeMeta m{};
        if (!read_meta(c, head - (steps - 1), m) || !intact(c, m.start)) break;
        if (timestamp_too_far(m.timestamp)) {
            PR_DEBUG("Channel:%d, The timestamp is too old. Break", (int)channel);
            break;
        }
        if (m.type == MEDIA_FRAME_TYPE_I) {
            found = m;
            have = true;
            if (steps >= frames_back) break;
        }
        if (steps >= limit) break;
    }
    if (!have) {
        PR_ERR("cannot find suitable node to backward");
        return false;
    }
    PR_DEBUG("backwards to node index %u, current head %u, timestamp %lld", found.index,
             static_cast<uint32_t>(head % c.node_count), (long long)found.timestamp);
    return true;
}

// The audio frame frames_back frames before head (or the oldest one whose
// bytes are still kept).
bool find_audio_start(const Channel &c, uint32_t channel, uint32_t frames_back, NodeMeta &found) {
    uint32_t limit = pre_record_limit(c);
    if (frames_back > limit) {
        PR_ERR("backwards frame num too big %u > %u max", frames_back, limit);
        return false;
    }
    uint64_t head = head_of(c);
    if (head == 0) {
        PR_ERR("cannot find suitable node to backward");
        return false;
    }
    if (frames_back >= head) {
        PR_DEBUG("This is a quick-start user of channel %d", (int)channel);
        frames_back = static_cast<uint32_t>(head - 1);
    }
    uint64_t s = head - frames_back;
    // Frames whose bytes are gone are passed over: the oldest kept one.
    while (s < head && !(read_meta(c, s, found) && intact(c, found.start))) ++s;
    if (s == head) return read_meta(c, head, found);
    if (timestamp_too_far(found.timestamp)) {
        PR_DEBUG("Channel:%d, The timestamp is too old, set to headIndex.", (int)channel);
        return read_meta(c, head, found);
    }
    return true;
}

bool find_start(const Channel &c, uint32_t channel, uint32_t frames_back, NodeMeta &found) {
    return channel <= RING_BUFFER_MAX_VIDEO_CHANNEL ? find_video_start(c, channel, frames_back, found)
                                                    : find_audio_start(c, channel, frames_back, found);
}

// The finders hand out a copy owned by the calling thread, one per channel.
struct FinderCopies {
    FrameCopy frames[kChannels];
    ~FinderCopies() {
        for (FrameCopy &f : frames) f.release();
    }
};
thread_local FinderCopies t_finder;

RingBufferNode *find_and_copy(uint32_t channel, uint32_t lowest, uint32_t highest, uint32_t frames_back) {
    Channel *c = checked_channel(channel, lowest, highest);
    if (c == nullptr || !inited(*c, channel, true)) return nullptr;
    FrameCopy &dst = t_finder.frames[channel];
    for (int attempt = 0; attempt < kCopyAttempts; ++attempt) {
        NodeMeta m{};
        if (!find_start(*c, channel, frames_back, m)) return nullptr;
        if (copy_frame(*c, m.seq, dst)) return &dst.node;
    }
    return nullptr;
}

RingBufferNode *pre_frame_for_user(uint32_t channel, uint32_t user, uint32_t frames_back, uint32_t lowest,
                                   uint32_t highest, const char *fail_text) {
    Channel *c = reader_channel(channel, user, lowest, highest);
    if (c == nullptr) return nullptr;
    UserSlot &u = c->users[user];
    apply_reset(u);
    for (int attempt = 0; attempt < kCopyAttempts; ++attempt) {
        NodeMeta m{};
        if (!find_start(*c, channel, frames_back, m)) break;
        if (take(*c, u, m.seq, RING_BUFFER_USER_FOLLOWING)) return &u.frame.node;
    }
    PR_ERR("%s", fail_text);
    return nullptr;
}

// ---- readers --------------------------------------------------------------

RingBufferNode *new_video_user(Channel &c, uint32_t channel, uint32_t user, UserSlot &u, uint64_t head) {
    NodeMeta hm{};
    if (read_meta(c, head, hm)) PR_DEBUG("user %d get latest frame node type %u", (int)user, hm.type);
    bool found = false;
    uint64_t span = static_cast<uint64_t>(c.fps) * 3;
    if (span > c.node_count) span = c.node_count;
    for (uint64_t k = 0; k < span && head > k && !found; ++k) {
        NodeMeta m{};
        if (!read_meta(c, head - k, m) || !intact(c, m.start)) break;
        if (m.type != MEDIA_FRAME_TYPE_I) continue;
        if (!take(c, u, head - k, RING_BUFFER_USER_FOLLOWING)) break;
        found = true;
    }
    if (!found) {
        if (c.key_frame_request != nullptr) {
            PR_DEBUG("user %d request I frame from channel %d to speed up", (int)user, (int)channel);
            c.key_frame_request(channel);
        }
        found = wait_for_type(c, u, head, MEDIA_FRAME_TYPE_I, kNewUserPollMs, RING_BUFFER_USER_FOLLOWING);
    }
    if (!found) return nullptr;  // still new: the next read looks again
    PR_DEBUG("user %d get latest I frame success, node %u seqNo %u channel %d", (int)user, u.pos.index,
             u.pos.seq_no, (int)channel);
    return &u.frame.node;
}

// A lagging video reader continues at the key frame at head, or the next one
// the writer appends.
RingBufferNode *skip_to_key_frame(Channel &c, uint32_t channel, uint32_t user, UserSlot &u) {
    uint64_t head = head_of(c);
    NodeMeta m{};
    bool found = read_meta(c, head, m) && m.type == MEDIA_FRAME_TYPE_I && take(c, u, head, RING_BUFFER_USER_FOLLOWING);
    if (!found) found = wait_for_type(c, u, head, MEDIA_FRAME_TYPE_I, kLagPollMs, RING_BUFFER_USER_FOLLOWING);
    if (!found) {
        u.pos.status = RING_BUFFER_USER_NEW;
        return nullptr;
    }
    PR_DEBUG("user %d skip to latest I frame, node %u seqNo %u channel %d", (int)user, u.pos.index, u.pos.seq_no,
             (int)channel);
    return &u.frame.node;
}

RingBufferNode *take_head(Channel &c, UserSlot &u) {
    for (int attempt = 0; attempt < kCopyAttempts; ++attempt) {
        if (take(c, u, head_of(c), RING_BUFFER_USER_FOLLOWING)) return &u.frame.node;
    }
    return nullptr;
}

// Status 1 and 4: the anchored frame, the same frame again, or the next one.
// Sets *lag when the user has to jump ahead instead.
RingBufferNode *follow(Channel &c, UserSlot &u, uint64_t head, int retry, bool *lag) {
    bool anchored = u.pos.status == RING_BUFFER_USER_ANCHORED;
    u.pos.status = RING_BUFFER_USER_FOLLOWING;
    *lag = lagging(c, u, head);
    if (*lag) return nullptr;
    if (anchored || retry) {
        if (take(c, u, u.seq, RING_BUFFER_USER_FOLLOWING)) return &u.frame.node;
        *lag = true;
        return nullptr;
    }
    if (u.seq >= head) return nullptr;  // nothing new
    if (take(c, u, u.seq + 1, RING_BUFFER_USER_FOLLOWING)) return &u.frame.node;
    *lag = true;
    return nullptr;
}

}  // namespace

// ---- public calls ---------------------------------------------------------

extern "C" op_ret kova_ipc_ring_buffer_init(uint32_t channel, uint32_t bitrate, uint32_t fps, uint32_t max_secs,
                                            ring_buffer_key_frame_request_cb key_frame_request) {
    Channel *c = checked_channel(channel, 0, kChannels - 1);
    if (c == nullptr) return OPRT_INVALID_PARM;
    // The cloud's skill text counts the video channels made here.
    httpc_ipc_set_video_num_fn(kova_ipc_ring_buffer_get_video_num);
    if (bitrate == 0 || bitrate > RING_BUFFER_MAX_BITRATE) {
        PR_ERR("bitrate invalid for channel %d [%u]", (int)channel, bitrate);
        return OPRT_INVALID_PARM;
    }
    if (fps == 0) {
        PR_ERR("fps 0 invalid for channel %d", (int)channel);
        return OPRT_INVALID_PARM;
    }
    if (fps > RING_BUFFER_MAX_FPS) {
        PR_ERR("fps %u invalid for channel %d", fps, (int)channel);
        return OPRT_INVALID_PARM;
    }
    if (max_secs > RING_BUFFER_MAX_SECS) {
        PR_ERR("max 10 seconds buffer for real-time consideration");
        return OPRT_INVALID_PARM;
    }
    uint32_t expected = kFree;
    if (!c->state.compare_exchange_strong(expected, kInitialising, std::memory_order_acq_rel)) {
        PR_ERR("RingBuffer Channel:%d Already Inited", (int)channel);
        return OPRT_COM_ERROR;
    }
    uint32_t secs = max_secs == 0 ? RING_BUFFER_MAX_SECS : max_secs;
    // Video encoders overshoot the declared rate (the main channel declares
    // 1024 kbit/s while its recording profile may send 2048), so video pools
    // hold the seconds at twice the declared rate.
    uint32_t rate_factor = channel <= RING_BUFFER_MAX_VIDEO_CHANNEL ? RING_BUFFER_VIDEO_RATE_FACTOR : 1;
    uint32_t pool_size = bitrate * 1024 / 8 * secs * rate_factor;
    uint32_t node_count = secs * fps;
    uint8_t *pool = static_cast<uint8_t *>(Malloc(pool_size));
    if (pool == nullptr) {
        PR_ERR("Fail to alloc mem for buffer ring channel:%d size %d", (int)channel, (int)pool_size);
        c->state.store(kFree, std::memory_order_release);
        return OPRT_MALLOC_FAILED;
    }
    auto *nodes = static_cast<NodeSlot *>(Malloc(sizeof(NodeSlot) * node_count));
    if (nodes == nullptr) {
        PR_ERR("Fail to alloc mem for buffer ring channel:%d nodes %d", (int)channel, (int)node_count);
        Free(pool);
        c->state.store(kFree, std::memory_order_release);
        return OPRT_MALLOC_FAILED;
    }
    std::memset(pool, 0, pool_size);
    for (uint32_t i = 0; i < node_count; ++i) new (&nodes[i]) NodeSlot();
    c->nodes = nodes;
    c->pool = pool;
    ++c->generation;
    c->node_count = node_count;
    c->fps = fps;
    c->bitrate = bitrate;
    c->max_secs = secs;
    c->max_frame_size = bitrate * 3 / 2 * 128;
    c->pool_size = pool_size;
    c->key_frame_request = key_frame_request;
    c->tail_offset = 0;
    c->lap_base = 0;
    c->write_seq = 0;
    c->last_stamp = 0;
    c->head_seq.store(0, std::memory_order_relaxed);
    c->pending_end.store(0, std::memory_order_relaxed);
    c->last_i.store(0, std::memory_order_relaxed);
    for (UserSlot &u : c->users) {
        u.pos = RingBufferUser{};
        u.seq = 0;
        u.start = 0;
        u.reset_request.store(0, std::memory_order_relaxed);
        u.frame.seq = 0;
    }
    c->state.store(kReady, std::memory_order_release);
    PR_NOTICE("Init Ring Buffer success: channel:%d size:%u nodes:%u", (int)channel, pool_size, node_count);
    return OPRT_OK;
}

extern "C" op_ret kova_ipc_ring_buffer_append_data(uint32_t channel, const uint8_t *data, uint32_t size,
                                                   uint32_t type, uint64_t pts) {
    return kova_ipc_ring_buffer_append_flagged(channel, data, size, type, pts, 0);
}

extern "C" op_ret kova_ipc_ring_buffer_append_flagged(uint32_t channel, const uint8_t *data, uint32_t size,
                                                      uint32_t type, uint64_t pts, uint32_t flags) {
    return kova_ipc_ring_buffer_append_captured(channel, data, size, type, pts, flags, 0);
}

namespace {
// The timestamp of a frame captured at capture_ms appended now: its capture,
// so that frames appended late or in a burst keep the spacing they were
// taken with. A missing (0), future or implausibly old capture time gives
// now. Never before the channel's previous frame, unless that one is after
// now (the clock was set back).
uint64_t frame_stamp(Channel &c, uint64_t capture_ms) {
    const uint64_t now = uni_time_get_frame_ms();
    uint64_t at = capture_ms;
    if (at == 0 || at > now || now - at > kMostCaptureAgeMs) at = now;
    if (at < c.last_stamp && c.last_stamp <= now) at = c.last_stamp;
    c.last_stamp = at;
    return at;
}
}  // namespace

extern "C" op_ret kova_ipc_ring_buffer_append_captured(uint32_t channel, const uint8_t *data, uint32_t size,
                                                       uint32_t type, uint64_t pts, uint32_t flags,
                                                       uint64_t capture_ms) {
    Channel *c = checked_channel(channel, 0, kChannels - 1);
    if (c == nullptr) return OPRT_INVALID_PARM;
    if (!inited(*c, channel, false)) return OPRT_COM_ERROR;
    if (size > c->max_frame_size) {
        PR_ERR("data over size:%d>%d", (int)size, (int)c->max_frame_size);
        return OPRT_INVALID_PARM;
    }
    if (data == nullptr && size > 0) {
        PR_ERR("no data for channel:%d size:%u", (int)channel, size);
        return OPRT_INVALID_PARM;
    }
    if (size > c->pool_size) {
        PR_ERR("Fail to get %u size from pool(%u) channel:%d\n", size, c->pool_size, (int)channel);
        PR_ERR("cannot get data write pos");
        return OPRT_COM_ERROR;
    }
    bool trace = trace_enabled();
    uint32_t offset;
    if (c->tail_offset + size >= c->pool_size) {
        if (trace) {
            PR_TRACE("reach end,restart.channel:%d tailOffset:%u dataSize:%u", (int)channel, c->tail_offset, size);
        }
        c->lap_base += c->pool_size;
        offset = 0;
        c->tail_offset = size;
    } else {
        if (trace) {
            PR_TRACE("not reach end.channel:%d tailOffset:%u dataSize:%u", (int)channel, c->tail_offset, size);
        }
        offset = c->tail_offset;
        c->tail_offset += size;
    }
    uint64_t start = c->lap_base + offset;
    uint64_t seq = c->write_seq + 1;
    uint32_t global_seq = next_global_seq();

    // Announce the bytes about to be overwritten before touching any.
    c->pending_end.store(start + size, std::memory_order_relaxed);
    fence_release();

    uint32_t index = static_cast<uint32_t>(seq % c->node_count);
    NodeSlot &n = c->nodes[index];
    uint32_t v = n.version.load(std::memory_order_relaxed);
    n.version.store(v + 1, std::memory_order_relaxed);
    fence_release();
    n.seq.store(seq, std::memory_order_relaxed);
    n.global_seq.store(global_seq, std::memory_order_relaxed);
    n.type.store(type, std::memory_order_relaxed);
    n.flags.store(flags, std::memory_order_relaxed);
    n.pts.store(pts, std::memory_order_relaxed);
    n.size.store(size, std::memory_order_relaxed);
    n.offset.store(offset, std::memory_order_relaxed);
    n.start.store(start, std::memory_order_relaxed);
    n.timestamp.store(frame_stamp(*c, capture_ms), std::memory_order_relaxed);
    if (size > 0) {
        POOL_WRITE_BEGIN();
        std::memcpy(c->pool + offset, data, size);
        POOL_WRITE_END();
    }
    n.version.store(v + 2, std::memory_order_release);

    c->write_seq = seq;
    if (type == MEDIA_FRAME_TYPE_I) c->last_i.store(index, std::memory_order_relaxed);
    c->head_seq.store(seq, std::memory_order_release);
    announce_append(*c);
    return OPRT_OK;
}

extern "C" uint32_t kova_ipc_ring_buffer_append_mark(void) { return __atomic_load_n(&g_append_word, __ATOMIC_SEQ_CST); }

extern "C" void kova_ipc_ring_buffer_wait_append(uint32_t channel_mask, uint32_t mark, uint32_t wait_ms) {
    channel_mask &= (1u << kChannels) - 1u;
    if (channel_mask == 0 || wait_ms == 0) return;
    for (uint32_t ch = 0; ch < kChannels; ++ch) {
        if (channel_mask & (1u << ch)) g_channels[ch].waiters.fetch_add(1, std::memory_order_seq_cst);
    }
    // An append since the mark was read has moved the word: no sleep then.
    if (__atomic_load_n(&g_append_word, __ATOMIC_SEQ_CST) == mark) board_wait_ms(&g_append_word, mark, wait_ms);
    for (uint32_t ch = 0; ch < kChannels; ++ch) {
        if (channel_mask & (1u << ch)) g_channels[ch].waiters.fetch_sub(1, std::memory_order_seq_cst);
    }
}

extern "C" void kova_ipc_ring_buffer_wake_readers(void) { board_wake(&g_append_word); }

extern "C" RingBufferNode *kova_ipc_ring_buffer_get_video_frame(uint32_t channel, uint32_t user, int retry) {
    Channel *c = reader_channel(channel, user, 0, RING_BUFFER_MAX_VIDEO_CHANNEL);
    if (c == nullptr) return nullptr;
    UserSlot &u = c->users[user];
    apply_reset(u);
    uint64_t head = head_of(*c);
    if (head == 0) {
        PR_DEBUG("No video data inside ring buffer. GET starts before PUT? channel %d", (int)channel);
        board_sleep_ms(kNoDataSleepMs);
        return nullptr;
    }
    if (u.pos.status == RING_BUFFER_USER_NEW) return new_video_user(*c, channel, user, u, head);
    bool lag = false;
    RingBufferNode *node = follow(*c, u, head, retry, &lag);
    if (!lag) return node;
    return skip_to_key_frame(*c, channel, user, u);
}

extern "C" RingBufferNode *kova_ipc_ring_buffer_get_audio_frame(uint32_t channel, uint32_t user, int retry) {
    Channel *c = reader_channel(channel, user, RING_BUFFER_FIRST_AUDIO_CHANNEL, kChannels - 1);
    if (c == nullptr) return nullptr;
    UserSlot &u = c->users[user];
    apply_reset(u);
    uint64_t head = head_of(*c);
    if (head == 0) {
        PR_DEBUG("No audio data inside channel %d for user %d. GET starts before PUT?", (int)channel, (int)user);
        board_sleep_ms(kNoDataSleepMs);
        return nullptr;
    }
    if (u.pos.status == RING_BUFFER_USER_NEW) return take_head(*c, u);
    bool lag = false;
    RingBufferNode *node = follow(*c, u, head, retry, &lag);
    if (!lag) return node;
    node = take_head(*c, u);
    if (node != nullptr) {
        PR_DEBUG("user %d skip to latest audio frame, node %u seqNo %u channel %d", (int)user, u.pos.index,
                 u.pos.seq_no, (int)channel);
    }
    return node;
}

extern "C" RingBufferNode *kova_ipc_ring_buffer_find_pre_video_by_frame(uint32_t channel, uint32_t frames_back) {
    return find_and_copy(channel, 0, RING_BUFFER_MAX_VIDEO_CHANNEL, frames_back);
}

extern "C" RingBufferNode *kova_ipc_ring_buffer_find_pre_audio_by_frame(uint32_t channel, uint32_t frames_back) {
    return find_and_copy(channel, RING_BUFFER_FIRST_AUDIO_CHANNEL, kChannels - 1, frames_back);
}

extern "C" RingBufferNode *kova_ipc_ring_buffer_get_pre_video_frame(uint32_t channel, uint32_t user,
                                                                    uint32_t frames_back) {
    return pre_frame_for_user(channel, user, frames_back, 0, RING_BUFFER_MAX_VIDEO_CHANNEL,
                              "anchor pre recode video frame fail");
}

extern "C" RingBufferNode *kova_ipc_ring_buffer_get_pre_audio_frame(uint32_t channel, uint32_t user,
                                                                    uint32_t frames_back) {
    return pre_frame_for_user(channel, user, frames_back, RING_BUFFER_FIRST_AUDIO_CHANNEL, kChannels - 1,
                              "anchor pre recode audio frame fail");
}

extern "C" op_ret kova_ipc_ring_buffer_anchor_user(uint32_t channel, uint32_t user, uint32_t frames_back,
                                                   int newer_only) {
    Channel *c = checked_channel(channel, 0, kChannels - 1);
    if (c == nullptr || !user_ok(user)) return OPRT_INVALID_PARM;
    if (!inited(*c, channel, true)) return OPRT_COM_ERROR;
    UserSlot &u = c->users[user];
    apply_reset(u);
    bool video = channel <= RING_BUFFER_MAX_VIDEO_CHANNEL;
    NodeMeta m{};
    if (!find_start(*c, channel, frames_back, m)) {
        PR_ERR("anchor user[%d] channel[%d] frame fail", (int)user, (int)channel);
        return OPRT_COM_ERROR;
    }
    if (newer_only && m.seq <= u.seq) {
        // The user has read past the pre-record start: it waits for the next
        // new key (or audio) frame instead of going backwards.
        uint32_t want = video ? MEDIA_FRAME_TYPE_I : MEDIA_FRAME_TYPE_AUDIO;
        if (!wait_for_type(*c, u, u.seq, want, kTargetPollMs, RING_BUFFER_USER_ANCHORED) ||
            !read_meta(*c, u.seq, m)) {
            PR_ERR("anchor user[%d] channel[%d] frame fail", (int)user, (int)channel);
            return OPRT_COM_ERROR;
        }
        PR_DEBUG("node index %u, seqNo %u", u.pos.index, u.pos.seq_no);
    }
    place_user(*c, u, m.seq, m.start, RING_BUFFER_USER_ANCHORED);
    if (video) {
        __atomic_store_n(&g_userSyncSeq[user], m.global_seq, __ATOMIC_RELEASE);
        kova_ipc_ring_buffer_sync_audio_channel(user);
    }
    return OPRT_OK;
}

extern "C" void kova_ipc_ring_buffer_anchor_user_to_node(uint32_t channel, uint32_t user,
                                                         const RingBufferNode *node) {
    if (node == nullptr) return;
    Channel *c = checked_channel(channel, 0, kChannels - 1);
    if (c == nullptr || !user_ok(user) || !inited(*c, channel, false)) return;
    UserSlot &u = c->users[user];
    apply_reset(u);
    uint64_t seq = internal_seq(head_of(*c), node->seq_no);
    if (seq == 0) return;
    NodeMeta m{};
    // A frame that is gone leaves the user lagging: its next read jumps to
    // the newest key frame.
    uint64_t start = read_meta(*c, seq, m) && intact(*c, m.start) ? m.start : 0;
    place_user(*c, u, seq, start, RING_BUFFER_USER_FOLLOWING);
}

extern "C" RingBufferNode *kova_ipc_ring_buffer_get_next_target_frame(uint32_t channel, uint32_t user,
                                                                      uint32_t seq_no, uint32_t type) {
    Channel *c = reader_channel(channel, user, 0, kChannels - 1);
    if (c == nullptr) return nullptr;
    UserSlot &u = c->users[user];
    apply_reset(u);
    uint64_t after = internal_seq(head_of(*c), seq_no);
    if (!wait_for_type(*c, u, after, type, kTargetPollMs, RING_BUFFER_USER_ANCHORED)) return nullptr;
    PR_DEBUG("node index %u, seqNo %u", u.pos.index, u.pos.seq_no);
    return &u.frame.node;
}

extern "C" op_ret kova_ipc_ring_buffer_sync_audio_channel(uint32_t user) {
    uint32_t sync = user < kUsers ? __atomic_exchange_n(&g_userSyncSeq[user], 0u, __ATOMIC_ACQ_REL) : 0;
    if (sync == 0) {
        PR_ERR("user didn't set g_userSyncSeq");
        return OPRT_INVALID_PARM;
    }
    for (uint32_t channel = RING_BUFFER_FIRST_AUDIO_CHANNEL; channel < kChannels; ++channel) {
        Channel &c = g_channels[channel];
        if (!ready(c)) continue;
        uint64_t head = head_of(c);
        NodeMeta chosen{};
        if (head == 0 || !read_meta(c, head, chosen)) continue;
        PR_DEBUG("channel[%d] head seq[%u],timestamp[%llu], syncSeq:%u", (int)channel, public_seq(head),
                 (unsigned long long)chosen.timestamp, sync);
        uint32_t limit = pre_record_limit(c);
        for (uint64_t k = 0; k < limit && head > k; ++k) {
            NodeMeta m{};
            if (!read_meta(c, head - k, m) || !intact(c, m.start) || !at_or_after(m.global_seq, sync)) break;
            chosen = m;
        }
        UserSlot &u = c.users[user];
        apply_reset(u);
        place_user(c, u, chosen.seq, chosen.start, RING_BUFFER_USER_ANCHORED);
        PR_DEBUG("sync channel[%d] to seqno[%u], timestamp[%llu],syncSeq:%u", (int)channel, public_seq(chosen.seq),
                 (unsigned long long)chosen.timestamp, sync);
    }
    return OPRT_OK;
}

extern "C" void kova_ipc_ring_buffer_clean_user_state(uint32_t channel, uint32_t user) {
    Channel *c = checked_channel(channel, 0, kChannels - 1);
    if (c == nullptr || !user_ok(user) || !inited(*c, channel, true)) return;
    // Applied by the user's own reader on its next call, so a reset from
    // another thread never moves a position in the middle of a read.
    c->users[user].reset_request.store(1, std::memory_order_release);
}

extern "C" int kova_ipc_ring_buffer_if_delay(uint32_t channel, uint32_t user) {
    Channel *c = checked_channel(channel, 0, RING_BUFFER_MAX_VIDEO_CHANNEL);
    if (c == nullptr || !user_ok(user) || !ready(*c)) return 0;
    return lagging(*c, c->users[user], head_of(*c)) ? 1 : 0;
}

extern "C" int kova_ipc_ring_buffer_get_max_buf_secs(void) {
    return ready(g_channels[0]) ? static_cast<int>(g_channels[0].max_secs) : -1;
}

extern "C" int kova_ipc_ring_buffer_get_max_frame_size(void) {
    return ready(g_channels[0]) ? static_cast<int>(g_channels[0].max_frame_size) : -1;
}

extern "C" int kova_ipc_ring_buffer_get_video_num(void) {
    int n = 0;
    for (uint32_t channel = 0; channel <= RING_BUFFER_MAX_VIDEO_CHANNEL; ++channel) n += ready(g_channels[channel]);
    return n;
}

// ---- test hooks -----------------------------------------------------------

extern "C" void ring_buffer_test_reset(void) {
    for (Channel &c : g_channels) {
        for (UserSlot &u : c.users) {
            u.frame.release();
            u.pos = RingBufferUser{};
            u.seq = 0;
            u.start = 0;
            u.reset_request.store(0);
        }
        if (c.nodes != nullptr) {
            for (uint32_t i = 0; i < c.node_count; ++i) c.nodes[i].~NodeSlot();
            Free(c.nodes);
        }
        if (c.pool != nullptr) Free(c.pool);
        c.nodes = nullptr;
        c.pool = nullptr;
        c.state.store(kFree);
    }
    for (FrameCopy &f : t_finder.frames) f.release();
    for (uint32_t &s : g_userSyncSeq) __atomic_store_n(&s, 0u, __ATOMIC_RELAXED);
    g_global_seq.store(0);
    ring_buffer_test_set_copy_hook(nullptr, nullptr);
}

extern "C" int ring_buffer_test_layout(uint32_t channel, uint32_t seq_no, uint32_t *offset, uint32_t *pool_size) {
    if (channel >= kChannels || !ready(g_channels[channel])) return -1;
    const Channel &c = g_channels[channel];
    NodeMeta m{};
    if (!read_meta(c, internal_seq(head_of(c), seq_no), m)) return -1;
    *offset = m.offset;
    *pool_size = c.pool_size;
    return 0;
}

extern "C" void ring_buffer_test_set_global_seq(uint32_t value) { g_global_seq.store(value); }

extern "C" void ring_buffer_test_set_copy_hook(ring_buffer_test_copy_hook hook, void *ctx) {
    g_copy_hook_ctx.store(ctx, std::memory_order_relaxed);
    g_copy_hook.store(hook, std::memory_order_release);
}

extern "C" void ring_buffer_test_start_seq(uint32_t channel, uint64_t appended) {
    Channel &c = g_channels[channel];
    c.write_seq = appended;
    c.head_seq.store(appended);
}
