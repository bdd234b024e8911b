// The encrypted key-value file. The whole index lives in memory; every
// change writes the value, then the 28700-byte header, and syncs. A byte copy
// of the file taken before changes (at most about once a minute) restores a
// damaged file at start-up and rolls back a failed write.
#include "simplekv.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>
#include <mutex>
#include <vector>

#include "aes_codec.h"
#include "board/board.h"
#include "crc_calc.h"
#include "mem_pool.h"
#include "sys_timer.h"
#include "uni_log.h"
#include "uni_thread.h"
#include "uni_time.h"
#include <kova/byte_order.h>

using kova::load_le16;
using kova::load_le32;
using kova::store_le16;
using kova::store_le32;

static_assert(sizeof(DATA_HD_S) == 28, "the file header is 28 bytes");
static_assert(sizeof(mag_rec) == 56, "a file record is 56 bytes");

namespace {

constexpr uint32_t kBackupDelayS = 60;
constexpr uint32_t kBackupTimerMs = 120000;
constexpr int64_t kFirstBackupAgoS = 160;
constexpr size_t kCopyPiece = 1024;

/* ---- File layer ---------------------------------------------------------- */

void *b_open(const char *path, const char *mode) { return board_fopen(path, mode); }
size_t b_read(void *buf, size_t n, void *f) { return fread(buf, 1, n, static_cast<FILE *>(f)); }
size_t b_write(const void *buf, size_t n, void *f) { return fwrite(buf, 1, n, static_cast<FILE *>(f)); }
int b_seek(void *f, long off, int whence) { return fseek(static_cast<FILE *>(f), off, whence); }
int b_flush(void *f) { return fflush(static_cast<FILE *>(f)); }
int b_sync(void *f) { return fsync(fileno(static_cast<FILE *>(f))); }
int b_close(void *f) { return fclose(static_cast<FILE *>(f)); }
int b_remove(const char *p) { return board_remove(p); }
int b_rename(const char *a, const char *b) { return board_rename(a, b); }
int b_exists(const char *p) { return board_access(p, F_OK) == 0; }
long b_size(void *f) {
    struct stat st;
    if (fflush(static_cast<FILE *>(f)) != 0 || fstat(fileno(static_cast<FILE *>(f)), &st) != 0) return -1;
    return static_cast<long>(st.st_size);
}

const simplekv_file_ops kBoardOps = {b_open, b_read,   b_write,  b_seek,   b_flush, b_sync,
                                     b_close, b_remove, b_rename, b_exists, b_size};
const simplekv_file_ops *g_ops = &kBoardOps;

/* ---- Byte layout ---------------------------------------------------------- */

void encode_hd(const DATA_HD_S &h, uint8_t *p) {
    store_le32(p, h.crc32);
    store_le32(p + 4, h.version);
    store_le32(p + 8, h.wr_count);
    store_le32(p + 12, h.data_hd_size);
    store_le32(p + 16, h.magic);
    store_le32(p + 20, h.mag_rec_max);
    store_le32(p + 24, h.mag_rec_cnt);
}
void decode_hd(const uint8_t *p, DATA_HD_S *h) {
    h->crc32 = load_le32(p);
    h->version = load_le32(p + 4);
    h->wr_count = load_le32(p + 8);
    h->data_hd_size = load_le32(p + 12);
    h->magic = load_le32(p + 16);
    h->mag_rec_max = load_le32(p + 20);
    h->mag_rec_cnt = load_le32(p + 24);
}
void encode_rec(const mag_rec &r, uint8_t *p) {
    store_le32(p, r.valid);
    memcpy(p + 4, r.key, 36);
    store_le32(p + 40, r.size);
    store_le32(p + 44, r.start);
    store_le16(p + 48, r.datalen);
    store_le16(p + 50, 0);
    store_le32(p + 52, r.crc32);
}
void decode_rec(const uint8_t *p, mag_rec *r) {
    r->valid = load_le32(p);
    memcpy(r->key, p + 4, 36);
    r->size = load_le32(p + 40);
    r->start = load_le32(p + 44);
    r->datalen = load_le16(p + 48);
    r->padding = load_le16(p + 50);
    r->crc32 = load_le32(p + 52);
}

struct table {
    DATA_HD_S hd;
    mag_rec recs[KV_MAG_REC_MAX];
};

void fresh_table(table *t) {
    memset(t, 0, sizeof *t);
    t->hd.version = KV_VERSION;
    t->hd.data_hd_size = KV_DATA_HD_SIZE;
    t->hd.magic = KV_MAGIC;
    t->hd.mag_rec_max = KV_MAG_REC_MAX;
}

// The header CRC covers bytes 4.. of the header and the records in use.
uint32_t hd_crc(const uint8_t *image, uint32_t cnt) {
    uint32_t len = (24 + KV_REC_SIZE * cnt) % 65536;
    len -= len % 8;
    return crc32_calc(image + 4, static_cast<uint16_t>(len));
}

void encode_table(const table &t, uint8_t *image) {
    memset(image, 0, KV_DATA_HD_SIZE);
    encode_hd(t.hd, image);
    for (uint32_t i = 0; i < t.hd.mag_rec_cnt && i < KV_MAG_REC_MAX; ++i)
        encode_rec(t.recs[i], image + KV_HD_SIZE + KV_REC_SIZE * i);
}

/* ---- Store state ------------------------------------------------------ */

struct kv_state {
    void *fp = nullptr;
    char path[128] = {};
    char bak[128] = {};
    char keyf[128] = {};
    uint8_t key[16] = {};
    table t;
    uint16_t timer_id = 0;
    bool timer = false;
    int64_t last_backup = 0;
    mutex_handle lock = nullptr;
};

kv_state *g_kv = nullptr;
std::mutex g_life;  // guards g_kv against init/deinit racing calls

uint32_t uptime_s() {
    uint32_t s = 0;
    uni_get_system_time(&s, nullptr);
    return s;
}

bool key_ok(const char *key) { return key != nullptr && strlen(key) <= KV_KEY_MAX; }

// The key file holds the key with each 16-bit pair swapped and the two
// halves exchanged; the transform is its own inverse.
void transform_key(const uint8_t in[16], uint8_t out[16]) {
    uint8_t t[16];
    for (int i = 0; i < 16; i += 2) {
        t[i] = in[i + 1];
        t[i + 1] = in[i];
    }
    memcpy(out, t + 8, 8);
    memcpy(out + 8, t, 8);
}

bool read_at(void *f, long off, void *buf, size_t n) {
    return g_ops->seek(f, off, SEEK_SET) == 0 && g_ops->read(buf, n, f) == n;
}
bool write_at(void *f, long off, const void *buf, size_t n) {
    return g_ops->seek(f, off, SEEK_SET) == 0 && g_ops->write(buf, n, f) == n;
}
bool flush_sync(void *f) { return g_ops->flush(f) == 0 && g_ops->sync(f) == 0; }

int write_key_file(const char *path, const uint8_t key[16]) {
    void *f = g_ops->open(path, "wb+");
    if (f == nullptr) {
        PR_DEBUG("file open failed [%s]", path);
        return -1;
    }
    uint8_t t[16];
    transform_key(key, t);
    size_t n = g_ops->write(t, 16, f);
    bool ok = n == 16 && flush_sync(f);
    g_ops->close(f);
    if (!ok) PR_DEBUG("write data fail, ret = %d, size = %u\n", static_cast<int>(n), 16u);
    return ok ? 0 : -1;
}

int read_key_file(const char *path, uint8_t key[16]) {
    void *f = g_ops->open(path, "rb");
    if (f == nullptr) {
        PR_DEBUG("file open failed [%s]", path);
        return -1;
    }
    uint8_t t[16];
    bool ok = g_ops->read(t, 16, f) == 16;
    g_ops->close(f);
    if (!ok) {
        PR_DEBUG("read db enc key fails");
        return -1;
    }
    transform_key(t, key);
    return 0;
}

/* ---- Checking a file ------------------------------------------------------ */

// Every field read from the file is untrusted: it must describe a table that
// fits the in-memory one and blocks that lie inside the file.
int check_table(const table &t, long file_size) {
    const DATA_HD_S &h = t.hd;
    if (h.magic != KV_MAGIC) {
        PR_DEBUG("magic check fail 0x%X 0x%X", h.magic, KV_MAGIC);
        return -10;
    }
    if (h.mag_rec_max != KV_MAG_REC_MAX || h.data_hd_size != KV_DATA_HD_SIZE || h.mag_rec_cnt > h.mag_rec_max) {
        PR_DEBUG("max cnt invalid %d mag_rec_size:%d", static_cast<int>(h.mag_rec_cnt), static_cast<int>(h.mag_rec_max));
        return -10;
    }
    for (uint32_t i = 0; i < h.mag_rec_cnt; ++i) {
        const mag_rec &r = t.recs[i];
        bool bad = r.valid > 1 || memchr(r.key, '\0', KV_KEY_MAX + 1) == nullptr || r.start < KV_DATA_HD_SIZE ||
                   static_cast<uint64_t>(r.start) + r.size > static_cast<uint64_t>(file_size) || r.datalen > r.size;
        if (!bad && r.valid && t.hd.version == KV_VERSION) bad = r.datalen < 16 || r.datalen % 16 != 0;
        if (bad) {
            PR_DEBUG("mag_rec:%u out of range", i);
            return -10;
        }
    }
    // Blocks (live or free for reuse) may lie in any order but never overlap,
    // and a key is live in one record only.
    std::vector<std::pair<uint32_t, uint32_t>> blocks;
    std::vector<std::string_view> keys;
    for (uint32_t i = 0; i < h.mag_rec_cnt; ++i) {
        const mag_rec &r = t.recs[i];
        if (r.size != 0) blocks.emplace_back(r.start, r.size);
        if (r.valid) keys.emplace_back(r.key);
    }
    std::sort(blocks.begin(), blocks.end());
    for (size_t i = 1; i < blocks.size(); ++i) {
        if (static_cast<uint64_t>(blocks[i - 1].first) + blocks[i - 1].second > blocks[i].first) {
            PR_DEBUG("blocks at %u and %u overlap", blocks[i - 1].first, blocks[i].first);
            return -10;
        }
    }
    std::sort(keys.begin(), keys.end());
    if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) {
        PR_DEBUG("a key is in the table twice");
        return -10;
    }
    return 0;
}

