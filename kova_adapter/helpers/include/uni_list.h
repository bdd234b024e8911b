/* Intrusive doubly linked ring used by the base layer (logger, pool, queues,
 * timers): an empty head points to itself both ways. */
#ifndef KOVA_UNI_LIST_H
#define KOVA_UNI_LIST_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct uni_list_head {
    struct uni_list_head *next;
    struct uni_list_head *prev;
} uni_list_head;

#define UNI_LIST_HEAD_INIT(name) {&(name), &(name)}

static inline void uni_list_init(uni_list_head *h) {
    h->next = h;
    h->prev = h;
}

static inline int uni_list_empty(const uni_list_head *h) { return h->next == h; }

static inline void uni_list_insert__(uni_list_head *n, uni_list_head *prev, uni_list_head *next) {
    next->prev = n;
    n->next = next;
    n->prev = prev;
    prev->next = n;
}

/* Links n right after the head (front of the ring). */
static inline void uni_list_add(uni_list_head *n, uni_list_head *head) { uni_list_insert__(n, head, head->next); }

/* Links n right before the head (tail of the ring). */
static inline void uni_list_add_tail(uni_list_head *n, uni_list_head *head) {
    uni_list_insert__(n, head->prev, head);
}

/* Unlinks n in place and leaves it pointing to itself. */
static inline void uni_list_del(uni_list_head *n) {
    n->next->prev = n->prev;
    n->prev->next = n->next;
    n->next = n;
    n->prev = n;
}

#define uni_list_entry(ptr, type, member) ((type *)((char *)(ptr) - offsetof(type, member)))

#define uni_list_for_each(pos, head) for ((pos) = (head)->next; (pos) != (head); (pos) = (pos)->next)

#define uni_list_for_each_safe(pos, n, head) \
    for ((pos) = (head)->next, (n) = (pos)->next; (pos) != (head); (pos) = (n), (n) = (pos)->next)

#ifdef __cplusplus
}
#endif

#endif
