// What cloud storage sends to the cloud, off the thread that reads the ring
// and starts and ends events. Two workers, each with a queue of its own:
// "cs_upload" sends the group starts, the slices and the group stops, in
// that order (a slice never goes before its group's start is answered, a
// stop never before the group's slices); "cs_report" sends the event
// reports. A call that fails is tried again with back-off (a group start
// the cloud refuses for good is given up with its group); a fault costs at
// most what it touched, and each loss is logged as an error. When cloud
// storage stops, what is queued has a few seconds, and a call still
// waiting for the cloud after them is cut.
#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "cs_codec.h"
#include "cs_state.h"
#include "httpc.h"
#include "openssl_aes.h"
#include "uni_log.h"
#include "ws_db.h"

namespace kova_cs {

namespace {

uint64_t mono_ms() { return board_monotonic_ms(); }

// Back-off of a call that failed: half a second, doubled at each failure,
// at most half a minute.
constexpr uint64_t kFirstRetryMs = 500;
constexpr uint64_t kMaxRetryMs = 30000;

enum Kind { kStart, kSlice, kStop, kReport };

struct Job {
    explicit Job(Kind k) : kind(k) {}
    virtual ~Job() = default;
    const Kind kind;
    // true once the cloud took it
    virtual bool run() = 0;
    // Given up for good after this failure (logged by the job).
    virtual bool give_up() { return false; }
    // What goes with a job given up leaves the queue with it (the lane's
    // lock is held; the job is still in its queue).
    virtual void forsake(std::deque<std::unique_ptr<Job>> &, std::deque<std::unique_ptr<Job>> &) {}
    // Logs its loss when it is dropped unsent.
    virtual void dropped(const char *why) = 0;
    // An ordered job holds back the jobs behind it until it is sent; one
    // that is not is tried again on its own.
    bool ordered = true;
    // Tried again at once (a fresh configuration came with its failure).
    bool quick = false;
    // The longest wait between tries.
    uint64_t max_back_ms = kMaxRetryMs;
    int tries = 0;
    uint64_t first_fail_ms = 0, next_ms = 0;
};

class Lane {
public:
    explicit Lane(const char *name) : name_(name) {}

    void begin() {
        {
            std::lock_guard<std::mutex> lk(mu_);
            quit_ = false;
        }
        done_ = false;
        if (pthread_create(&th_, nullptr, &Lane::main, this) != 0) {
            PR_ERR("%s thread not created: nothing is sent to the cloud", name_);
            return;
        }
        pthread_setname_np(th_, name_);
        have_ = true;
    }
    // What is queued is sent until the monotonic time until_ms (join()
    // waits for it); the rest is dropped.
    void finish(uint64_t until_ms) {
        {
            std::lock_guard<std::mutex> lk(mu_);
            quit_ = true;
            drain_until_ = until_ms;
        }
        board_wake(&word_);
    }
    // The thread has ended (or never ran).
    bool done() const { return !have_ || done_; }
    void join() {
        if (have_) pthread_join(th_, nullptr);
        have_ = false;
        std::lock_guard<std::mutex> lk(mu_);
        for (auto &j : later_) j->dropped("cloud storage ends");
        for (auto &j : q_) j->dropped("cloud storage ends");
        later_.clear();
        q_.clear();
    }
    // Runs f on the queue under the lane's lock (f must not call out).
    template <typename F>
    void edit(F f) {
        {
            std::lock_guard<std::mutex> lk(mu_);
            f(q_, later_, running_);
        }
        board_wake(&word_);
    }
    void wake() { board_wake(&word_); }
    bool idle() {
        std::lock_guard<std::mutex> lk(mu_);
        return q_.empty() && later_.empty() && running_ == nullptr;
    }
    size_t jobs() {
        std::lock_guard<std::mutex> lk(mu_);
        return q_.size() + later_.size();
    }
    // Work that runs before the queue's next job (outside the lock).
    void set_side_work(bool (*f)()) { side_ = f; }

private:
    static void *main(void *arg) {
        // what it sends can be cut when cloud storage stops
        httpc_cut_bind(storage_cut());
        static_cast<Lane *>(arg)->loop();
        static_cast<Lane *>(arg)->done_ = true;
        return nullptr;
    }