// The first free byte behind every block of the table.
uint32_t end_of_blocks(const table &t) {
    uint64_t end = KV_DATA_HD_SIZE;
    for (uint32_t i = 0; i < t.hd.mag_rec_cnt; ++i)
        end = std::max<uint64_t>(end, static_cast<uint64_t>(t.recs[i].start) + t.recs[i].size);
    return static_cast<uint32_t>(end);
}

// Reads and checks a version-2 (or version-1) header and table from image.
int parse_table(const uint8_t *image, table *t, long file_size) {
    memset(t, 0, sizeof *t);
    decode_hd(image, &t->hd);
    uint32_t cnt = t->hd.mag_rec_cnt <= KV_MAG_REC_MAX ? t->hd.mag_rec_cnt : 0;
    for (uint32_t i = 0; i < cnt; ++i) decode_rec(image + KV_HD_SIZE + KV_REC_SIZE * i, &t->recs[i]);
    int ret = check_table(*t, file_size);
    if (ret != 0) return ret;
    uint32_t crc = hd_crc(image, t->hd.mag_rec_cnt);
    if (crc != t->hd.crc32) {
        PR_DEBUG("crc %u %u not equal", crc, t->hd.crc32);
        return -10;
    }
    return 0;
}

int check_values(void *f, const table &t) {
    std::vector<uint8_t> buf;
    for (uint32_t i = 0; i < t.hd.mag_rec_cnt; ++i) {
        const mag_rec &r = t.recs[i];
        if (!r.valid) {
            PR_DEBUG("key [%s] is invalid, dont crc check", r.key);
            continue;
        }
        buf.resize(r.datalen);
        if (!read_at(f, static_cast<long>(r.start), buf.data(), r.datalen)) return -11;
        uint32_t crc = crc32_calc(buf.data(), r.datalen);
        if (crc != r.crc32) {
            PR_DEBUG("key[%s] data crc32 check fails %u %u", r.key, crc, r.crc32);
            PR_DEBUG(" check db data crc failed need restore bak_db");
            return -11;
        }
    }
    return 0;
}

