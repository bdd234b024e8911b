/* Transport utilities, each group in its own source beside this header:
 * the clock and condition variables (kova_p2p_clock.cc), descriptors and
 * libuv handles (kova_p2p_handles.cc), IP literals and the address probe
 * (kova_p2p_ip_support.cc), the topic message queue (kova_p2p_msg_queue.cc),
 * the byte ring buffer (kova_p2p_ring_buffer.cc), random text and bytes
 * (kova_p2p_rand_text.cc), hexadecimal text and case folding
 * (kova_p2p_text.cc) and the JSON type tests (kova_p2p_json.cc). */
#ifndef KOVA_P2P_MISC_H
#define KOVA_P2P_MISC_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "kova_p2p_pool.h"

#ifdef __cplusplus
extern "C" {
#endif

struct cJSON;

int kova_p2p_misc_check_ip_support(int *has_ipv4, int *has_ipv6);
int kova_p2p_misc_is_ipv4(const kova_p2p_str_t *s);
int kova_p2p_misc_is_ipv6(const kova_p2p_str_t *s);
int kova_p2p_misc_is_ip(const kova_p2p_str_t *s);
void kova_p2p_misc_release_uv_handle(void *handle); /* uv_close_cb shape: frees the handle */
uint64_t kova_p2p_misc_now_ms(void);
int kova_p2p_misc_time_elapsed(uint64_t start, uint32_t timeout);
void kova_p2p_misc_set_blocking(int fd, int blocking);
int kova_p2p_misc_hex_dump(const char *prefix, const uint8_t *bytes, int count);

/* The transport's condition variables run on the monotonic clock, so that
 * a change of the wall clock neither cuts a wait short nor stretches it. */
void kova_p2p_cond_init(pthread_cond_t *cond);
/* Waits, with the mutex held, until the condition is signalled or timeout_ms
 * have passed. 0, or ETIMEDOUT. Callers check their predicate again. */
int kova_p2p_cond_wait_ms(pthread_cond_t *cond, pthread_mutex_t *mutex, uint32_t timeout_ms);

typedef struct kova_p2p_msg_queue kova_p2p_msg_queue;
#define KOVA_P2P_MSG_MAX 204800
kova_p2p_msg_queue *kova_p2p_msg_queue_create(void);
void kova_p2p_msg_queue_destroy(kova_p2p_msg_queue *q);
void kova_p2p_msg_queue_close(kova_p2p_msg_queue *q);
uint32_t kova_p2p_msg_queue_size(kova_p2p_msg_queue *q);
int kova_p2p_msg_queue_put(kova_p2p_msg_queue *q, uint32_t topic, const void *data, uint32_t size);
int kova_p2p_msg_queue_get(kova_p2p_msg_queue *q, uint32_t *topic, void *buf, uint32_t *len);
int kova_p2p_msg_queue_try_get(kova_p2p_msg_queue *q, uint32_t *topic, void *buf, uint32_t *len);
int kova_p2p_msg_queue_timed_get(kova_p2p_msg_queue *q, uint32_t *topic, void *buf, uint32_t *len,
                                 uint32_t timeout_ms);
/* Moves every entry of an open queue, with its byte total, behind the entries
 * of the caller's queue `into`; -1 when the source is closed. */
int kova_p2p_msg_queue_take_all(kova_p2p_msg_queue *q, kova_p2p_msg_queue *into);

/* Byte ring buffer (no user in the transport today). */
typedef struct circle_buffer circle_buffer;
circle_buffer *circle_buffer_create(uint32_t capacity);
void circle_buffer_destroy(circle_buffer *c);
void circle_buffer_close(circle_buffer *c);
int circle_buffer_is_closed(circle_buffer *c);
uint32_t circle_buffer_size(circle_buffer *c);
uint32_t circle_buffer_space(circle_buffer *c);
int circle_buffer_peek(circle_buffer *c, uint8_t **p1, uint32_t *l1, uint8_t **p2, uint32_t *l2);
int circle_buffer_push_back(circle_buffer *c, const void *data, uint32_t len, uint8_t **p1, uint32_t *l1,
                            uint8_t **p2, uint32_t *l2);
int circle_buffer_pop_front(circle_buffer *c, void *out, int len);
uint64_t circle_buffer_pushed_total(circle_buffer *c);
uint64_t circle_buffer_popped_total(circle_buffer *c);

/* Random values come from the system's entropy source. */
void kova_p2p_misc_rand_alnum(char *buf, size_t n);
void kova_p2p_misc_rand_digits(char *buf, size_t n);
void kova_p2p_misc_rand_hex(char *buf, size_t n);
void kova_p2p_misc_rand_bytes(void *buf, size_t n);
uint32_t kova_p2p_misc_rand_u32(void);

/* Lower-case hexadecimal digits, sep (when given) between bytes; 0, or -1
 * when out is too small. The _upper form writes upper-case digits, as
 * certificate fingerprints are written. */
int kova_p2p_misc_bytes_to_hex(char *out, size_t out_size, const uint8_t *bytes, size_t count,
                               const char *sep);
int kova_p2p_misc_bytes_to_hex_upper(char *out, size_t out_size, const uint8_t *bytes, size_t count,
                                     const char *sep);
char kova_p2p_misc_hex_char(unsigned v);
unsigned kova_p2p_misc_hex_value(char c);
int kova_p2p_misc_tolower(int c);
int kova_p2p_misc_strncasecmp(const char *a, const char *b, size_t n);

/* JSON type tests (null-safe) and the case-insensitive member lookup. */
int cJSON_ItemIsNumber(const struct cJSON *item);
int cJSON_ItemIsString(const struct cJSON *item);
int cJSON_ItemIsObject(const struct cJSON *item);
int cJSON_ItemIsArray(const struct cJSON *item);
struct cJSON *cJSON_FindObjectItem(const struct cJSON *object, const char *name);

#ifdef __cplusplus
}
#endif
#endif
