/*
 * Maps strings to pointers through a fixed array of buckets, each a doubly linked chain of
 * entries. The key's hash modulo the bucket count picks the chain; insertion puts a new entry at
 * its head, and lookup and removal scan from there, so the newest of several equal keys is found
 * first. The array never grows, so chains lengthen as entries are added. The default allocation
 * pair is shared by the whole process and can be replaced when a map is created, while each map
 * releases its memory with its own pair.
 */
#include "uni_hashmap.h"

#include <stdlib.h>
#include <string.h>

#include <array>

namespace {

// Only the key pointer is held, so the string must stay valid and unchanged while the entry is in
// the map; a changed key would hash to another bucket.
struct hm_entry {
    const char *key;
    void *value;
    hm_entry *next;
    hm_entry **pprev;  // the link that points to this entry
};

// The table step of the reflected CRC-32 polynomial, the first stage of the
// key hash.
constexpr std::array<uint32_t, 256> make_crc_table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
        t[i] = c;
    }
    return t;
}
constexpr std::array<uint32_t, 256> kCrcTable = make_crc_table();

hashmap_alloc_fn g_alloc = malloc;
hashmap_free_fn g_free = free;

bool key_eq(const char *a, const char *b) { return strlen(a) == strlen(b) && strcmp(a, b) == 0; }

}  // namespace

// Keeping the pair here means that entries are freed by the partner of their allocator even after
// a later hashmap_new has changed the defaults.
struct hashmap {
    uint32_t count;
    uint32_t bucket_cnt;
    hm_entry **buckets;
    hashmap_alloc_fn alloc;
    hashmap_free_fn free_fn;
};

// key must not be null. Bytes are read as unsigned so that values above 127 index the table
// correctly. The empty key hashes to 0.
extern "C" uint32_t hashmap_hash(const char *key) {
    uint32_t h = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(key); *p; ++p)
        h = kCrcTable[(h ^ *p) & 0xFF] ^ (h >> 8);
    if (h == 0) return 0;
    h += h << 12;
    h ^= h >> 22;
    h += h << 4;
    h ^= h >> 9;
    h += h << 10;
    h ^= h >> 2;
    h += h << 7;
    h ^= h >> 12;
    return (h >> 3) * 0x9E3779B1u;
}

extern "C" hashmap *hashmap_new(uint32_t bucket_cnt, hashmap_alloc_fn alloc, hashmap_free_fn free_fn) {
    // Hooks come as a pair or not at all, and zero buckets would make the later modulo divide by
    // zero.
    if (bucket_cnt == 0 || (alloc == nullptr) != (free_fn == nullptr)) return nullptr;
    if (alloc != nullptr) {
        // The new defaults stay in force even if an allocation below fails.
        g_alloc = alloc;
        g_free = free_fn;
    }
    hashmap_alloc_fn a = g_alloc;
    hashmap_free_fn f = g_free;
    auto *m = static_cast<hashmap *>(a(sizeof(hashmap)));
    if (m == nullptr) return nullptr;
    memset(m, 0, sizeof *m);
    m->buckets = static_cast<hm_entry **>(a(sizeof(hm_entry *) * bucket_cnt));
    if (m->buckets == nullptr) {
        f(m);
        return nullptr;
    }
    memset(m->buckets, 0, sizeof(hm_entry *) * bucket_cnt);
    m->bucket_cnt = bucket_cnt;
    m->alloc = a;
    m->free_fn = f;
    return m;
}

// Does not look for an existing key. Putting "a" twice gives a count of 2; lookup returns the
// second value, and removing that entry uncovers the first. Returns -1 when allocation fails and
// -2 for null arguments.
extern "C" int hashmap_put(hashmap *map, const char *key, void *value) {
    if (map == nullptr || key == nullptr) return -2;
    auto *e = static_cast<hm_entry *>(map->alloc(sizeof(hm_entry)));
    if (e == nullptr) return -1;
    hm_entry **head = &map->buckets[hashmap_hash(key) % map->bucket_cnt];
    e->key = key;
    e->value = value;
    e->next = *head;
    e->pprev = head;
    // The old head must now be reached through the new entry's next field, or unlinking it later
    // would write to the wrong link.
    if (*head != nullptr) (*head)->pprev = &e->next;
    *head = e;
    ++map->count;
    return 0;
}

// *value is cleared before any check, so it is null on every failure. A null value pointer turns
// the call into an existence test.
extern "C" int hashmap_get(hashmap *map, const char *key, void **value) {
    if (value != nullptr) *value = nullptr;
    if (map == nullptr || key == nullptr) return -2;
    for (hm_entry *e = map->buckets[hashmap_hash(key) % map->bucket_cnt]; e != nullptr; e = e->next) {
        if (key_eq(e->key, key)) {
            if (value != nullptr) *value = e->value;
            return 0;
        }
    }
    return -2;
}

// A null value removes the newest entry for the key; otherwise the stored pointer must match too,
// which picks one among duplicates.
extern "C" int hashmap_remove(hashmap *map, const char *key, void *value) {
    if (map == nullptr || key == nullptr) return -2;
    for (hm_entry *e = map->buckets[hashmap_hash(key) % map->bucket_cnt]; e != nullptr; e = e->next) {
        if (!key_eq(e->key, key) || (value != nullptr && e->value != value)) continue;
        *e->pprev = e->next;
        // The successor inherits the link that pointed here; otherwise its pprev would refer to
        // the entry freed next.
        if (e->next != nullptr) e->next->pprev = e->pprev;
        map->free_fn(e);
        --map->count;
        return 0;
    }
    return -2;
}

extern "C" uint32_t hashmap_count(const hashmap *map) { return map == nullptr ? 0 : map->count; }

extern "C" void hashmap_free(hashmap *map) {
    if (map == nullptr) return;
    for (uint32_t i = 0; i < map->bucket_cnt; ++i) {
        hm_entry *e = map->buckets[i];
        while (e != nullptr) {
            // Read before the free, since the entry's memory is gone afterwards.
            hm_entry *n = e->next;
            map->free_fn(e);
            e = n;
        }
    }
    hashmap_free_fn f = map->free_fn;
    // The bucket array goes before the map, which holds the only pointer to it.
    f(map->buckets);
    f(map);
}