// Loads a version-2 file completely checked into t.
int load_v2(void *f, table *t) {
    long size = g_ops->size(f);
    if (size < static_cast<long>(KV_DATA_HD_SIZE)) return -4;
    auto image = std::make_unique<uint8_t[]>(KV_DATA_HD_SIZE);
    if (!read_at(f, 0, image.get(), KV_DATA_HD_SIZE)) return -4;
    int ret = parse_table(image.get(), t, size);
    if (ret == 0) ret = check_values(f, *t);
    return ret;
}

// Checks a whole file by name without keeping it open (the backup before it
// is copied over the data file).
int check_file(const char *path) {
    void *f = g_ops->open(path, "rb");
    if (f == nullptr) return -3;
    auto t = std::make_unique<table>();
    uint8_t hd[KV_HD_SIZE];
    int ret = read_at(f, 0, hd, sizeof hd) ? 0 : -4;
    if (ret == 0 && load_le32(hd + 4) != KV_VERSION) ret = -5;  // only a current copy is restored as is
    if (ret == 0) ret = load_v2(f, t.get());
    g_ops->close(f);
    return ret;
}

/* ---- Header, backup, restore -------------------------------------------- */

int write_header(kv_state &s) {
    auto image = std::make_unique<uint8_t[]>(KV_DATA_HD_SIZE);
    s.t.hd.wr_count++;
    encode_table(s.t, image.get());
    s.t.hd.crc32 = hd_crc(image.get(), s.t.hd.mag_rec_cnt);
    store_le32(image.get(), s.t.hd.crc32);
    PR_DEBUG("update crc %u", s.t.hd.crc32);
    if (!write_at(s.fp, 0, image.get(), KV_DATA_HD_SIZE) || !flush_sync(s.fp)) {
        PR_DEBUG("write head fails %d len[%u]", -1, KV_DATA_HD_SIZE);
        return -1;
    }
    PR_DEBUG("write head to normal file success");
    return 0;
}

// to_open given: the restore's copy over the open data file.
int copy_file(void *from, const char *to_path, void *to_open) {
    void *to = to_open != nullptr ? to_open : g_ops->open(to_path, "wb+");
    if (to == nullptr) {
        PR_DEBUG("open back file fails %s", to_path);
        return -3;
    }
    uint8_t buf[kCopyPiece];
    int ret = 0;
    if (g_ops->seek(from, 0, SEEK_SET) != 0 || g_ops->seek(to, 0, SEEK_SET) != 0) ret = -1;
    while (ret == 0) {
        size_t n = g_ops->read(buf, sizeof buf, from);
        if (n == 0) break;
        if (g_ops->write(buf, n, to) != n) {
            if (to_open != nullptr)
                PR_DEBUG("write failed[%d]", static_cast<int>(n));
            else
                PR_DEBUG("fwrite failed [%d]", static_cast<int>(n));
            ret = -1;
        }
    }
    if (ret == 0 && !flush_sync(to)) ret = -1;
    if (to_open == nullptr && g_ops->close(to) != 0 && ret == 0) ret = -1;
    return ret;
}

// Copies the data file to the backup now, or arms the timer when the last
// copy is less than a minute old. A failed copy fails the change that asked
// for it: restoring from a half-written backup would destroy the data file.
int run_backup(kv_state &s, bool from_timer) {
    int64_t now = uptime_s();
    if (!from_timer && now - s.last_backup < kBackupDelayS) {
        PR_DEBUG("curr:%u last:%u <= delay. start backup timer", static_cast<uint32_t>(now),
                 static_cast<uint32_t>(s.last_backup));
        if (s.timer) sys_start_timer(s.timer_id, kBackupTimerMs, SYS_TIMER_ONCE);
        return 0;
    }
    PR_DEBUG("curr:%u last:%u >= delay.start backup && stop backup timer", static_cast<uint32_t>(now),
             static_cast<uint32_t>(s.last_backup));
    if (s.timer) sys_stop_timer(s.timer_id);
    int ret = copy_file(s.fp, s.bak, nullptr);
    if (ret != 0) return ret;
    PR_DEBUG("backup normal file to bak success");
    s.last_backup = now;
    return 0;
}

void backup_timer_cb(uint16_t, void *) {
    std::lock_guard<std::mutex> life(g_life);
    kv_state *s = g_kv;
    if (s == nullptr) return;
    MutexLock(s->lock);
    PR_DEBUG("backup timer called. backup file -->>");
    if (s->fp != nullptr) run_backup(*s, true);
    PR_DEBUG("backup timer called. backup file <<--");
    MutexUnLock(s->lock);
}

