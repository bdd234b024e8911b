/*
 * Gathers small helpers of the transport: IP family tests, time, descriptor mode, random and hex
 * text and JSON type tests, plus two containers shared between threads. The message queue keeps
 * whole entries with a topic and lets readers block, while the ring buffer holds a plain byte
 * stream and does not block for data or space. Each container guards its fields with its own mutex
 * and has a closed flag that is not cleared again; once it is set, putting and getting fail with
 * -1.
 */
#include "kova_p2p_misc.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <pthread.h>
#include <uv.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

#include "board/board.h"
#include "kova_p2p_ifaddrs.h"
#include "kova_p2p_log.h"

#define MISC_SRC "src/kova_misc"

extern "C" {

int kova_p2p_misc_check_ip_support(int *has_ipv4, int *has_ipv6) {
    P2P_LOGI(MISC_SRC, "try check system support of ipv4/ipv6\n");
    int v4 = 0, v6 = 0;
    kova_p2p_ifaddr list[KOVA_P2P_IFADDRS_MAX];
    int n = KOVA_P2P_IFADDRS_MAX;
    // A failed listing counts as no addresses, so both flags are 0 and the return value is still
    // 0.
    if (kova_p2p_ifaddrs_list(list, &n) != 0) n = 0;
    for (int i = 0; i < n; ++i) {
        if (!kova_p2p_ifaddrs_is_global(&list[i].addr)) continue;
        if (list[i].addr.addr.sa_family == AF_INET) v4 = 1;
        else if (list[i].addr.addr.sa_family == AF_INET6) v6 = 1;
    }
    if (has_ipv4) *has_ipv4 = v4;
    if (has_ipv6) *has_ipv6 = v6;
    P2P_LOGI(MISC_SRC, "system has ipv4(%s), has ipv6(%s)\n", v4 ? "yes" : "no", v6 ? "yes" : "no");
    return 0;
}

static int is_family(const kova_p2p_str_t *s, int fam) {
    if (!s || !s->ptr) return 0;
    char buf[64];
    // No valid literal is longer than 45 characters, so one cut at 63 fails the parse just as the
    // full text would.
    uint32_t n = s->len > 63 ? 63 : s->len;
    memcpy(buf, s->ptr, n);
    buf[n] = 0;
    unsigned char out[16];
    return inet_pton(fam, buf, out) == 1;
}
int kova_p2p_misc_is_ipv4(const kova_p2p_str_t *s) { return is_family(s, AF_INET); }
int kova_p2p_misc_is_ipv6(const kova_p2p_str_t *s) { return is_family(s, AF_INET6); }
int kova_p2p_misc_is_ip(const kova_p2p_str_t *s) { return is_family(s, AF_INET) || is_family(s, AF_INET6); }

void kova_p2p_misc_release_uv_handle(void *handle) { free(handle); }

/* The board clock, so that tests can drive every timer of the transport. */
uint64_t kova_p2p_misc_now_ms(void) { return board_monotonic_ms(); }

// A timeout of 0 has elapsed at once, and a start later than now wraps to a huge difference and
// counts as elapsed.
int kova_p2p_misc_time_elapsed(uint64_t start, uint32_t timeout) {
    uint64_t d = kova_p2p_misc_now_ms() - start;
    // Without this test the cast would drop the high bits: a wait of 4294967296 ms would look like
    // 0.
    if (d > 4294967295ull) return 1;
    return (uint32_t)d >= timeout;
}

void kova_p2p_misc_set_blocking(int fd, int blocking) {
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0) {
        P2P_LOGE(MISC_SRC, "get nonblock failed\n");
        return;
    }
    fl = blocking ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK);
    if (fcntl(fd, F_SETFL, fl) < 0) P2P_LOGE(MISC_SRC, "set nonblock failed\n");
}

int kova_p2p_misc_hex_dump(const char *prefix, const uint8_t *bytes, int count) {
    if (!prefix || (!bytes && count > 0)) return -1;
    char line[1024];
    int n = snprintf(line, sizeof line, "%s", prefix);
    // Each byte takes three characters, and the margin of 5 keeps n inside the line. Longer input
    // is cut without a mark.
    for (int i = 0; i < count && n < (int)sizeof line - 5; ++i)
        n += snprintf(line + n, sizeof line - n, " %02hhx", bytes[i]);
    P2P_LOGT(MISC_SRC, "%s\n", line);
    return 0;
}

/* ---- topic message queue ---- */