    // The next job that is due, or null with the wait until one is.
    Job *pick(uint64_t now, uint32_t *wait_ms) {
        uint64_t due = now + 1000;
        for (auto &j : later_) {
            if (j->next_ms <= now) return j.get();
            due = std::min(due, j->next_ms);
        }
        if (!q_.empty()) {
            if (q_.front()->next_ms <= now) return q_.front().get();
            due = std::min(due, q_.front()->next_ms);
        }
        // A job waiting for its retry looks at the clock at least every
        // 250 ms (a test clock may skip ahead).
        const bool waiting = !later_.empty() || !q_.empty();
        *wait_ms = static_cast<uint32_t>(std::min<uint64_t>(due - now, waiting ? 250 : 1000));
        return nullptr;
    }

    void loop() {
        for (;;) {
            if (side_ != nullptr && side_()) continue;
            Job *job = nullptr;
            uint32_t wait = 0, seen = 0;
            {
                std::lock_guard<std::mutex> lk(mu_);
                const uint64_t now = mono_ms();
                if (quit_ && (now >= drain_until_ || (q_.empty() && later_.empty()))) return;
                job = pick(now, &wait);
                if (job == nullptr) seen = __atomic_load_n(&word_, __ATOMIC_SEQ_CST);
                running_ = job;
            }
            if (job == nullptr) {
                board_wait_ms(&word_, seen, std::max<uint32_t>(wait, 1));
                continue;
            }
            const bool ok = job->run();
            std::lock_guard<std::mutex> lk(mu_);
            running_ = nullptr;
            if (ok) {
                remove(job);
                continue;
            }
            const uint64_t now = mono_ms();
            if (job->tries++ == 0) job->first_fail_ms = now;
            if (job->give_up()) {
                job->forsake(q_, later_);
                remove(job);
                continue;
            }
            const uint64_t back = std::min(job->max_back_ms, kFirstRetryMs << std::min(job->tries - 1, 10));
            job->next_ms = now + (job->quick ? kFirstRetryMs : back);
            job->quick = false;
            if (!job->ordered && !q_.empty() && q_.front().get() == job) {
                later_.push_back(std::move(q_.front()));
                q_.pop_front();
            }
        }
    }

    void remove(Job *job) {
        if (!q_.empty() && q_.front().get() == job) {
            q_.pop_front();
            return;
        }
        later_.erase(std::remove_if(later_.begin(), later_.end(),
                                    [job](const std::unique_ptr<Job> &j) { return j.get() == job; }),
                     later_.end());
    }