// Copies a checked backup over the data file and reloads the index from
// what the file now holds, so the header in memory always describes the file.
int restore_and_reload(kv_state &s) {
    if (check_file(s.bak) != 0) {
        PR_DEBUG("backup file is not usable, not restored");
        return -3;
    }
    void *b = g_ops->open(s.bak, "rb");
    if (b == nullptr) {
        PR_DEBUG("open back file fails %s", s.bak);
        return -3;
    }
    int ret = copy_file(b, s.path, s.fp);
    g_ops->close(b);
    if (ret != 0) return ret;
    PR_DEBUG("restore bak to normal file success");
    auto t = std::make_unique<table>();
    ret = load_v2(s.fp, t.get());
    if (ret == 0) s.t = *t;
    return ret;
}

// Puts back the header a failed change started from: written again, it
// describes the file as it was, every earlier change included. Only when
// that write fails too is the backup copied over the file.
void roll_back(kv_state &s, const table &kept) {
    s.t = kept;
    if (write_header(s) == 0) return;
    s.t = kept;
    restore_and_reload(s);
}

/* ---- Finding records ------------------------------------------------------ */

int find_exact(const kv_state &s, const char *key) {
    for (uint32_t i = 0; i < s.t.hd.mag_rec_cnt; ++i) {
        const mag_rec &r = s.t.recs[i];
        if (r.valid && strcmp(r.key, key) == 0) return static_cast<int>(i);
    }
    return -1;
}

int find_prefix(const kv_state &s, const char *prefix, uint32_t skip) {
    const uint32_t want = skip;
    size_t n = strlen(prefix);
    for (uint32_t i = 0; i < s.t.hd.mag_rec_cnt; ++i) {
        const mag_rec &r = s.t.recs[i];
        if (!r.valid || strncasecmp(r.key, prefix, n) != 0) continue;
        if (skip-- == 0) {
            PR_DEBUG("Fuzzy Find %s %s %d and skipIdx:%d", prefix, r.key, static_cast<int>(i), static_cast<int>(want));
            return static_cast<int>(i);
        }
    }
    return -1;
}

int read_record(kv_state &s, int idx, uint8_t **value, uint32_t *len) {
    const mag_rec &r = s.t.recs[idx];
    std::vector<uint8_t> stored(r.datalen);
    if (!read_at(s.fp, static_cast<long>(r.start), stored.data(), r.datalen)) {
        PR_DEBUG("read data fails %d %d", -1, r.datalen);
        return -5;
    }
    uint32_t crc = crc32_calc(stored.data(), r.datalen);
    if (crc != r.crc32) {
        PR_DEBUG("data crc32 check fails %u %u", crc, r.crc32);
        return -6;
    }
    auto *out = static_cast<uint8_t *>(Malloc(static_cast<size_t>(r.datalen) + 1));
    if (out == nullptr) {
        PR_DEBUG("malloc failed %d", r.datalen + 1);
        return -4;
    }
    int plain = -1;
    if (aes128_ecb_decode_raw(stored.data(), r.datalen, out, s.key) == OPRT_OK)
        plain = aes_pkcs7_unpad_len(out, r.datalen);
    if (plain < 0) {
        Free(out);
        PR_DEBUG("decrypt fails");
        return -7;
    }
    out[r.datalen] = '\0';
    *value = out;
    *len = static_cast<uint32_t>(plain);
    return 0;
}

/* ---- Writing -------------------------------------------------------------- */

struct place {
    int idx;
    bool fresh;  // a new record at the end of the table
};

// A block no record holds that is large enough for n bytes, else a new
// record at the end of the table while it has room.
bool find_free(const kv_state &s, uint32_t n, place *p) {
    for (uint32_t i = 0; i < s.t.hd.mag_rec_cnt; ++i) {
        if (!s.t.recs[i].valid && s.t.recs[i].size >= n) {
            PR_DEBUG("%d valid is false AND size old %d >= new %d", static_cast<int>(i),
                     static_cast<int>(s.t.recs[i].size), static_cast<int>(n));
            PR_DEBUG("find %d available space", static_cast<int>(i));
            *p = {static_cast<int>(i), false};
            return true;
        }
    }
    if (s.t.hd.mag_rec_cnt >= s.t.hd.mag_rec_max) return false;
    *p = {static_cast<int>(s.t.hd.mag_rec_cnt), true};
    return true;
}

// A value is written beside its live copy, never over it: until the header
// that points at the new block is written, the file still holds the old
// value whole, so a cut in a change leaves the key old or new and the file
// sound. Falling back to the backup instead would lose every change since
// the last copy, which may be up to two minutes old. Only a full table
// reuses the live block in place, and so does the upgrade of an older file
// (own_block), which rewrites each value in its own block.
int choose_place(kv_state &s, const char *key, uint32_t n, bool own_block, place *p) {
    int same = find_exact(s, key);
    const bool fits = same >= 0 && s.t.recs[same].size >= n;
    if (same >= 0 && !fits)
        PR_DEBUG("%d key same BUT size old %d < new %d need find new hd", same,
                 static_cast<int>(s.t.recs[same].size), static_cast<int>(n));
    if ((!own_block || !fits) && find_free(s, n, p)) return 0;
    if (fits) {
        PR_DEBUG("%d key same AND size old %d >= new %d", same, static_cast<int>(s.t.recs[same].size),
                 static_cast<int>(n));
        *p = {same, false};
        return 0;
    }
    PR_DEBUG("No Available Space %d %d!!", static_cast<int>(s.t.hd.mag_rec_cnt),
             static_cast<int>(s.t.hd.mag_rec_max));
    return -100;
}