struct kova_p2p_msg_queue {
    // One message; off is the number of bytes already handed out by partial reads.
    struct Entry {
        uint32_t topic;
        std::vector<uint8_t> data;
        size_t off;
    };
    std::deque<Entry> entries;
    // Unread bytes over all entries, less what partial reads have taken. It can be 0 while empty
    // messages are queued, so readers test the entries instead.
    uint32_t total = 0;
    uint32_t closed = 0;
    pthread_mutex_t mutex;
    pthread_cond_t cond;
};

// Timed waits on such a condition follow the monotonic clock, so setting the wall clock neither
// shortens nor stretches them.
void kova_p2p_cond_init(pthread_cond_t *cond) {
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(cond, &ca);
    pthread_condattr_destroy(&ca);
}

int kova_p2p_cond_wait_ms(pthread_cond_t *cond, pthread_mutex_t *mutex, uint32_t timeout_ms) {
    struct timespec ts;
    // The deadline is absolute and must use the clock chosen in kova_p2p_cond_init.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += timeout_ms / 1000;
    ts.tv_nsec += (long)(timeout_ms % 1000) * 1000000L;
    // The nanoseconds must stay below one second. From 500,000,000 ns, a wait of 2750 ms gives
    // 1,250,000,000, which becomes 3 seconds more and 250,000,000 ns.
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec++;
        ts.tv_nsec -= 1000000000L;
    }
    return pthread_cond_timedwait(cond, mutex, &ts);
}

kova_p2p_msg_queue *kova_p2p_msg_queue_create(void) {
    auto *q = new (std::nothrow) kova_p2p_msg_queue();
    if (!q) return nullptr;
    pthread_mutex_init(&q->mutex, nullptr);
    kova_p2p_cond_init(&q->cond);
    return q;
}

// No thread may still use or wait on the queue. Closing it first wakes the readers, but the caller
// must see them leave before this call.
void kova_p2p_msg_queue_destroy(kova_p2p_msg_queue *q) {
    if (!q) return;
    if (q->total) P2P_LOGW(MISC_SRC, "destroy msg, remain size = %d\n", (int)q->total);
    pthread_mutex_destroy(&q->mutex);
    pthread_cond_destroy(&q->cond);
    delete q;
}

void kova_p2p_msg_queue_close(kova_p2p_msg_queue *q) {
    pthread_mutex_lock(&q->mutex);
    q->closed = 1;
    // Every blocked reader must see the close, not only one.
    pthread_cond_broadcast(&q->cond);
    pthread_mutex_unlock(&q->mutex);
}

uint32_t kova_p2p_msg_queue_size(kova_p2p_msg_queue *q) {
    pthread_mutex_lock(&q->mutex);
    uint32_t t = q->total;
    pthread_mutex_unlock(&q->mutex);
    return t;
}

// Returns the size when queued, -1 when closed, and 0 when the message is too long, has no data
// for its size or cannot be copied. An empty message is queued and returns 0 as well.
int kova_p2p_msg_queue_put(kova_p2p_msg_queue *q, uint32_t topic, const void *data, uint32_t size) {
    if (size > KOVA_P2P_MSG_MAX || (!data && size)) return 0;
    kova_p2p_msg_queue::Entry e;
    e.topic = topic;
    e.off = 0;
    try {
        // The copy is made before the lock is taken, so a large message does not hold up other
        // threads.
        e.data.assign(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + size);
    } catch (...) {
        return 0;
    }
    pthread_mutex_lock(&q->mutex);
    if (q->closed) {
        pthread_mutex_unlock(&q->mutex);
        return -1;
    }
    q->entries.push_back(std::move(e));
    q->total += size;
    pthread_cond_signal(&q->cond);
    pthread_mutex_unlock(&q->mutex);
    return (int)size;
}

// Moves the entries behind those already in the target, keeping their order, topics and read
// offsets. Only the source is tested for being closed.
int kova_p2p_msg_queue_take_all(kova_p2p_msg_queue *q, kova_p2p_msg_queue *into) {
    if (!q || !into || q == into) return -1;
    std::deque<kova_p2p_msg_queue::Entry> taken;
    uint32_t total;
    // The two queues are never locked together: the entries leave the source
    // under its lock and join the caller's list under the caller's lock.
    pthread_mutex_lock(&q->mutex);
    if (q->closed) {
        pthread_mutex_unlock(&q->mutex);
        return -1;
    }
    // The swap takes constant time however many entries there are.
    taken.swap(q->entries);
    total = q->total;
    q->total = 0;
    pthread_cond_broadcast(&q->cond);
    pthread_mutex_unlock(&q->mutex);
    pthread_mutex_lock(&into->mutex);
    for (auto &e : taken) into->entries.push_back(std::move(e));
    into->total += total;
    // Empty messages add nothing to the total, so the list is tested too; otherwise their readers
    // would sleep on.
    if (total || !taken.empty()) pthread_cond_broadcast(&into->cond);
    pthread_mutex_unlock(&into->mutex);
    return 0;
}

