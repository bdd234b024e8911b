// Log sequences: a ring of ten step records per operation.
#include "log_seq.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "mem_pool.h"
#include "uni_log.h"
#include "uni_time.h"

// Keeps the last ten steps of an operation in a ring and freezes them when one fails. Both insert
// calls share one locked routine; a failure sets the state to failed, which refuses further
// inserts until a reset and is the only state that can be rendered as text. The error callback
// runs after the lock is released, so it can render or reset the sequence itself.
static_assert(sizeof(log_seq_rec) == 24, "a log sequence record is 24 bytes");

namespace {

// Marks last_err as unset; step 0 is a valid number, so zeroed memory would not do.
constexpr uint8_t kNoLastError = 0xFF;
constexpr uint8_t kEmpty = 0, kRecording = 1, kFailed = 2;

// Appends to out within its size; false when the text does not fit.
struct writer {
    char *buf;
    size_t size;
    size_t len = 0;
    // vsnprintf returns the length the text needs without its terminator, so a result equal to the
    // room left is already a cut text. With 2 bytes left, one character fits and two fail. len
    // moves only on success and so stays below size.
    bool add(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf + len, size - len, fmt, ap);
        va_end(ap);
        if (n < 0 || static_cast<size_t>(n) >= size - len) return false;
        len += static_cast<size_t>(n);
        return true;
    }
};

// Step 3 with integer -5 gives "3:-5", step 4 with hex 255 gives "4:0xff"; a type without a case
// gives the step number alone.
bool add_record(writer &w, const log_seq_rec &r) {
    switch (r.type) {
    case LS_TP_INT:
        return w.add("%d:%d", r.seq, r.val.i);
    case LS_TP_HEX:
        return w.add("%d:0x%x", r.seq, r.val.u);
    case LS_TP_TIME: {
        uni_posix_tm tm;
        uint32_t t = r.val.time;
        uni_gmtime_r(&t, &tm);
        return w.add("%d:%02d-%02d %02d:%02d:%02d", r.seq, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec);
    }
    case LS_TP_STR: {
        char s[sizeof r.val.str];
        memcpy(s, r.val.str, sizeof s);
        s[sizeof s - 1] = '\0';  // a text from the record is never trusted to end
        return w.add("%d:%s", r.seq, s);
    }
    default:
        return w.add("%d", r.seq);
    }
}

int insert(log_seq *ls, const log_seq_rec *rec, bool failure) {
    if (ls == nullptr || rec == nullptr) return OPRT_INVALID_PARM;
    PR_TRACE("seq: %d", rec->seq);
    MutexLock(ls->lock);
    if (ls->state == kFailed) {
        MutexUnLock(ls->lock);
        return OPRT_LOG_SEQ_FAILED;
    }
    // A failure skips this merge and gets its own slot, even when it has the same step and type as
    // the record before it.
    if (!failure && ls->cnt > 0) {
        // Adding the ring size before subtracting keeps the index positive: wr_idx 0 gives slot 9.
        log_seq_rec &prev = ls->recs[(ls->wr_idx + LOG_SEQ_REC_NUM - 1) % LOG_SEQ_REC_NUM];
        if (prev.seq == rec->seq && prev.type == rec->type) {
            // A repeating step updates its one record.
            prev.val = rec->val;
            MutexUnLock(ls->lock);
            return 0;
        }
    }
    ls->recs[ls->wr_idx] = *rec;
    ls->state = failure ? kFailed : kRecording;
    if (ls->cnt < LOG_SEQ_REC_NUM) ++ls->cnt;
    // A failure leaves wr_idx on its own slot; make_log_seq_string relies on this to find the
    // oldest record.
    if (!failure) {
        ls->wr_idx = static_cast<uint8_t>((ls->wr_idx + 1) % LOG_SEQ_REC_NUM);
        MutexUnLock(ls->lock);
        return 0;
    }
    ls->err_time = uni_time_get_posix();
    // The comparison covers all 24 bytes, padding and unused value bytes included, so callers must
    // fill these alike for a failure to count as repeated.
    if (ls->last_err.seq != kNoLastError && memcmp(&ls->last_err, rec, sizeof *rec) == 0) {
        ++ls->repeat;
    } else {
        ls->repeat = 0;
        ls->last_err = *rec;
    }
    // Copied under the lock, since another thread may reset the sequence once it is released.
    // Nothing here touches ls after the callback.
    log_seq_err_cb cb = ls->err_cb;
    uint32_t t = ls->err_time;
    uint8_t repeat = ls->repeat;
    MutexUnLock(ls->lock);
    if (cb != nullptr) cb(ls, t, repeat);
    return 0;
}

}  // namespace