int write_locked(kv_state &s, const char *key, const uint8_t *value, uint32_t len, bool own_block = false) {
    // Padded length: a value that does not fit the 16-bit stored length is
    // refused rather than stored cut short.
    uint32_t n = (len / 16 + 1) * 16;
    if (n > KV_VALUE_STORED_MAX) return -2;
    std::vector<uint8_t> plain(n);
    if (len > 0) memcpy(plain.data(), value, len);
    aes_pkcs7_pad(plain.data(), len);
    std::vector<uint8_t> stored(n);
    if (aes128_ecb_encode_raw(plain.data(), n, stored.data(), s.key) != OPRT_OK) return -1;
    PR_DEBUG("write key:%s And Value Len:%d", key, static_cast<int>(len));

    place p;
    int ret = choose_place(s, key, n, own_block, &p);
    if (ret != 0) {
        simplekv_show_status();
        return ret;
    }
    auto kept = std::make_unique<table>(s.t);
    mag_rec &r = s.t.recs[p.idx];
    if (p.fresh) {
        uint32_t start = end_of_blocks(s.t);  // after the highest block, whatever the table's order
        memset(&r, 0, sizeof r);
        r.size = ((n + 64) & ~3u) + 4;
        r.start = start;
        PR_DEBUG("new space %d startpos:%u size:%u", p.idx, r.start, r.size);
    }
    if (run_backup(s, false) != 0) {
        s.t = *kept;
        return -7;
    }
    if (p.fresh) s.t.hd.mag_rec_cnt++;
    int same = find_exact(s, key);
    const bool in_place = same == p.idx;
    if (same >= 0 && same != p.idx) s.t.recs[same].valid = 0;

    bool ok;
    if (p.fresh) {
        PR_DEBUG("new space. seek to end and write zero");
        std::vector<uint8_t> block(r.size, 0);
        memcpy(block.data(), stored.data(), n);
        ok = write_at(s.fp, static_cast<long>(r.start), block.data(), block.size());
    } else {
        PR_DEBUG("reuse available space %u", r.start);
        ok = write_at(s.fp, static_cast<long>(r.start), stored.data(), n);
    }
    if (ok) ok = flush_sync(s.fp);
    if (!ok && !in_place) {
        // Only a block no record points at was touched: the file as its
        // header describes it is unchanged.
        PR_DEBUG("fwrite fails %d  the old value stays", -1);
        s.t = *kept;
        return -7;
    }
    if (ok) {
        r.valid = 1;
        memset(r.key, 0, sizeof r.key);
        snprintf(r.key, KV_KEY_MAX + 1, "%s", key);
        r.datalen = static_cast<uint16_t>(n);
        r.crc32 = crc32_calc(stored.data(), static_cast<uint16_t>(n));
        ok = write_header(s) == 0;
    }
    if (ok) {
        PR_DEBUG("write success");
        return 0;
    }
    PR_DEBUG("fwrite fails %d  retore from bak file", -1);
    if (in_place) {
        // The old value itself was written over: only the backup has it.
        s.t = *kept;
        restore_and_reload(s);
    } else {
        roll_back(s, *kept);
    }
    return -7;
}

int delete_locked(kv_state &s, const char *key, bool fuzzy) {
    PR_DEBUG("delete key:%s isFuzzy:%d", key, fuzzy ? 1 : 0);
    std::vector<uint32_t> hits;
    size_t n = strlen(key);
    for (uint32_t i = 0; i < s.t.hd.mag_rec_cnt; ++i) {
        const mag_rec &r = s.t.recs[i];
        if (!r.valid) continue;
        bool match = fuzzy ? strncasecmp(r.key, key, n) == 0 : strcmp(r.key, key) == 0;
        if (!match) continue;
        hits.push_back(i);
        if (!fuzzy) {
            PR_DEBUG("delete key find %d", static_cast<int>(i));
            break;
        }
    }
    if (fuzzy) {
        // The matches as a bit array of one bit per record, logged word by word.
        std::vector<uint32_t> arr((s.t.hd.mag_rec_cnt + 31) / 32, 0);
        PR_DEBUG("cnt:%d delete bit arr len:%d", static_cast<int>(s.t.hd.mag_rec_cnt), static_cast<int>(arr.size()));
        for (uint32_t i : hits) {
            arr[i / 32] |= 1u << (i % 32);
            PR_DEBUG("fuzzy del find %d %s And set Arr[%d]=0x%X", static_cast<int>(i), s.t.recs[i].key,
                     static_cast<int>(i / 32), arr[i / 32]);
        }
    }
    if (hits.empty()) {
        PR_DEBUG("key:%s not find", key);
        return 0;
    }
    auto kept = std::make_unique<table>(s.t);
    if (run_backup(s, false) != 0) return -7;
    for (uint32_t i : hits) {
        s.t.recs[i].valid = 0;
        if (fuzzy)
            PR_DEBUG("Delete key:%d %s", static_cast<int>(i), s.t.recs[i].key);
        else
            PR_DEBUG("Delete key:%s %d success", key, static_cast<int>(i));
    }
    if (write_header(s) != 0) {
        PR_DEBUG("write header fails");
        PR_DEBUG("Delete FAIL");
        roll_back(s, *kept);
        return -7;
    }
    PR_DEBUG("Delete success");
    return 0;
}

/* ---- Start-up ------------------------------------------------------------- */

// The store key: an existing key file always wins; a key is made only for a
// store of which nothing exists, from the system's entropy.
int decide_key(kv_state &s, const uint8_t *caller_key, bool have_db, bool have_bak) {
    bool have_key = g_ops->exists(s.keyf);
    int ret;
    if (have_key) {
        ret = read_key_file(s.keyf, s.key);
    } else if (have_db || have_bak) {
        memcpy(s.key, caller_key, 16);
        ret = write_key_file(s.keyf, s.key);
    } else {
        ret = board_random(s.key, 16) == 0 ? write_key_file(s.keyf, s.key) : -1;
    }
    if (ret != 0) PR_DEBUG("get enc key failed");
    return ret;
}