/* mode: 0 wait, 1 try, 2 timed. Called with the mutex held. */
static int take_locked(kova_p2p_msg_queue *q, uint32_t *topic, void *buf, uint32_t *len) {
    // The queue must not be empty here. A message longer than the buffer is handed out in pieces:
    // 10 bytes read with *len = 4 give 4, 4 and 2, and only the last read removes the entry. The
    // topic is given with each piece.
    auto &e = q->entries.front();
    if (topic) *topic = e.topic;
    size_t rest = e.data.size() - e.off;
    uint32_t n;
    if (rest > *len) {
        n = *len;
        memcpy(buf, e.data.data() + e.off, n);
        e.off += n;
    } else {
        n = (uint32_t)rest;
        if (n) memcpy(buf, e.data.data() + e.off, n);
        q->entries.pop_front();
        *len = n;
    }
    q->total -= n;
    // Passes the wake-up on, so that another waiting reader can take what is left.
    pthread_cond_signal(&q->cond);
    return (int)n;
}

static int get_common(kova_p2p_msg_queue *q, uint32_t *topic, void *buf, uint32_t *len, int mode,
                      uint32_t timeout_ms) {
    pthread_mutex_lock(&q->mutex);
    int rc;
    // The result of the wait is not needed, because the state is examined again below.
    if (mode == 2 && q->entries.empty() && !q->closed) kova_p2p_cond_wait_ms(&q->cond, &q->mutex, timeout_ms);
    while (mode == 0 && q->entries.empty() && !q->closed) pthread_cond_wait(&q->cond, &q->mutex);
    // This comes before the look at the entries, so messages still queued at the close are not
    // delivered.
    if (q->closed) {
        rc = -1;
    } else if (q->entries.empty()) {
        // Only the timed form clears *len; after a try that finds nothing, callers must go by the
        // return value.
        if (mode == 2) *len = 0;
        rc = 0;
    } else {
        rc = take_locked(q, topic, buf, len);
    }
    pthread_mutex_unlock(&q->mutex);
    return rc;
}

int kova_p2p_msg_queue_get(kova_p2p_msg_queue *q, uint32_t *topic, void *buf, uint32_t *len) {
    return get_common(q, topic, buf, len, 0, 0);
}
int kova_p2p_msg_queue_try_get(kova_p2p_msg_queue *q, uint32_t *topic, void *buf, uint32_t *len) {
    return get_common(q, topic, buf, len, 1, 0);
}
int kova_p2p_msg_queue_timed_get(kova_p2p_msg_queue *q, uint32_t *topic, void *buf, uint32_t *len,
                                 uint32_t timeout_ms) {
    return get_common(q, topic, buf, len, 2, timeout_ms);
}

/* ---- byte ring buffer ---- */

struct circle_buffer {
    // The capacity is the size of store. At rest (rd + count) % capacity equals wr; count is kept
    // because rd equals wr both when the buffer is empty and when it is full.
    std::vector<uint8_t> store;
    uint32_t count = 0;
    uint32_t rd = 0;
    uint32_t wr = 0;
    uint32_t closed = 0;
    // Running totals of bytes accepted and removed; they do not go down.
    uint64_t pushed = 0;
    uint64_t popped = 0;
    pthread_mutex_t mutex;
};

namespace {
// Holds the buffer's mutex for a scope, so the early returns below release it too. The buffer must
// outlive the guard.
struct CbLock {
    explicit CbLock(circle_buffer *c) : c_(c) { pthread_mutex_lock(&c_->mutex); }
    ~CbLock() { pthread_mutex_unlock(&c_->mutex); }
    CbLock(const CbLock &) = delete;
    CbLock &operator=(const CbLock &) = delete;
    circle_buffer *c_;
};
}  // namespace

circle_buffer *circle_buffer_create(uint32_t capacity) {
    // Positions are taken modulo the capacity, so it cannot be 0.
    if (capacity == 0) return nullptr;
    auto *c = new (std::nothrow) circle_buffer();
    if (!c) return nullptr;
    // An allocation failure must not leave a C function as an exception. The mutex is made
    // afterwards, so this path has only the object to delete.
    try {
        c->store.resize(capacity);
    } catch (...) {
        delete c;
        return nullptr;
    }
    pthread_mutex_init(&c->mutex, nullptr);
    return c;
}

