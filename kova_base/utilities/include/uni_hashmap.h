/* A string-keyed hash map with chained buckets. Keys and values stay the
 * caller's: the map keeps the pointers. Not locked: users guard it. */
#ifndef KOVA_UNI_HASHMAP_H
#define KOVA_UNI_HASHMAP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void *(*hashmap_alloc_fn)(size_t size);
typedef void (*hashmap_free_fn)(void *ptr);

typedef struct hashmap hashmap;

/* Given hooks become the pair used by maps created from then on; each map
 * keeps the pair it was created with. */
hashmap *hashmap_new(uint32_t bucket_cnt, hashmap_alloc_fn alloc, hashmap_free_fn free_fn);
int hashmap_put(hashmap *map, const char *key, void *value);
int hashmap_get(hashmap *map, const char *key, void **value);
int hashmap_remove(hashmap *map, const char *key, void *value);
uint32_t hashmap_count(const hashmap *map);
/* Frees the map and its entries (keys and values stay the caller's). */
void hashmap_free(hashmap *map);
/* The bucket-selecting hash of a key, before the modulo. */
uint32_t hashmap_hash(const char *key);

#ifdef __cplusplus
}
#endif

#endif