// Upgrades a version-1 file (plain values) in place: deleted blocks are
// overwritten with 'X', valid values are written again encrypted.
int upgrade_v1(kv_state &s) {
    long size = g_ops->size(s.fp);
    auto image = std::make_unique<uint8_t[]>(KV_DATA_HD_SIZE);
    if (size < static_cast<long>(KV_DATA_HD_SIZE) || !read_at(s.fp, 0, image.get(), KV_DATA_HD_SIZE)) return -4;
    auto t = std::make_unique<table>();
    int ret = parse_table(image.get(), t.get(), size);
    if (ret != 0) return ret;
    s.t = *t;
    s.t.hd.version = KV_VERSION;
    if (s.t.hd.mag_rec_cnt == 0) {
        PR_DEBUG("curr element cnt is 0. write header.");
        return write_header(s) == 0 ? 0 : -9;
    }
    std::vector<uint32_t> valid;
    for (uint32_t i = 0; i < s.t.hd.mag_rec_cnt; ++i) {
        if (s.t.recs[i].valid) valid.push_back(i);
    }
    for (uint32_t i = 0; i < t->hd.mag_rec_cnt; ++i) {
        mag_rec r = t->recs[i];
        if (!r.valid) {
            PR_DEBUG("Erase Invalid Area: %d %s", static_cast<int>(i), r.key);
            std::vector<uint8_t> x(r.size, 'X');
            if (!write_at(s.fp, static_cast<long>(r.start), x.data(), x.size())) return -9;
            continue;
        }
        PR_DEBUG("Upgrade key:%d %s", static_cast<int>(i), r.key);
        std::vector<uint8_t> plain(r.datalen);
        if (!read_at(s.fp, static_cast<long>(r.start), plain.data(), r.datalen) ||
            crc32_calc(plain.data(), r.datalen) != r.crc32) {
            PR_DEBUG("read kv %s fail!!", r.key);
            PR_DEBUG("__upgrade_from_V1_to_V2 error %d", -9);
            return -9;
        }
        PR_DEBUG("Upgrade key:%d check is vaild", static_cast<int>(i));
        // The record is rewritten in its own block when the cipher text fits.
        if (write_locked(s, r.key, plain.data(), r.datalen, true) != 0) {
            PR_DEBUG("write kv %s fail!!", r.key);
            PR_DEBUG("__upgrade_from_V1_to_V2 error %d", -9);
            return -9;
        }
    }
    // The version on file becomes 2 even when no value was rewritten.
    return write_header(s) == 0 ? 0 : -9;
}

// Moves a version-0 table (a 2048-byte header area) to the current layout.
int upgrade_v0(kv_state &s) {
    long size = g_ops->size(s.fp);
    if (size < static_cast<long>(KV_V0_DATA_HD_SIZE)) return -4;
    std::vector<uint8_t> old(static_cast<size_t>(size));
    if (!read_at(s.fp, 0, old.data(), old.size())) return -4;
    auto t = std::make_unique<table>();
    fresh_table(t.get());
    decode_hd(old.data(), &t->hd);
    uint32_t cnt = t->hd.mag_rec_cnt;
    if (cnt > (KV_V0_DATA_HD_SIZE - KV_HD_SIZE) / KV_REC_SIZE) return -10;
    const uint32_t shift = KV_DATA_HD_SIZE - KV_V0_DATA_HD_SIZE;
    for (uint32_t i = 0; i < cnt; ++i) {
        decode_rec(old.data() + KV_HD_SIZE + KV_REC_SIZE * i, &t->recs[i]);
        mag_rec &r = t->recs[i];
        if (r.start < KV_V0_DATA_HD_SIZE || static_cast<uint64_t>(r.start) + r.size > old.size()) return -10;
        r.start += shift;
        PR_DEBUG("mag_rec:%d start_pos modify, new data_hd_size:%u, old data_hd_size:%u", static_cast<int>(i),
                 KV_DATA_HD_SIZE, KV_V0_DATA_HD_SIZE);
    }
    t->hd.version = 1;
    t->hd.data_hd_size = KV_DATA_HD_SIZE;
    t->hd.magic = KV_MAGIC;
    t->hd.mag_rec_max = KV_MAG_REC_MAX;
    t->hd.mag_rec_cnt = cnt;
    s.t = *t;
    if (write_header(s) != 0) {
        PR_DEBUG("__write_data_hd error");
        return -8;
    }
    size_t values = old.size() - KV_V0_DATA_HD_SIZE;
    if (values > 0 && (!write_at(s.fp, KV_DATA_HD_SIZE, old.data() + KV_V0_DATA_HD_SIZE, values) ||
                       !flush_sync(s.fp))) {
        PR_DEBUG("fwrite error.");
        return -9;
    }
    return 0;
}

int load(kv_state &s) {
    PR_DEBUG("read from normal file");
    for (int step = 0; step < 4; ++step) {
        uint8_t hd[KV_HD_SIZE];
        if (!read_at(s.fp, 0, hd, sizeof hd)) {
            PR_DEBUG("fread error %d", -4);
            return -4;
        }
        uint32_t version = load_le32(hd + 4);
        uint32_t hd_size = load_le32(hd + 12);
        if (version > KV_VERSION) {
            PR_DEBUG("undefined version %x", version);
            return -5;
        }
        int ret;
        if (version == 0 || hd_size == KV_V0_DATA_HD_SIZE) {
            PR_DEBUG("curr db is V0 %d %d. Upgrade to V1", static_cast<int>(version), static_cast<int>(hd_size));
            ret = upgrade_v0(s);
        } else if (version == 1) {
            PR_DEBUG("curr db is V1 %d %d. Upgrade to V2", static_cast<int>(version), static_cast<int>(hd_size));
            ret = upgrade_v1(s);
        } else {
            PR_DEBUG("curr db is V2. No need to upgrade");
            auto t = std::make_unique<table>();
            ret = load_v2(s.fp, t.get());
            if (ret == 0) {
                s.t = *t;
                PR_DEBUG("read from normal file success");
                return 0;
            }
        }
        if (ret != 0) return ret;
    }
    return -4;
}