    const char *name_;
    std::mutex mu_;
    std::deque<std::unique_ptr<Job>> q_, later_;
    Job *running_ = nullptr;
    uint32_t word_ = 0;
    bool quit_ = false;
    uint64_t drain_until_ = 0;
    pthread_t th_{};
    bool have_ = false;
    std::atomic<bool> done_{false};
    bool (*side_)() = nullptr;
};

Lane g_media("cs_upload");
Lane g_reports("cs_report");
std::atomic<bool> g_want_config{false};

// ---- groups the cloud heard the start of and not yet the stop ----------
//
// Kept in the key-value store, so that the stop of a group cut by a power
// cut is sent after the next start. The end of each is the end of its last
// slice uploaded, written at its first slice, then at most once a minute
// (flash wear), and when the station stops with stops unsent: a stop sent
// after a power cut may end up to a minute early.

const char kOpenRecord[] = "cs_open_groups";
constexpr size_t kOpenMax = 8;
constexpr uint64_t kOpenWriteMs = 60000;

struct OpenGroup {
    uint32_t start = 0, end = 0;
    bool stored = false;  // in the record
};
std::vector<OpenGroup> g_open;  // the media worker's (and init's, before it starts)
uint64_t g_open_written_ms = 0;

void save_open() {
    uint8_t raw[kOpenMax * 8] = {};
    for (size_t i = 0; i < g_open.size(); ++i) {
        std::memcpy(raw + i * 8, &g_open[i].start, 4);
        std::memcpy(raw + i * 8 + 4, &g_open[i].end, 4);
    }
    int32_t n = static_cast<int32_t>(g_open.size());
    const ws_db_field f[] = {{"count", WS_DB_INT32, &n, 4},
                             {"groups", WS_DB_BINARY, raw, static_cast<uint16_t>(g_open.size() * 8)}};
    if (__ko_db_serialize_save(kOpenRecord, f, 2) != OPRT_OK) PR_ERR("open groups not stored");
    for (OpenGroup &o : g_open) o.stored = true;
    g_open_written_ms = mono_ms();
}

void load_open() {
    g_open.clear();
    int32_t n = 0;
    ws_db_field c[] = {{"count", WS_DB_INT32, &n, 4}};
    if (__ko_db_deserialize_restore(kOpenRecord, c, 1) != OPRT_OK || n <= 0) return;
    if (static_cast<size_t>(n) > kOpenMax) {
        PR_ERR("open group record of %d groups refused", n);
        return;
    }
    uint8_t raw[kOpenMax * 8] = {};
    ws_db_field g[] = {{"groups", WS_DB_BINARY, raw, sizeof raw}};
    if (__ko_db_deserialize_restore(kOpenRecord, g, 1) != OPRT_OK) return;
    for (int32_t i = 0; i < n; ++i) {
        OpenGroup o;
        std::memcpy(&o.start, raw + i * 8, 4);
        std::memcpy(&o.end, raw + i * 8 + 4, 4);
        o.stored = true;
        if (o.start != 0) g_open.push_back(o);
    }
}

OpenGroup *find_open(uint32_t start) {
    for (OpenGroup &o : g_open)
        if (o.start == start) return &o;
    return nullptr;
}

// Before its start is sent, a group is kept as open (the cloud may hear
// the start and the station lose the answer), in the record too unless
// the cloud is refusing starts: that record is then written once a start is
// taken, and the flash is not written for each start it refuses.
void note_open(uint32_t start, bool store) {
    if (find_open(start) != nullptr) return;
    if (g_open.size() >= kOpenMax) {
        PR_ERR("group %u forgotten unstopped: %zu groups open", g_open.front().start, g_open.size());
        err_time(65, g_open.front().start);
        g_open.erase(g_open.begin());
    }
    g_open.push_back(OpenGroup{start, start, false});
    if (store) save_open();
}

// A group the cloud never opened (its start refused) is forgotten.
void forget_open(uint32_t start) {
    OpenGroup *o = find_open(start);
    if (o == nullptr) return;
    const bool stored = o->stored;
    g_open.erase(g_open.begin() + (o - g_open.data()));
    if (stored) save_open();
}

void st_upload_state() { st().upload_state = g_open.empty() ? 4u : 2u; }

// ---- the media worker's jobs --------------------------------------------

// A failed upload may be the storage refusing the credential, which the
// answer does not tell from other failures: a fresh configuration is asked
// for, at once after the first failure and again at most every
// kFailConfigSeconds while uploads go on failing (a fresh credential
// refused in turn is replaced too).
constexpr uint32_t kFailConfigSeconds = 10;
std::optional<uint32_t> g_fail_config_at;  // the media worker's

// true when one was read
bool fresh_config_after_failure() {
    if (g_fail_config_at && !aged(*g_fail_config_at, kFailConfigSeconds)) return false;
    g_fail_config_at = age_stamp();
    return update_config() == OPRT_OK;
}

// The key the cloud hands out at a group start is the one its slices are
// encrypted under; it is stored for the next run.
void adopt_key(const char key[17]) {
    State &s = st();
    std::memcpy(s.key, key, 16);
    s.key[16] = 0;
    if (s.hw.ready) aes_hw_ctx_setkey(&s.hw, s.key);
    // A key that cannot be stored is still used; the failure is logged.
    update_md5_encrypt_key(s.key, s.key_md5);
}

// ---- group starts the cloud refuses -------------------------------------
//
// A start the cloud refuses for good (or refuses in answer after answer)
// is given up with its group: the group's slices and stop leave the queue,
// the reader is told and opens a fresh group, and the start of every next
// group waits a while, longer after each group given up in a row, so that
// a cloud refusing every start costs a bounded number of calls and no
// memory. A start that failed on the way is tried again as long as it
// fails.

// Answers refusing one start before its group is given up.
constexpr int kStartAnswers = 5;
// The wait before the next group's start after a group given up: doubled
// at each group given up in a row, at most a minute (about what the slice
// queue holds, so that a cloud that takes starts again loses little).
constexpr uint64_t kRefusedHoldMs = 5000;
constexpr uint64_t kRefusedHoldMaxMs = 60000;
// Groups given up that are remembered: slices or a stop the reader queues
// for one afterwards are dropped.
constexpr size_t kGivenUpKept = 8;

bool g_refusing = false;                 // the media worker's: the last start was refused in an answer
std::deque<uint32_t> g_given_up;         // under the media lane's lock
uint64_t g_start_hold_until_ms = 0;      // under the media lane's lock
std::atomic<int> g_given_up_in_row{0};
std::atomic<uint32_t> g_last_given_up{0};  // read by the reader

bool given_up(uint32_t start) { return std::find(g_given_up.begin(), g_given_up.end(), start) != g_given_up.end(); }

const char *refusal_text(StartRefusal r) {
    return r == StartRefusal::kFinal ? "for good" : r == StartRefusal::kAnswered ? "in its answer" : "no answer";
}

struct StartJob : Job {
    uint32_t start;
    StartRefusal refusal = StartRefusal::kFault;
    bool no_order = false;  // the last refusal named the order
    int answers = 0;  // tries the cloud answered with a refusal
    explicit StartJob(uint32_t t) : Job(kStart), start(t) {}
    bool run() override {
        State &s = st();
        note_open(start, !g_refusing);
        char key[17];
        int r = start_notify(start, s.slice_s, s.key_md5, key, &refusal);
        if (r == OPRT_CS_NEW_KEY) {
            PR_NOTICE("encrypt key updated");
            adopt_key(key);
            r = start_notify(start, s.slice_s, s.key_md5, key, &refusal);
            if (r == OPRT_CS_NEW_KEY) {
                adopt_key(key);
                r = 0;
            }
        }
        if (r != 0) {
            no_order = refusal == StartRefusal::kNoOrder;
            if (no_order) {
                // An order being renewed may be refused a moment: the group
                // is given up at once only when the configuration read now
                // names no order either.
                const op_ret c = update_config();
                PR_ERR("group %u: start refused for want of an order; the configuration %s", start,
                       c == OPRT_CS_STORAGE_OFF ? "names none" : "still names one, or was not read");
                refusal = c == OPRT_CS_STORAGE_OFF ? StartRefusal::kFinal : StartRefusal::kAnswered;
            }
            if (refusal != StartRefusal::kFault) {
                g_refusing = true;
                ++answers;
            }
            PR_ERR("fail to notify cloud start of group %u, ret %d (%s)", start, r, refusal_text(refusal));
            if (refused_for_good()) {
                // the cloud never opened it
                forget_open(start);
                st_upload_state();
            }
            return false;
        }
        g_refusing = false;
        g_given_up_in_row = 0;
        if (OpenGroup *o = find_open(start); o != nullptr && !o->stored) save_open();
        s.upload_state = 2;
        return true;
    }
    bool refused_for_good() const {
        return refusal == StartRefusal::kFinal || (refusal == StartRefusal::kAnswered && answers >= kStartAnswers);
    }
    bool give_up() override {
        if (!refused_for_good()) return false;
        PR_ERR("group %u given up: the cloud refused its start %s after %d tries; its slices are dropped", start,
               refusal_text(refusal), tries);
        err_int(66, tries);
        return true;
    }
    void forsake(std::deque<std::unique_ptr<Job>> &q, std::deque<std::unique_ptr<Job>> &) override;
    void dropped(const char *why) override { PR_ERR("start of group %u not sent (%s)", start, why); }
};

struct StopJob : Job {
    uint32_t start;
    explicit StopJob(uint32_t t) : Job(kStop), start(t) { ordered = false; }
    bool run() override {
        OpenGroup *o = find_open(start);
        const uint32_t end = o != nullptr ? std::max(o->start, o->end) : start;
        if (stop_notify(start, end) != OPRT_OK) {
            PR_ERR("fail to notify cloud stop of group %u: tried again", start);
            return false;
        }
        if (o != nullptr) {
            g_open.erase(g_open.begin() + (o - g_open.data()));
            save_open();
        }
        st_upload_state();
        return true;
    }
    void dropped(const char *why) override {
        // still in the store: sent at the next start
        PR_ERR("stop of group %u not sent yet (%s)", start, why);
    }
};

// Encrypts the key frames and audio of a slice (the other video frames go
// as they are) under the media key.
bool seal_slice(const std::vector<uint8_t> &plain, std::vector<uint8_t> &out) {
    std::vector<SliceRecord> recs;
    if (!parse_slice(plain.data(), plain.size(), recs)) return false;
    State &s = st();
    out.resize(plain.size() + 16 * recs.size());
    size_t at = 0;
    for (const SliceRecord &r : recs) {
        uint8_t *body = out.data() + at + kFrameHeaderSize;
        uint32_t n = r.size;
        if (r.type == MEDIA_FRAME_TYPE_P) {
            std::memcpy(body, r.data, r.size);
        } else {
            n = r.size + 16;  // room, for the hardware cipher
            uint8_t iv[16];
            std::memcpy(iv, kMediaIv, sizeof iv);
            const int e = s.hw.ready ? aes_hw_ctx_cbc_encrypt(&s.hw, iv, 0, r.data, r.size, body, &n)
                                     : OpensslAES_CBC128_encrypt(r.data, r.size, body, &n, s.key, iv);
            if (e != 0 || n > r.size + 16) {
                PR_ERR("frame encryption failed");
                return false;
            }
        }
        put_frame_header(out.data() + at, r.type, n, r.timestamp, r.pts);
        at += kFrameHeaderSize + n;
    }
    out.resize(at);
    return true;
}

// A slice that fails is tried again every few seconds at most, for at most
// this long.
constexpr uint32_t kSliceSeconds = 120;
constexpr uint64_t kSliceRetryMs = 3000;

struct SliceJob : Job {
    SliceJob() : Job(kSlice) { max_back_ms = kSliceRetryMs; }
    uint32_t group = 0, end = 0;
    std::string name;
    std::vector<uint8_t> plain;
    bool broken = false;  // cannot be sent at all
    bool run() override {
        std::vector<uint8_t> sealed;
        if (!seal_slice(plain, sealed)) {
            broken = true;
            return false;
        }
        cloud_storage_cfg cfg;
        {
            std::lock_guard<std::mutex> lk(st().upload_lock);
            cfg = st().cfg;
        }
        if (backend().put(&cfg, name.c_str(), "media/av", sealed.data(), static_cast<uint32_t>(sealed.size())) !=
            OPRT_OK) {
            PR_ERR("upload of slice %s failed: it is tried again", name.c_str());
            // the storage may have refused the credential (revoked,
            // expired): the retry goes with a fresh configuration
            quick = fresh_config_after_failure();
            return false;
        }
        if (tries > 0) PR_NOTICE("slice %s uploaded on try %d", name.c_str(), tries + 1);
        g_fail_config_at.reset();
        if (OpenGroup *o = find_open(group)) {
            const bool first = o->end == o->start;
            o->end = std::max(o->end, end);
            if (first || mono_ms() - g_open_written_ms >= kOpenWriteMs) save_open();
        }
        return true;
    }
    bool give_up() override {
        if (!broken && mono_ms() - first_fail_ms < kSliceSeconds * 1000ull) return false;
        dropped(broken ? "not encrypted" : "too long");
        return true;
    }
    void dropped(const char *why) override {
        PR_ERR("slice %s given up after %d tries (%s): %zu bytes lost", name.c_str(), tries, why, plain.size());
        err_int(63, tries);
    }
};

// Slices waiting (the one being sent included): at most this many, and at
// most this many slice buffers' bytes; over either, the oldest not being
// sent is dropped.
constexpr size_t kQueuedSlices = 6;
constexpr size_t kQueuedBuffers = 2;
size_t g_buffer_bytes = 0;

using Queue = std::deque<std::unique_ptr<Job>>;

// A group whose start was never tried and none of whose slices is left is
// dropped whole: the cloud never heard of it.
void drop_empty_groups(Queue &q, const Job *running) {
    for (size_t i = 0; i + 1 < q.size();) {
        Job *a = q[i].get(), *b = q[i + 1].get();
        if (a->kind != kStart || b->kind != kStop || a == running || a->tries != 0 ||
            static_cast<StartJob *>(a)->start != static_cast<StopJob *>(b)->start) {
            ++i;
            continue;
        }
        PR_ERR("group %u lost all its slices before its start was sent: not announced",
               static_cast<StartJob *>(a)->start);
        q.erase(q.begin() + static_cast<long>(i), q.begin() + static_cast<long>(i) + 2);
        if (i > 0) --i;
    }
}

void bound_slices(Queue &q, const Job *running) {
    for (;;) {
        size_t n = 0, bytes = 0;
        for (auto &j : q)
            if (j->kind == kSlice) {
                ++n;
                bytes += static_cast<SliceJob *>(j.get())->plain.size();
            }
        // A start waiting after groups given up goes once the queue is
        // full (or holds one buffer of bytes): the wait spaces the starts a
        // refusing cloud hears, but costs no slice a cloud that takes
        // starts again would store.
        if (n >= kQueuedSlices || bytes > (kQueuedBuffers - 1) * g_buffer_bytes) {
            const uint64_t now = mono_ms();
            for (auto &j : q)
                if (j->kind == kStart && j->tries == 0 && j->next_ms > now) j->next_ms = now;
        }
        if (n <= kQueuedSlices && bytes <= kQueuedBuffers * g_buffer_bytes) return;
        auto it = std::find_if(q.begin(), q.end(), [running](const std::unique_ptr<Job> &j) {
            return j.get() != running && j->kind == kSlice;
        });
        if (it == q.end()) return;
        (*it)->dropped("too many slices waiting");
        q.erase(it);
    }
}

void StartJob::forsake(Queue &q, Queue &) {
    size_t slices = 0;
    for (auto it = q.begin(); it != q.end();) {
        Job *j = it->get();
        const bool mine = (j->kind == kSlice && static_cast<SliceJob *>(j)->group == start) ||
                          (j->kind == kStop && static_cast<StopJob *>(j)->start == start);
        if (j == this || !mine) {
            ++it;
            continue;
        }
        if (j->kind == kSlice) ++slices;
        it = q.erase(it);
    }
    // one error record for the group (given_up), not one per slice
    PR_ERR("group %u: %zu slices dropped with it", start, slices);
    g_given_up.push_back(start);
    if (g_given_up.size() > kGivenUpKept) g_given_up.pop_front();
    g_last_given_up = start;
    // the next groups' starts wait
    const uint64_t hold = std::min(kRefusedHoldMaxMs, kRefusedHoldMs << std::min(g_given_up_in_row++, 10));
    g_start_hold_until_ms = mono_ms() + hold;
    for (auto &j : q)
        if (j->kind == kStart && j->tries == 0) j->next_ms = std::max(j->next_ms, g_start_hold_until_ms);
    // a refusal for good may be an order that ended: the configuration
    // tells (for a refusal naming the order, it was read already)
    if (refusal == StartRefusal::kFinal && !no_order) g_want_config = true;
}

bool config_side_work() {
    if (!g_want_config.exchange(false)) return false;
    update_config();
    return true;
}

// ---- the report worker's jobs -------------------------------------------

constexpr size_t kReportsKept = 64;

struct ReportJob : Job {
    std::string text;
    explicit ReportJob(std::string t) : Job(kReport), text(std::move(t)) { ordered = false; }
    bool run() override {
        cJSON *result = nullptr;
        const op_ret r = backend().notify(2, text.c_str(), &result, nullptr, 0);
        cJSON_Delete(result);
        if (r != OPRT_OK) {
            PR_ERR("event report failed %d: tried again", r);
            return false;
        }
        return true;
    }
    void dropped(const char *why) override {
        PR_ERR("event report not sent (%s): %s", why, text.c_str());
        err_none(64);
    }
};

}  // namespace

httpc_cut *storage_cut() {
    static httpc_cut *const cut = httpc_cut_create();
    return cut;
}

CutBinding::CutBinding() { httpc_cut_bind(storage_cut()); }
CutBinding::~CutBinding() { httpc_cut_bind(nullptr); }

void uploads_begin(size_t buffer_bytes) {
    httpc_cut_arm(storage_cut());
    g_buffer_bytes = buffer_bytes;
    g_refusing = false;
    g_given_up_in_row = 0;
    g_last_given_up = 0;
    g_media.edit([](Queue &, Queue &, const Job *) {
        g_given_up.clear();
        g_start_hold_until_ms = 0;
    });
    g_fail_config_at.reset();
    load_open();
    st_upload_state();
    if (g_open.empty()) st().upload_state = 0;
    g_media.set_side_work(config_side_work);
    // groups a power cut (or an earlier run) left open end first
    g_media.edit([](Queue &q, Queue &, const Job *) {
        for (const OpenGroup &o : g_open) {
            PR_NOTICE("group %u was left open: its stop is sent", o.start);
            q.push_back(std::make_unique<StopJob>(o.start));
        }
    });
    g_media.begin();
    g_reports.begin();
}

void uploads_end(uint64_t until_ms) {
    g_media.finish(until_ms);
    g_reports.finish(until_ms);
    while ((!g_media.done() || !g_reports.done()) && mono_ms() < until_ms) board_sleep_ms(10);
    // a call still waiting for the cloud is cut: the workers end now
    httpc_cut_fire(storage_cut());
    g_media.join();
    g_reports.join();
    if (!g_open.empty()) save_open();
}

bool uploads_idle() { return g_media.idle() && g_reports.idle(); }

void queue_group_start(uint32_t start) {
    g_media.edit([start](Queue &q, Queue &, const Job *) {
        q.push_back(std::make_unique<StartJob>(start));
        q.back()->next_ms = g_start_hold_until_ms;
    });
}

bool group_given_up(uint32_t start) { return start != 0 && g_last_given_up == start; }

void queue_slice(uint32_t group, std::string name, std::vector<uint8_t> plain, uint32_t end) {
    auto j = std::make_unique<SliceJob>();
    j->group = group;
    j->end = end;
    j->name = std::move(name);
    j->plain = std::move(plain);
    g_media.edit([&j](Queue &q, Queue &, const Job *running) {
        if (given_up(j->group)) {
            PR_ERR("slice %s dropped: its group's start was refused", j->name.c_str());
            return;
        }
        q.push_back(std::move(j));
        bound_slices(q, running);
    });
}

void queue_group_stop(uint32_t start) {
    g_media.edit([start](Queue &q, Queue &, const Job *running) {
        if (given_up(start)) return;  // the cloud never opened it
        q.push_back(std::make_unique<StopJob>(start));
        drop_empty_groups(q, running);
    });
}

void queue_report(std::string text) {
    auto j = std::make_unique<ReportJob>(std::move(text));
    g_reports.edit([&j](Queue &q, Queue &later, const Job *running) {
        q.push_back(std::move(j));
        while (q.size() + later.size() > kReportsKept) {
            Queue &from = !later.empty() && later.front().get() != running ? later : q;
            if (from.empty() || from.front().get() == running) break;
            from.front()->dropped("too many reports waiting");
            from.pop_front();
        }
    });
}

void request_config() {
    g_want_config = true;
    g_media.wake();
}

}  // namespace kova_cs

extern "C" size_t cloud_storage_cs_upload_jobs(void) { return kova_cs::g_media.jobs(); }
