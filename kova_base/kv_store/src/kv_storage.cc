/*
 * Serialises callers onto the encrypted key-value store and narrows its read errors to two codes.
 * Reads return a heap buffer that the caller hands back through kvs_free_data. Writes first
 * compare with the stored value, so an unchanged one costs no file write or sync.
 */
#include "kv_storage.h"

#include <string.h>

#include <mutex>

#include "simplekv.h"
#include "uni_log.h"

namespace {

std::mutex g_kvs_lock;

op_ret map_read(op_ret r) {
    if (r == 0) return 0;
    // Only -3, no matching record, counts as absent; a CRC mismatch (-6), for example, becomes -1.
    return r == -3 ? OPRT_KVS_KEY_ABSENT : -1;
}

}  // namespace

extern "C" op_ret kvs_init(const char *path, const uint8_t *key, uint32_t key_len) {
    PR_INFO("Init Kvs With File:%s", path != nullptr ? path : "");
    return simplekv_init(path, key, key_len);
}

extern "C" void kvs_uninit(void) {
    std::lock_guard<std::mutex> lk(g_kvs_lock);
    simplekv_deinit();
}

extern "C" op_ret kvs_read(const char *key, uint8_t **value, uint32_t *len) {
    std::lock_guard<std::mutex> lk(g_kvs_lock);
    return map_read(simplekv_read(key, value, len));
}

// *index is the number of matches to skip and grows by one per success: start at 0 and repeat
// until the key is reported absent.
extern "C" op_ret kvs_fuzzy_read(const char *prefix, uint32_t *index, uint8_t **value, uint32_t *len) {
    std::lock_guard<std::mutex> lk(g_kvs_lock);
    return map_read(simplekv_fuzz_read(prefix, index, value, len));
}

extern "C" op_ret kvs_free_data(uint8_t *value) {
    if (value == nullptr) return OPRT_INVALID_PARM;
    simplekv_free_data(value);
    return 0;
}

extern "C" op_ret kvs_write(const char *key, const uint8_t *value, uint32_t len) {
    // The lock spans the comparison and the write: a write that is skipped
    // as equal cannot be overtaken by another thread's write in between.
    std::lock_guard<std::mutex> lk(g_kvs_lock);
    uint8_t *old = nullptr;
    uint32_t old_len = 0;
    // Any failed read, a damaged value included, falls through to the write.
    if (key != nullptr && value != nullptr && simplekv_read(key, &old, &old_len) == 0) {
        bool same = old_len == len && memcmp(old, value, len) == 0;
        simplekv_free_data(old);
        if (same) return 0;
    }
    return simplekv_write(key, value, len);
}

extern "C" op_ret kvs_delete(const char *key) {
    std::lock_guard<std::mutex> lk(g_kvs_lock);
    // Deleting a key that is not stored returns 0.
    return simplekv_delete(key);
}

extern "C" op_ret kvs_fuzzy_delete(const char *prefix) {
    std::lock_guard<std::mutex> lk(g_kvs_lock);
    return simplekv_fuzz_delete(prefix);
}

extern "C" op_ret kvs_format(void) {
    std::lock_guard<std::mutex> lk(g_kvs_lock);
    return simplekv_format();
}