// Keeps a damaged file for later inspection instead of writing over it; the
// backup goes too, so that the first backup of the new store cannot replace
// the last copy of the old one.
void keep_damaged(kv_state &s) {
    char to[160];
    if (s.fp != nullptr) {
        g_ops->close(s.fp);
        s.fp = nullptr;
    }
    snprintf(to, sizeof to, "%s.corrupt", s.path);
    if (g_ops->exists(s.path)) g_ops->rename(s.path, to);
    snprintf(to, sizeof to, "%s.corrupt", s.bak);
    if (g_ops->exists(s.bak)) g_ops->rename(s.bak, to);
}

int open_and_load(kv_state &s, bool have_db, bool have_bak) {
    if (!have_db && !have_bak) PR_DEBUG("both file not exist %s", s.path);
    s.fp = g_ops->open(s.path, have_db ? "rb+" : "wb+");
    if (s.fp == nullptr) {
        PR_DEBUG("open file fails");
        return -3;
    }
    fresh_table(&s.t);
    PR_DEBUG("create data hd success");
    bool try_load = have_db;
    bool restored = false;
    if (!have_db && have_bak) {
        PR_DEBUG("bak file eixst BUT normal file not exist");
        PR_DEBUG("restore from bak file");
        int r = restore_and_reload(s);
        restored = r == 0;
        if (restored) return 0;
        PR_DEBUG("__user_data_restore error:%d", r);
    }
    if (try_load) {
        int ret = load(s);
        if (ret == 0) return 0;
        PR_DEBUG("__rd_hd_and_check error:%d", ret);
        if (have_bak && restore_and_reload(s) == 0) {
            PR_DEBUG("restore file success");
            return 0;
        }
    }
    if (have_db || have_bak) {
        PR_ERR("store and backup damaged: kept as .corrupt, starting empty");
        keep_damaged(s);
        s.fp = g_ops->open(s.path, "wb+");
        if (s.fp == nullptr) return -3;
    }
    PR_DEBUG("init NEW normal file");
    fresh_table(&s.t);
    if (write_header(s) != 0) {
        PR_DEBUG("__write_data_hd error:%d", -5);
        return -5;
    }
    return 0;
}

void release_state(std::unique_ptr<kv_state> s) {
    if (s->timer) sys_delete_timer(s->timer_id);
    if (s->fp != nullptr) g_ops->close(s->fp);
    if (s->lock != nullptr) ReleaseMutex(s->lock);
}

}  // namespace

extern "C" void simplekv_set_file_ops(const simplekv_file_ops *ops) { g_ops = ops != nullptr ? ops : &kBoardOps; }

extern "C" const simplekv_file_ops *simplekv_board_file_ops(void) { return &kBoardOps; }

extern "C" op_ret simplekv_init(const char *path, const uint8_t *key, uint32_t key_len) {
    if (key == nullptr || key_len != 16) {
        PR_DEBUG("encrypt_key_len:%u or key is invalid.", key_len);
        return -8;
    }
    if (path == nullptr) return -1;
    std::lock_guard<std::mutex> life(g_life);
    if (g_kv != nullptr) {
        PR_DEBUG("has inited");
        return 0;
    }
    PR_DEBUG("path:%s", path);
    if (strlen(path) > KV_PATH_MAX) {
        PR_DEBUG("path %s invalid", path);
        return -1;
    }
    auto s = std::make_unique<kv_state>();
    snprintf(s->path, sizeof s->path, "%s%s", path, KV_DB_NAME);
    snprintf(s->bak, sizeof s->bak, "%s%s", path, KV_DB_BAK_NAME);
    snprintf(s->keyf, sizeof s->keyf, "%s%s", path, KV_KEY_NAME);
    bool have_db = g_ops->exists(s->path);
    bool have_bak = g_ops->exists(s->bak);
    // Running on with a key that differs from the one the values were written
    // with would turn every value into garbage: initialisation fails instead.
    if (decide_key(*s, key, have_db, have_bak) != 0) return -9;
    if (have_db && have_bak) PR_DEBUG("both file exist");
    if (have_db && !have_bak) PR_DEBUG("normal file exist. bak file not exist");
    int ret = open_and_load(*s, have_db, have_bak);
    if (ret != 0) {
        release_state(std::move(s));
        return ret;
    }
    s->last_backup = static_cast<int64_t>(uptime_s()) - kFirstBackupAgoS;
    ret = system_timer_init();
    if (ret == 0) ret = sys_add_timer(backup_timer_cb, nullptr, &s->timer_id);
    if (ret != 0) {
        PR_DEBUG("sys_add_timer error:%d", ret);
        release_state(std::move(s));
        return -6;
    }
    s->timer = true;
    if (CreateMutexAndInit(&s->lock) != 0) {
        PR_DEBUG("CreateMutexAndInit error:%d", -7);
        release_state(std::move(s));
        return -7;
    }
    g_kv = s.release();
    PR_DEBUG("init from normal file success.");
    return 0;
}

namespace {
// Runs fn with the store locked; code when the store is absent.
template <typename F>
int with_store(int absent_code, F fn) {
    std::lock_guard<std::mutex> life(g_life);
    kv_state *s = g_kv;
    if (s == nullptr) {
        PR_DEBUG("not inited");
        return absent_code;
    }
    MutexLock(s->lock);
    if (s->fp == nullptr) {
        // The files were removed by simplekv_factory: nothing is left to
        // read from or write to until the store is initialised again.
        MutexUnLock(s->lock);
        PR_DEBUG("not inited");
        return absent_code;
    }
    int ret = fn(*s);
    MutexUnLock(s->lock);
    return ret;
}
}  // namespace