void circle_buffer_destroy(circle_buffer *c) {
    if (!c) return;
    pthread_mutex_destroy(&c->mutex);
    delete c;
}

void circle_buffer_close(circle_buffer *c) {
    CbLock l(c);
    c->closed = 1;
}
// Gives -1 for closed, not 1.
int circle_buffer_is_closed(circle_buffer *c) {
    CbLock l(c);
    return c->closed ? -1 : 0;
}
uint32_t circle_buffer_size(circle_buffer *c) {
    CbLock l(c);
    return c->count;
}
uint32_t circle_buffer_space(circle_buffer *c) {
    CbLock l(c);
    return (uint32_t)c->store.size() - c->count;
}
uint64_t circle_buffer_pushed_total(circle_buffer *c) {
    CbLock l(c);
    return c->pushed;
}
uint64_t circle_buffer_popped_total(circle_buffer *c) {
    CbLock l(c);
    return c->popped;
}

// Lends the unread bytes as two spans without copying or removing them. With capacity 8, rd 6 and
// count 5, the first span has 2 bytes and the second 3 from the start of the store. The lock ends
// with the call, so the caller must keep others from popping or destroying the buffer while it
// reads the spans.
int circle_buffer_peek(circle_buffer *c, uint8_t **p1, uint32_t *l1, uint8_t **p2, uint32_t *l2) {
    CbLock l(c);
    uint32_t cap = (uint32_t)c->store.size();
    uint32_t first = std::min(c->count, cap - c->rd);
    *p1 = c->store.data() + c->rd;
    *l1 = first;
    *p2 = c->store.data();
    *l2 = c->count - first;
    return (int)c->count;
}

// Takes as much as fits and returns that number, which may be less than len, or 0 when full. The
// optional outputs show where the bytes landed in the store.
int circle_buffer_push_back(circle_buffer *c, const void *data, uint32_t len, uint8_t **p1, uint32_t *l1,
                            uint8_t **p2, uint32_t *l2) {
    CbLock l(c);
    if (c->closed) return -1;
    if (p1) *p1 = nullptr;
    if (l1) *l1 = 0;
    if (p2) *p2 = nullptr;
    if (l2) *l2 = 0;
    if (!data || len == 0) return 0;
    uint32_t cap = (uint32_t)c->store.size();
    uint32_t n = std::min(len, cap - c->count);
    // With capacity 8, wr 6, count 1 and 5 bytes to add, 2 go to the end and 3 to the start, and
    // wr becomes 3.
    uint32_t first = std::min(n, cap - c->wr);
    const auto *src = static_cast<const uint8_t *>(data);
    memcpy(c->store.data() + c->wr, src, first);
    if (p1) *p1 = c->store.data() + c->wr;
    if (l1) *l1 = first;
    if (n > first) {
        memcpy(c->store.data(), src + first, n - first);
        if (p2) *p2 = c->store.data();
        if (l2) *l2 = n - first;
    }
    c->wr = (c->wr + n) % cap;
    c->count += n;
    c->pushed += n;
    return (int)n;
}

// A null out discards the bytes. Returns the number removed, which is less than len when fewer are
// stored.
int circle_buffer_pop_front(circle_buffer *c, void *out, int len) {
    CbLock l(c);
    if (c->closed) return -1;
    if (len <= 0) return 0;
    uint32_t cap = (uint32_t)c->store.size();
    uint32_t n = std::min((uint32_t)len, c->count);
    uint32_t first = std::min(n, cap - c->rd);
    auto *dst = static_cast<uint8_t *>(out);
    if (dst) memcpy(dst, c->store.data() + c->rd, first);
    // The part up to the end of the store is removed first. With capacity 8, rd 6, count 5 and len
    // 4, this leaves rd 0 and count 3; the second step ends at rd 2 and count 1.
    c->rd = (c->rd + first) % cap;
    c->count -= first;
    // Checked after each step, since wr does not move in a pop; a mismatch means corrupted state
    // and stops the process.
    KOVA_P2P_ASSERT(MISC_SRC, (c->rd + c->count) % cap == c->wr);
    if (n > first) {
        if (dst) memcpy(dst + first, c->store.data() + c->rd, n - first);
        c->rd = (c->rd + n - first) % cap;
        c->count -= n - first;
        KOVA_P2P_ASSERT(MISC_SRC, (c->rd + c->count) % cap == c->wr);
    }
    c->popped += n;
    return (int)n;
}

/* ---- random ---- */