extern "C" op_ret create_log_seq(const char *name, log_seq_err_cb cb, log_seq **ls) {
    if (name == nullptr || ls == nullptr) return OPRT_INVALID_PARM;
    size_t n = strlen(name);
    if (n > LOG_SEQ_NAME_LEN) {
        PR_ERR("strlen(ls_name):%zu is too long,the max len is %d", n, LOG_SEQ_NAME_LEN);
        return OPRT_INVALID_PARM;
    }
    auto *s = static_cast<log_seq *>(Malloc(sizeof(log_seq)));
    if (s == nullptr) return OPRT_MALLOC_FAILED;
    memset(s, 0, sizeof *s);
    if (CreateMutexAndInit(&s->lock) != 0) {
        Free(s);
        return OPRT_MALLOC_FAILED;
    }
    s->err_cb = cb;
    s->last_err.seq = kNoLastError;
    // The length check above leaves room for the terminator copied with the name.
    memcpy(s->name, name, n + 1);
    *ls = s;
    return 0;
}

// Takes no lock, so no other thread may still be using the sequence.
extern "C" void delete_log_seq(log_seq *ls) {
    if (ls == nullptr) return;
    ReleaseMutex(ls->lock);
    Free(ls);
}

// Leaves last_err and repeat alone, so the same failure in the next run still counts as a repeat.
extern "C" op_ret reset_log_seq(log_seq *ls) {
    if (ls == nullptr) return OPRT_INVALID_PARM;
    MutexLock(ls->lock);
    ls->err_time = 0;
    ls->state = kEmpty;
    ls->wr_idx = 0;
    ls->cnt = 0;
    MutexUnLock(ls->lock);
    return 0;
}

extern "C" op_ret insert_log_seq(log_seq *ls, const log_seq_rec *rec) { return insert(ls, rec, false); }

extern "C" op_ret insert_error_log_seq(log_seq *ls, const log_seq_rec *rec) { return insert(ls, rec, true); }

// The lock is held while rendering, so a reset cannot change the ring midway. On success the
// caller owns the buffer; on failure out is left unwritten.
extern "C" op_ret make_log_seq_string(log_seq *ls, char **out) {
    if (ls == nullptr || out == nullptr) return OPRT_INVALID_PARM;
    MutexLock(ls->lock);
    if (ls->state != kFailed) {
        MutexUnLock(ls->lock);
        return OPRT_LOG_SEQ_NOT_FAILED;
    }
    auto *buf = static_cast<char *>(Malloc(LOG_SEQ_STR_LEN));
    if (buf == nullptr) {
        MutexUnLock(ls->lock);
        return OPRT_MALLOC_FAILED;
    }
    writer w{buf, LOG_SEQ_STR_LEN};
    bool ok = w.add("%s | ", ls->name);
    if (!ok) PR_ERR("make log \"seq name\" error");
    ok = ok && w.add("30.01 | ");
    // Sequences with these two names carry neither the failure time nor the repeat count.
    if (ok && strcmp(ls->name, "ap_cfg") != 0 && strcmp(ls->name, "smt_cfg") != 0) {
        uni_posix_tm tm;
        uint32_t t = ls->err_time;
        uni_gmtime_r(&t, &tm);
        ok = w.add("%02d-%02d %02d:%02d:%02d | ", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        if (!ok) PR_ERR("make log \"seq time\" error");
        ok = ok && w.add("erc:%d | ", ls->repeat);
        if (!ok) PR_ERR("make log seq \"error repeat count\" error");
    }
    ok = ok && w.add("[");
    // Oldest first: with a full ring the slots after the failure record come
    // first, so the failure record comes last.
    uint32_t n = ls->cnt;
    // If ten steps filled the ring and the failure overwrote slot 0, reading starts at slot 1 and
    // ends at 0.
    uint32_t first = n < LOG_SEQ_REC_NUM ? 0 : (ls->wr_idx + 1u) % LOG_SEQ_REC_NUM;
    for (uint32_t i = 0; ok && i < n; ++i) {
        if (i > 0) ok = w.add(" | ");
        ok = ok && add_record(w, ls->recs[(first + i) % LOG_SEQ_REC_NUM]);
    }
    ok = ok && w.add("]");
    MutexUnLock(ls->lock);
    if (!ok) {
        PR_ERR("call sprintf error");
        Free(buf);
        return OPRT_COM_ERROR;
    }
    *out = buf;
    return 0;
}
