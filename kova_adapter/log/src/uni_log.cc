// The levelled logger: filter, prefix, one shared line buffer, named sinks.
#include "uni_log.h"

#include <stdarg.h>
#include <string.h>

#include "mem_pool.h"
#include "uni_list.h"
#include "uni_string.h"
#include "uni_thread.h"
#include "uni_time.h"

namespace {

// Levels grow with verbosity, and a message passes when its level is not above the threshold.
constexpr uint32_t kMaxLevel = LOG_LEVEL_TRACE;
// Indexed by level, so the order must follow uni_log_level. uni_log_print rejects levels above
// kMaxLevel before they get here.
const char *const kLevelNames[] = {"Err", "Warn", "Notice", "Info", "Debug", "Trace"};

// A per-module threshold that replaces the global one. The entry and its name are two separate
// allocations, both owned by the list.
struct log_module {
    uni_list_head node;
    uint32_t level;
    char *name;
};

// A named output. The add functions set exactly one of the two callbacks and clear the other, and
// names are unique because adding an existing one updates it in place.
struct log_sink {
    uni_list_head node;
    char *name;
    log_output_fn fn;
    log_usr_output_fn usr_fn;  // set for "usr_output" only
};

// The whole logger in one allocation with the line buffer at its tail. The lists and buf are used
// under lock; level, stream and ms_flag are read and written atomically, so their setters need no
// lock.
struct uni_log_mgr {
    uint32_t level;
    uni_list_head modules;
    uni_list_head sinks;
    mutex_handle lock;
    FILE *stream;
    uint32_t buf_len;
    uint32_t ms_flag;
    char buf[1];  // buf_len + 1 bytes
};

// Null until uni_log_init publishes a finished logger, and null again after uni_log_release. The
// other entry points do nothing or return an error while it is null.
uni_log_mgr *g_log = nullptr;

// Set while this thread holds the logger lock (a print running its sinks, a
// sink or module change), so that a sink that logs, or an allocation failure
// logged from inside, returns at once instead of taking the non-recursive
// lock again.
thread_local bool t_in_print = false;

// Takes the logger lock for the scope and marks this thread as holding it.
struct locked_scope {
    explicit locked_scope(mutex_handle l) : lock(l) {
        // The flag goes up before the lock is taken and down only after it is released, so a print
        // made by this thread at any point in between is filtered.
        t_in_print = true;
        MutexLock(lock);
    }
    ~locked_scope() {
        MutexUnLock(lock);
        t_in_print = false;
    }
    mutex_handle lock;
};

// The acquire pairs with the release in uni_log_init's exchange: whoever sees the pointer also
// sees the fields filled in before it.
uni_log_mgr *mgr() { return __atomic_load_n(&g_log, __ATOMIC_ACQUIRE); }

template <typename T>
T load(const T &v) {
    // Relaxed is enough because each of these values stands alone and orders no other data.
    return __atomic_load_n(&v, __ATOMIC_RELAXED);
}
template <typename T>
void store(T &v, T x) {
    __atomic_store_n(&v, x, __ATOMIC_RELAXED);
}

// The caller holds the lock, and the result may be used only while it is held, since another
// thread could otherwise delete the entry.
log_sink *find_sink(uni_log_mgr *m, const char *name) {
    uni_list_head *pos;
    uni_list_for_each(pos, &m->sinks) {
        log_sink *s = uni_list_entry(pos, log_sink, node);
        if (strcmp(s->name, name) == 0) return s;
    }
    return nullptr;
}

log_module *find_module(uni_log_mgr *m, const char *name) {
    uni_list_head *pos;
    uni_list_for_each(pos, &m->modules) {
        log_module *e = uni_list_entry(pos, log_module, node);
        if (strcmp(e->name, name) == 0) return e;
    }
    return nullptr;
}

// Adds a sink or replaces the callbacks of the one with that name. It is refused from inside a
// sink, where the lock is already held by this thread and the list is being walked.
op_ret add_sink(const char *name, log_output_fn fn, log_usr_output_fn usr_fn) {
    uni_log_mgr *m = mgr();
    if (name == nullptr || (fn == nullptr && usr_fn == nullptr) || m == nullptr || t_in_print)
        return OPRT_INVALID_PARM;
    locked_scope lk(m->lock);
    op_ret ret = OPRT_OK;
    log_sink *s = find_sink(m, name);
    if (s != nullptr) {
        s->fn = fn;
        s->usr_fn = usr_fn;
    } else {
        s = static_cast<log_sink *>(Malloc(sizeof(log_sink)));
        char *copy = uni_strdup(name);
        // Either allocation may have failed, so both are given back and the list stays as it was.
        if (s == nullptr || copy == nullptr) {
            Free(s);
            Free(copy);
            ret = OPRT_MALLOC_FAILED;
        } else {
            s->name = copy;
            s->fn = fn;
            s->usr_fn = usr_fn;
            uni_list_add(&s->node, &m->sinks);
        }
    }
    return ret;
}

// Points into path behind the last '/'; a backslash counts only when there is no '/'.
// "src/log/x.cc" gives "x.cc".
const char *file_text(const char *path) {
    if (path == nullptr) return "Null";
    const char *p = strrchr(path, '/');
    if (p == nullptr) p = strrchr(path, '\\');
    return p != nullptr ? p + 1 : path;
}

// Builds the prefixed line in the buffer; returns 0 or the print's error.
op_ret format_line(uni_log_mgr *m, const char *module, uint32_t level, const char *file, int line,
                   const char *fmt, va_list ap) {
    // Seconds and milliseconds come from one reading, so they cannot disagree around a second
    // boundary.
    uint64_t now_ms = uni_time_get_posix_ms();
    uni_posix_tm tm;
    uni_local_time_get_custom(static_cast<uint32_t>(now_ms / 1000), &tm);
    const int size = static_cast<int>(m->buf_len);
    int plen;
    if (load(m->ms_flag) != 0) {
        // The milliseconds are not padded: 7 ms into the second prints as ":7".
        plen = snprintf(m->buf, m->buf_len, "[%02d-%02d %02d:%02d:%02d:%d %s %s][%s:%d] ", tm.tm_mon + 1, tm.tm_mday,
                        tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(now_ms % 1000), module,
                        kLevelNames[level], file_text(file), line);
    } else {
        plen = snprintf(m->buf, m->buf_len, "[%02d-%02d %02d:%02d:%02d-- %s %s][%s:%d] ", tm.tm_mon + 1, tm.tm_mday,
                        tm.tm_hour, tm.tm_min, tm.tm_sec, module, kLevelNames[level], file_text(file), line);
    }
    if (plen < 1) return OPRT_LOG_FORMAT_ERR;
    // snprintf reports the length it wanted: a prefix longer than the buffer
    // (a very long file name) leaves no room for text rather than a negative.
    if (plen > size) plen = size;
    // When the prefix filled the buffer the size passed is 0; nothing is written then, but the
    // wanted length still comes back.
    int tlen = vsnprintf(m->buf + plen, static_cast<size_t>(size - plen), fmt, ap);
    // An empty text counts as a format error, so a lone prefix is not sent to the sinks.
    if (tlen < 1) return OPRT_LOG_FORMAT_ERR;
    int n = plen + tlen;
    // tlen is the wanted length and may exceed the room. The line end needs three bytes: with a
    // buffer of 1024, n is held to 1021 at most, so '\r', '\n' and NUL land on 1021, 1022 and
    // 1023, overwriting the tail of a long text.
    if (n >= size - 2) n = size - 3;
    m->buf[n] = '\r';
    m->buf[n + 1] = '\n';
    m->buf[n + 2] = '\0';
    return OPRT_OK;
}

// Levelled lines reach only the two names known here; a sink under another name gets raw prints
// alone. The plain list walk holds because a sink cannot add or remove sinks: those calls are
// refused on this thread, and other threads wait for the lock.
void call_level_sinks(uni_log_mgr *m) {
    uni_list_head *pos;
    uni_list_for_each(pos, &m->sinks) {
        log_sink *s = uni_list_entry(pos, log_sink, node);
        if (strcmp(s->name, DEF_OUTPUT_NAME) == 0 && s->fn != nullptr) {
            s->fn(m->buf);
        } else if (strcmp(s->name, USR_OUTPUT_NAME) == 0 && s->usr_fn != nullptr) {
            s->usr_fn(m->buf, load(m->stream));
        }
    }
}

// Raw text goes to every sink whatever its name, each through the callback it has.
void call_all_sinks(uni_log_mgr *m) {
    uni_list_head *pos;
    uni_list_for_each(pos, &m->sinks) {
        log_sink *s = uni_list_entry(pos, log_sink, node);
        if (s->usr_fn != nullptr)
            s->usr_fn(m->buf, load(m->stream));
        else if (s->fn != nullptr)
            s->fn(m->buf);
    }
}

}  // namespace