extern "C" op_ret simplekv_read(const char *key, uint8_t **value, uint32_t *len) {
    if (key == nullptr || value == nullptr || len == nullptr) return -1;
    if (!key_ok(key)) return -2;
    return with_store(-2, [&](kv_state &s) {
        PR_DEBUG("read key:%s isFuzzy:%d skipCnt:%d", key, 0, 0);
        int idx = find_exact(s, key);
        if (idx < 0) {
            PR_DEBUG("no key find");
            return -3;
        }
        return read_record(s, idx, value, len);
    });
}

extern "C" op_ret simplekv_fuzz_read(const char *prefix, uint32_t *index, uint8_t **value, uint32_t *len) {
    if (prefix == nullptr || index == nullptr || value == nullptr || len == nullptr) return -1;
    if (!key_ok(prefix)) return -2;
    return with_store(-2, [&](kv_state &s) {
        int idx = find_prefix(s, prefix, *index);
        if (idx < 0) return -3;
        int ret = read_record(s, idx, value, len);
        if (ret == 0) ++*index;
        return ret;
    });
}

extern "C" op_ret simplekv_write(const char *key, const uint8_t *value, uint32_t len) {
    if (key == nullptr || value == nullptr) return -1;
    if (strnlen(key, 1000) >= 1000 || !key_ok(key)) return -2;
    return with_store(-3, [&](kv_state &s) { return write_locked(s, key, value, len); });
}

extern "C" op_ret simplekv_delete(const char *key) {
    if (!key_ok(key)) return -1;
    return with_store(-2, [&](kv_state &s) { return delete_locked(s, key, false); });
}

extern "C" op_ret simplekv_fuzz_delete(const char *prefix) {
    if (!key_ok(prefix)) return -1;
    return with_store(-2, [&](kv_state &s) { return delete_locked(s, prefix, true); });
}

extern "C" op_ret simplekv_format(void) {
    return with_store(-1, [](kv_state &s) {
        auto kept = std::make_unique<table>(s.t);
        if (run_backup(s, false) != 0) return -7;
        s.t.hd.version = KV_VERSION;
        s.t.hd.mag_rec_cnt = 0;
        s.t.hd.wr_count = 0;
        s.t.hd.magic = KV_MAGIC;
        memset(s.t.recs, 0, sizeof s.t.recs);
        int ret = write_header(s);
        if (ret != 0) {
            PR_DEBUG("format fail %d", ret);
            roll_back(s, *kept);
            return ret;
        }
        PR_DEBUG("format success");
        return 0;
    });
}

extern "C" void simplekv_show_status(void) {
    kv_state *s = g_kv;
    if (s == nullptr) return;
    PR_DEBUG("file path:%s", s->path);
    PR_DEBUG("bak file path:%s", s->bak);
    PR_DEBUG("crc32:%d", static_cast<int>(s->t.hd.crc32));
    PR_DEBUG("version:%d", static_cast<int>(s->t.hd.version));
    PR_DEBUG("wr_count:%d", static_cast<int>(s->t.hd.wr_count));
    PR_DEBUG("data_hd_size:%d", static_cast<int>(s->t.hd.data_hd_size));
    PR_DEBUG("magic:0x%X", s->t.hd.magic);
    PR_DEBUG("mag_rec_max:%d", static_cast<int>(s->t.hd.mag_rec_max));
    PR_DEBUG("mag_rec_cnt:%d", static_cast<int>(s->t.hd.mag_rec_cnt));
    PR_DEBUG("index\t\t valid\t\t key\t\t size\t\t start\t\t datalen\t\t crc32");
    for (uint32_t i = 0; i < s->t.hd.mag_rec_cnt; ++i) {
        const mag_rec &r = s->t.recs[i];
        PR_DEBUG("%d\t\t %d\t\t %s\t\t %u\t\t 0x%X\t\t %d\t\t %d", static_cast<int>(i), static_cast<int>(r.valid),
                 r.key, r.size, r.start, static_cast<int>(r.datalen), static_cast<int>(r.crc32));
    }
}

extern "C" op_ret simplekv_free_data(uint8_t *data) {
    if (data == nullptr) return -1;
    Free(data);
    return 0;
}

extern "C" void simplekv_deinit(void) {
    kv_state *s;
    {
        std::lock_guard<std::mutex> life(g_life);
        s = g_kv;
        g_kv = nullptr;
    }
    // The backup timer goes with the store: its callback would find no store.
    if (s != nullptr) release_state(std::unique_ptr<kv_state>(s));
}

extern "C" op_ret simplekv_factory(void) {
    std::lock_guard<std::mutex> life(g_life);
    kv_state *s = g_kv;
    if (s == nullptr) return -1;
    MutexLock(s->lock);
    if (s->fp != nullptr) g_ops->close(s->fp);
    s->fp = nullptr;
    int ret = 0;
    if (g_ops->remove(s->bak) != 0) {
        PR_DEBUG("remove %s fail %d", s->bak, -1);
        ret = -1;
    }
    if (g_ops->remove(s->path) != 0) {
        PR_DEBUG("remove %s fail %d", s->path, -1);
        ret = -1;
    }
    MutexUnLock(s->lock);
    return ret;
}

extern "C" op_ret simplekv_list_keys(void (*fn)(const char *key, void *ctx), void *ctx) {
    if (fn == nullptr) return -1;
    return with_store(-2, [&](kv_state &s) {
        for (uint32_t i = 0; i < s.t.hd.mag_rec_cnt; ++i) {
            if (s.t.recs[i].valid) fn(s.t.recs[i].key, ctx);
        }
        return 0;
    });
}