void kova_p2p_misc_rand_bytes(void *buf, size_t n) {
    if (n && board_random(buf, n) != 0) {
        // getrandom does not fail for small requests once the pool is up;
        // should it, the process cannot make keys at all.
        KOVA_P2P_ASSERT(MISC_SRC, !"board_random failed");
    }
}

uint32_t kova_p2p_misc_rand_u32(void) {
    uint32_t v;
    kova_p2p_misc_rand_bytes(&v, sizeof v);
    return v;
}

/* Uniform characters from an alphabet (rejection sampling keeps every
 * character equally likely). */
static void rand_from(char *buf, size_t n, const char *alphabet, unsigned size) {
    if (!buf || n == 0) return;
    // The largest multiple of the alphabet size within 256. For 62 it is 248, and bytes 248 to 255
    // are thrown away, because they would favour the first 8 characters. For 16 nothing is lost.
    unsigned limit = 256 - 256 % size;
    size_t i = 0;
    uint8_t pool[64];
    // n includes the terminating zero, so a buffer of 9 gets 8 characters. A rejected byte does
    // not advance i, and a new pool is drawn as needed.
    while (i + 1 < n) {
        kova_p2p_misc_rand_bytes(pool, sizeof pool);
        for (size_t k = 0; k < sizeof pool && i + 1 < n; ++k)
            if (pool[k] < limit) buf[i++] = alphabet[pool[k] % size];
    }
    buf[n - 1] = 0;
}

void kova_p2p_misc_rand_alnum(char *buf, size_t n) {
    rand_from(buf, n, "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", 62);
}
void kova_p2p_misc_rand_digits(char *buf, size_t n) { rand_from(buf, n, "0123456789", 10); }
void kova_p2p_misc_rand_hex(char *buf, size_t n) { rand_from(buf, n, "0123456789abcdef", 16); }

/* ---- hex text ---- */

char kova_p2p_misc_hex_char(unsigned v) { return v < 10 ? (char)('0' + v) : v < 16 ? (char)('a' + v - 10) : '0'; }

// Any other character gives 0, the same as '0', so callers must check the text themselves if that
// matters.
unsigned kova_p2p_misc_hex_value(char c) {
    if (c >= '0' && c <= '9') return (unsigned)(c - '0');
    if (c >= 'a' && c <= 'f') return (unsigned)(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return (unsigned)(c - 'A' + 10);
    return 0;
}

int kova_p2p_misc_bytes_to_hex(char *out, size_t out_size, const uint8_t *bytes, size_t count,
                               const char *sep) {
    if (!out || out_size == 0) return -1;
    // Three bytes with a separator need 6 digits, 2 separators and the zero, 9 in all. The test
    // comes before any write, so a short buffer is left untouched.
    size_t need = count * 2 + (sep && count ? count - 1 : 0) + 1;
    if (need > out_size) return -1;
    size_t o = 0;
    for (size_t i = 0; i < count; ++i) {
        // Only the first character of sep is used.
        if (i && sep) out[o++] = *sep;
        out[o++] = kova_p2p_misc_hex_char(bytes[i] >> 4);
        out[o++] = kova_p2p_misc_hex_char(bytes[i] & 15);
    }
    out[o] = 0;
    return 0;
}

// Changes ASCII letters only, whatever the locale.
int kova_p2p_misc_tolower(int c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

int kova_p2p_misc_strncasecmp(const char *a, const char *b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        int x = kova_p2p_misc_tolower((unsigned char)a[i]);
        int y = kova_p2p_misc_tolower((unsigned char)b[i]);
        if (x != y) return x - y;
        // Both characters are equal here, so a zero ends both strings and the bytes behind it are
        // not read.
        if (a[i] == 0) break;
    }
    return 0;
}

/* ---- JSON type tests: the library's own tests, since its type codes are
 * bit flags rather than small numbers. */

int cJSON_ItemIsNumber(const cJSON *item) { return item && cJSON_IsNumber(item) ? 1 : 0; }
// The text must be present as well, so a caller may read valuestring after a 1.
int cJSON_ItemIsString(const cJSON *item) { return item && cJSON_IsString(item) && item->valuestring ? 1 : 0; }
int cJSON_ItemIsObject(const cJSON *item) { return item && cJSON_IsObject(item) ? 1 : 0; }
int cJSON_ItemIsArray(const cJSON *item) { return item && cJSON_IsArray(item) ? 1 : 0; }
// The library's lookup ignores the case of the name. The item found still belongs to the object
// and must not be deleted by itself.
cJSON *cJSON_FindObjectItem(const cJSON *object, const char *name) {
    return object ? cJSON_GetObjectItem(object, name) : nullptr;
}

}  // extern "C"