extern "C" void uni_log_output(const char *line) {
    if (line == nullptr) return;
    fputs(line, stdout);
    // Flushed per line, so that the output appears at once even when stdout is a pipe or a file.
    fflush(stdout);
}

extern "C" void uni_usr_log_output(const char *line, FILE *stream) {
    // The stream is null until uni_log_set_file has been called; lines are dropped until then.
    if (stream != nullptr && line != nullptr) fputs(line, stream);
}

// The memory pool's reports (it sits below the logger and cannot call it).
static void pool_report(int raw, const char *file, int line, const char *func, const char *text) {
    // The text goes through "%s" so that a '%' in it is not read as a conversion.
    if (raw)
        uni_log_print_raw("%s", text);
    else
        uni_log_print(NULL, LOG_LEVEL_ERR, file, line, func, "%s", text);
}

// Builds the logger completely, default sink included, before making it visible. When one exists
// already, only its level changes; buf_len and def_output are then ignored.
extern "C" op_ret uni_log_init(uint32_t level, uint32_t buf_len, log_output_fn def_output) {
    // A buffer shorter than the "\r\n" and NUL cannot hold a line.
    if (level > kMaxLevel || buf_len < 4 || def_output == nullptr) return OPRT_INVALID_PARM;
    // Registered ahead of the first Malloc. Until a logger is published, reports passed on from
    // here are refused by the prints and so dropped.
    mem_pool_set_report(pool_report);
    if (uni_log_mgr *m = mgr()) {
        store(m->level, level);
        return OPRT_OK;
    }
    auto *m = static_cast<uni_log_mgr *>(Malloc(sizeof(uni_log_mgr) + buf_len + 1));
    if (m == nullptr) return OPRT_MALLOC_FAILED;
    // Zeroing also sets the defaults: no stream and no milliseconds in the prefix.
    memset(m, 0, sizeof(uni_log_mgr) + buf_len + 1);
    op_ret ret = CreateMutexAndInit(&m->lock);
    if (ret != OPRT_OK) {
        Free(m);
        return ret;
    }
    uni_list_init(&m->modules);
    uni_list_init(&m->sinks);
    m->level = level;
    m->buf_len = buf_len;
    // Linked by hand because add_sink works through g_log, which does not hold this logger yet.
    auto *s = static_cast<log_sink *>(Malloc(sizeof(log_sink)));
    char *name = uni_strdup(DEF_OUTPUT_NAME);
    if (s == nullptr || name == nullptr) {
        Free(s);
        Free(name);
        ReleaseMutex(m->lock);
        Free(m);
        return OPRT_MALLOC_FAILED;
    }
    s->name = name;
    s->fn = def_output;
    s->usr_fn = nullptr;
    uni_list_add(&s->node, &m->sinks);
    // Publishes only if no logger is there. On failure the exchange writes the winner's pointer
    // into expected, through which the requested level is still applied below.
    uni_log_mgr *expected = nullptr;
    if (!__atomic_compare_exchange_n(&g_log, &expected, m, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        // Another thread made the logger first: keep theirs.
        Free(name);
        Free(s);
        ReleaseMutex(m->lock);
        Free(m);
        store(expected->level, level);
    }
    return OPRT_OK;
}

// Under any name but "def_output" such a sink receives raw prints only.
extern "C" op_ret uni_log_add_output(const char *name, log_output_fn fn) {
    if (fn == nullptr) return OPRT_INVALID_PARM;
    return add_sink(name, fn, nullptr);
}

extern "C" op_ret uni_log_add_usr_output(log_usr_output_fn fn) {
    if (fn == nullptr) return OPRT_INVALID_PARM;
    return add_sink(USR_OUTPUT_NAME, nullptr, fn);
}

// Unlinks under the lock and frees after it: once off the list, no print can find the entry.
extern "C" void uni_log_del_output(const char *name) {
    uni_log_mgr *m = mgr();
    if (name == nullptr || m == nullptr || t_in_print) return;
    log_sink *s;
    {
        locked_scope lk(m->lock);
        s = find_sink(m, name);
        if (s != nullptr) uni_list_del(&s->node);
    }
    if (s != nullptr) {
        Free(s->name);
        Free(s);
    }
}

// Takes no lock, so it also works from inside a sink. Modules with an entry of their own keep
// their level.
extern "C" op_ret uni_log_set_level(uint32_t level) {
    uni_log_mgr *m = mgr();
    if (m == nullptr || level > kMaxLevel) return OPRT_INVALID_PARM;
    store(m->level, level);
    return OPRT_OK;
}

extern "C" op_ret uni_log_get_level(uint32_t *level) {
    uni_log_mgr *m = mgr();
    if (m == nullptr || level == nullptr) return OPRT_INVALID_PARM;
    *level = load(m->level);
    return OPRT_OK;
}

// Installs the stream writer as "usr_output", replacing a callback set there before. The stream is
// stored first so that the writer finds it on its first line. The logger never closes the stream,
// so the caller must keep it open while it is set.
extern "C" op_ret uni_log_set_file(FILE *stream) {
    uni_log_mgr *m = mgr();
    if (m == nullptr) return OPRT_INVALID_PARM;
    store(m->stream, stream);
    uni_log_add_usr_output(uni_usr_log_output);
    return OPRT_OK;
}

extern "C" op_ret uni_log_set_ms_flag(uint32_t flag) {
    uni_log_mgr *m = mgr();
    if (m == nullptr) return OPRT_INVALID_PARM;
    store(m->ms_flag, flag);
    return OPRT_OK;
}

// Adding a known name again only changes its level, so each module has at most one entry.
extern "C" op_ret uni_log_add_module(const char *name, uint32_t level) {
    uni_log_mgr *m = mgr();
    if (name == nullptr || m == nullptr || level > kMaxLevel || t_in_print) return OPRT_INVALID_PARM;
    locked_scope lk(m->lock);
    op_ret ret = OPRT_OK;
    log_module *e = find_module(m, name);
    if (e != nullptr) {
        e->level = level;
    } else {
        e = static_cast<log_module *>(Malloc(sizeof(log_module)));
        char *copy = uni_strdup(name);
        if (e == nullptr || copy == nullptr) {
            Free(e);
            Free(copy);
            ret = OPRT_MALLOC_FAILED;
        } else {
            e->name = copy;
            e->level = level;
            uni_list_add(&e->node, &m->modules);
        }
    }
    return ret;
}

// Unlike uni_log_add_module this creates nothing: an unknown name gives -114.
extern "C" op_ret uni_log_set_module_level(const char *name, uint32_t level) {
    uni_log_mgr *m = mgr();
    if (name == nullptr || m == nullptr || t_in_print) return OPRT_INVALID_PARM;
    locked_scope lk(m->lock);
    log_module *e = find_module(m, name);
    if (e != nullptr) e->level = level;
    return e != nullptr ? OPRT_OK : OPRT_LOG_MODULE_NOT_FOUND;
}

extern "C" op_ret uni_log_get_module_level(const char *name, uint32_t *level) {
    uni_log_mgr *m = mgr();
    if (name == nullptr || level == nullptr || m == nullptr || t_in_print) return OPRT_INVALID_PARM;
    locked_scope lk(m->lock);
    log_module *e = find_module(m, name);
    // For an unknown name *level is left as it was.
    if (e != nullptr) *level = e->level;
    return e != nullptr ? OPRT_OK : OPRT_LOG_MODULE_NOT_FOUND;
}

extern "C" op_ret uni_log_del_module(const char *name) {
    uni_log_mgr *m = mgr();
    if (name == nullptr || m == nullptr || t_in_print) return OPRT_INVALID_PARM;
    log_module *e;
    {
        locked_scope lk(m->lock);
        e = find_module(m, name);
        if (e != nullptr) uni_list_del(&e->node);
    }
    if (e == nullptr) return OPRT_LOG_MODULE_NOT_FOUND;
    Free(e->name);
    Free(e);
    return OPRT_OK;
}

// Filters, formats into the shared buffer and runs the sinks, all under one lock, so lines of
// different threads neither mix nor overwrite each other. A slow sink therefore holds up every
// other print.
extern "C" op_ret uni_log_print(const char *module, uint32_t level, const char *file, int line, const char *func,
                                const char *fmt, ...) {
    (void)func;
    uni_log_mgr *m = mgr();
    if (m == nullptr || fmt == nullptr) return OPRT_INVALID_PARM;
    // Has to come before the lock: this thread holds it already, and taking it again would
    // deadlock.
    if (t_in_print) return OPRT_LOG_FILTERED;
    if (level > kMaxLevel) return OPRT_INVALID_PARM;
    locked_scope lk(m->lock);
    uint32_t threshold = load(m->level);
    const char *mod_text = DEF_LOG_MODULE_NAME;
    if (module != nullptr) {
        // An entry may be looser or stricter than the global level. With a global 2 and an entry
        // at 4, the module's debug lines print while those of others are filtered. A module
        // without an entry prints as "KOVA" under the global level.
        if (log_module *e = find_module(m, module)) {
            threshold = e->level;
            mod_text = module;
        }
    }
    if (level > threshold) return OPRT_LOG_FILTERED;
    va_list ap;
    va_start(ap, fmt);
    op_ret ret = format_line(m, mod_text, level, file, line, fmt, ap);
    va_end(ap);
    if (ret == OPRT_OK) call_level_sinks(m);
    return ret;
}

// No level, prefix or line end: the text goes out as formatted, cut to buf_len - 1 characters if
// it is longer.
extern "C" op_ret uni_log_print_raw(const char *fmt, ...) {
    uni_log_mgr *m = mgr();
    if (m == nullptr || fmt == nullptr) return OPRT_INVALID_PARM;
    if (t_in_print) return OPRT_LOG_FILTERED;
    locked_scope lk(m->lock);
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(m->buf, m->buf_len, fmt, ap);
    va_end(ap);
    if (n < 1) return OPRT_LOG_FORMAT_ERR;
    call_all_sinks(m);
    return OPRT_OK;
}

// The pointer is taken out first, so later calls find no logger and a second release returns at
// once. uni_log_init can then build a new one.
extern "C" void uni_log_release(void) {
    uni_log_mgr *m = __atomic_exchange_n(&g_log, static_cast<uni_log_mgr *>(nullptr), __ATOMIC_ACQ_REL);
    if (m == nullptr) return;
    uni_list_head *pos, *n;
    // The safe walk fetches the next entry beforehand, since the current one is freed in the body.
    uni_list_for_each_safe(pos, n, &m->modules) {
        log_module *e = uni_list_entry(pos, log_module, node);
        uni_list_del(pos);
        Free(e->name);
        Free(e);
    }
    uni_list_for_each_safe(pos, n, &m->sinks) {
        log_sink *s = uni_list_entry(pos, log_sink, node);
        uni_list_del(pos);
        Free(s->name);
        Free(s);
    }
    // The mutex handle is stored in m, so it is released before the memory goes.
    ReleaseMutex(m->lock);
    Free(m);
}
