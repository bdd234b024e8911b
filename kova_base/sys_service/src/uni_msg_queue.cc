// Message queues, the module loop, timer messages, "cmmod" and shared data.
#include "uni_msg_queue.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>

#include <mutex>

#include "mem_pool.h"
#include "sys_timer.h"
#include "uni_list.h"
#include "uni_log.h"
#include "uni_time.h"

// Queues messages for a consumer thread and runs a callback per message id. Posters link a node
// into the list under the queue lock and then post the semaphore. The module loop takes the head
// node, looks its id up in the callback table, calls the callback unlocked and then frees the
// node. Timer messages join the same path: an expiry is posted to the module's queue, so the
// user's callback runs on the module thread. An id has to be obtained from the table before a
// callback can be registered under it. Shared data at the end is a separate, mutex-protected
// reference count.
struct msg_node {
    uni_list_head node;
    msg_data_t msg;
};

struct msg_que {
    uni_list_head list;
    uint32_t cnt;
    pthread_mutex_t lock;
    pthread_cond_t dispatch_done;
    // Posted once per linked message. Its count can exceed the list length after a purge, so a
    // successful wait does not prove that a message is there.
    sem_handle sem;
    // Indexed by message id, with null marking a free slot. It starts out null with size 0 and
    // grows in GetFreeMsgIdFromQue.
    msg_callback *table;
    uint16_t table_size;
    // Number of non-null slots in the table. Registering and unregistering change it only when a
    // slot really switches between empty and filled, since a count below table_size is taken to
    // mean that a free slot exists.
    uint16_t reg_cnt;
    int32_t loop_state;  // 0 not running or stop requested, 1 running, -1 ended
    bool loop_started;
    // The node whose callback the loop is calling, and the loop's thread:
    // releasing a timer message waits for its callback to return.
    msg_node *dispatching;
    // Meaningful only once loop_started is true; both are written under the lock.
    pthread_t loop_thread;
};

struct module_s {
    thrd_handle thread;
    msg_que *que;
};

namespace {

constexpr uint16_t kTableStep = 4;

// Wraps a raw pthread mutex, because pthread_cond_wait on dispatch_done needs one. The destructor
// also unlocks on an early return or a continue inside the scope.
struct lock_guard {
    explicit lock_guard(pthread_mutex_t *m) : mu(m) { pthread_mutex_lock(mu); }
    ~lock_guard() { pthread_mutex_unlock(mu); }
    pthread_mutex_t *mu;
};

// The state is read and written outside the queue lock, by the loop and by the thread releasing
// the queue, hence the atomic access.
int32_t load_state(msg_que *q) { return __atomic_load_n(&q->loop_state, __ATOMIC_ACQUIRE); }
void store_state(msg_que *q, int32_t v) { __atomic_store_n(&q->loop_state, v, __ATOMIC_RELEASE); }

// Only the pointer is stored, so data has to stay valid until the callback has used it.
op_ret post(msg_que *q, uint32_t id, void *data, uint32_t len, bool head) {
    if (q == nullptr) return OPRT_INVALID_PARM;
    auto *n = static_cast<msg_node *>(Malloc(sizeof(msg_node)));
    if (n == nullptr) return OPRT_MALLOC_FAILED;
    n->msg.id = id;
    n->msg.data = data;
    n->msg.len = len;
    {
        lock_guard lk(&q->lock);
        if (head)
            uni_list_add(&n->node, &q->list);
        else
            uni_list_add_tail(&n->node, &q->list);
        ++q->cnt;
    }
    // Posted after the node is linked: a loop woken earlier could find the list empty and use up
    // the wake-up meant for this message.
    return PostSemaphore(q->sem);
}

// Frees the nodes but not the data they point to. No other thread may still be using the queue, as
// its lock is destroyed here.
void free_queue(msg_que *q) {
    uni_list_head *pos, *n;
    uni_list_for_each_safe(pos, n, &q->list) {
        uni_list_del(pos);
        Free(uni_list_entry(pos, msg_node, node));
    }
    Free(q->table);
    pthread_cond_destroy(&q->dispatch_done);
    pthread_mutex_destroy(&q->lock);
    Free(q);
}

void module_thread_entry(void *arg) { module_msg_loop(static_cast<module_s *>(arg)->que); }

// Runs on "sys_timer": the expiry becomes a message of the module.
void tm_msg_timer_cb(uint16_t, void *arg) {
    auto *tm = static_cast<tm_msg *>(arg);
    // The message carries the handle itself, not a copy, so module_release_tm_msg has to purge
    // queued expiries before it frees the handle.
    PostMsgToQue(tm->que, tm->msg_id, tm, sizeof(void *));
}

// Runs on the module thread.
void tm_msg_dispatch(msg_data_t *msg) {
    auto *tm = static_cast<tm_msg *>(msg->data);
    // The callback may release tm, so tm must not be touched after this call.
    if (tm != nullptr && tm->cb != nullptr) tm->cb(tm);
}

// Drops queued messages of an id (not the one being dispatched); the caller
// holds the lock. Their semaphore posts stay: the loop sees an empty list.
void purge_id(msg_que *q, uint16_t id) {
    uni_list_head *pos, *n;
    uni_list_for_each_safe(pos, n, &q->list) {
        msg_node *m = uni_list_entry(pos, msg_node, node);
        // The loop still uses the dispatching node and frees it itself once the callback returns.
        // Ids are compared by their low 16 bits, as in the loop's table lookup: 0x10002 matches id
        // 2.
        if (m == q->dispatching || static_cast<uint16_t>(m->msg.id) != id) continue;
        uni_list_del(pos);
        --q->cnt;
        Free(m);
    }
}

module_handle g_cmmod = nullptr;
std::mutex g_cmmod_lock;

// Null until cmmod_init succeeds; the module calls that receive it then return OPRT_INVALID_PARM.
module_handle cmmod() {
    std::lock_guard<std::mutex> lk(g_cmmod_lock);
    return g_cmmod;
}

}  // namespace

extern "C" op_ret CreateMsgQueAndInit(msg_que **que) {
    if (que == nullptr) {
        PR_ERR("create msg queue fails, invalid param");
        return OPRT_INVALID_PARM;
    }
    auto *q = static_cast<msg_que *>(Malloc(sizeof(msg_que)));
    if (q == nullptr) {
        PR_ERR("malloc fails %d", 32);
        return OPRT_MALLOC_FAILED;
    }
    // Zeroing gives the starting state: loop not running, nothing dispatching and an empty
    // callback table.
    memset(q, 0, sizeof *q);
    uni_list_init(&q->list);
    if (pthread_mutex_init(&q->lock, nullptr) != 0) {
        PR_ERR("create mutex fails");
        Free(q);
        return OPRT_MALLOC_FAILED;
    }
    pthread_cond_init(&q->dispatch_done, nullptr);
    op_ret ret = CreateAndInitSemaphore(&q->sem, 0, 1000);
    if (ret != OPRT_OK) {
        PR_ERR("create semaphore fails");
        pthread_cond_destroy(&q->dispatch_done);
        pthread_mutex_destroy(&q->lock);
        Free(q);
        return ret;
    }
    *que = q;
    return OPRT_OK;
}

extern "C" op_ret PostMsgToQue(msg_que *que, uint32_t id, void *data, uint32_t len) {
    return post(que, id, data, len, false);
}

extern "C" op_ret PostMsgToQueHead(msg_que *que, uint32_t id, void *data, uint32_t len) {
    return post(que, id, data, len, true);
}

// For a consumer that does not use module_msg_loop. The node stays linked and owned by the queue
// until DelMsgNodeFromQue, so delete it before waiting again, or the same head may be handed out
// twice.
extern "C" op_ret WaitMsgFromQue(msg_que *que, msg_node **node) {
    if (que == nullptr || node == nullptr) return OPRT_INVALID_PARM;
    op_ret ret;
    // A signal can interrupt the wait without a message having arrived, so that case is retried.
    do {
        ret = WaitSemaphore(que->sem);
    } while (ret == OPRT_WAIT_SEM_FAILED && errno == EINTR);
    if (ret != OPRT_OK) return ret;
    lock_guard lk(&que->lock);
    // Reached when a purge removed the message but left its semaphore post behind.
    if (uni_list_empty(&que->list)) return OPRT_MSG_LIST_EMPTY;
    *node = uni_list_entry(que->list.next, msg_node, node);
    return OPRT_OK;
}

extern "C" msg_data_t *MsgNodeData(msg_node *node) { return node != nullptr ? &node->msg : nullptr; }

extern "C" op_ret DelMsgNodeFromQue(msg_que *que, msg_node *node) {
    if (que == nullptr || node == nullptr) return OPRT_INVALID_PARM;
    {
        lock_guard lk(&que->lock);
        uni_list_del(&node->node);
        --que->cnt;
    }
    Free(node);
    return OPRT_OK;
}

// Reports the lowest empty slot without reserving it: until RegMsgCbToQue fills it, another call
// returns the same id.
extern "C" op_ret GetFreeMsgIdFromQue(msg_que *que, uint16_t *id) {
    if (que == nullptr || id == nullptr) return OPRT_INVALID_PARM;
    lock_guard lk(&que->lock);
    // A full table grows by kTableStep. With ids 0 to 3 taken, the size goes from 4 to 8, the old
    // callbacks keep their indexes and the scan below returns 4.
    if (que->reg_cnt >= que->table_size) {
        // Keeps the new size within uint16_t. Growing in steps of 4 from 0, the table reaches
        // 65532 at most, and the next request fails here.
        if (que->table_size > 0xFFFF - kTableStep) return OPRT_COM_ERROR;
        uint16_t size = static_cast<uint16_t>(que->table_size + kTableStep);
        auto *t = static_cast<msg_callback *>(Malloc(sizeof(msg_callback) * size));
        if (t == nullptr) return OPRT_MALLOC_FAILED;
        memset(t, 0, sizeof(msg_callback) * size);
        if (que->table != nullptr) memcpy(t, que->table, sizeof(msg_callback) * que->table_size);
        Free(que->table);
        que->table = t;
        que->table_size = size;
    }
    for (uint16_t i = 0; i < que->table_size; ++i) {
        if (que->table[i] == nullptr) {
            *id = i;
            return OPRT_OK;
        }
    }
    return OPRT_COM_ERROR;
}

extern "C" op_ret RegMsgCbToQue(msg_que *que, uint16_t id, msg_callback cb) {
    if (que == nullptr || cb == nullptr) return OPRT_INVALID_PARM;
    lock_guard lk(&que->lock);
    // The table does not grow here, so on a new queue each id is refused until GetFreeMsgIdFromQue
    // has made room.
    if (id >= que->table_size) return OPRT_INVALID_PARM;
    if (que->table[id] == nullptr) ++que->reg_cnt;
    que->table[id] = cb;
    return OPRT_OK;
}

extern "C" op_ret UnregMsgCbFromQue(msg_que *que, uint16_t id) {
    if (que == nullptr) return OPRT_INVALID_PARM;
    lock_guard lk(&que->lock);
    if (id >= que->table_size) return OPRT_INVALID_PARM;
    if (que->table[id] != nullptr) --que->reg_cnt;
    que->table[id] = nullptr;
    return OPRT_OK;
}

// Runs until loop_state becomes 0, which is checked between messages, so a callback in progress is
// finished first. Only nodes are freed here; the data belongs to the callback.
extern "C" void module_msg_loop(msg_que *que) {
    if (que == nullptr) return;
    {
        lock_guard lk(&que->lock);
        que->loop_thread = pthread_self();
        que->loop_started = true;
    }
    store_state(que, 1);
    while (load_state(que) != 0) {
        op_ret ret;
        do {
            ret = WaitSemaphore(que->sem);
        } while (ret == OPRT_WAIT_SEM_FAILED && errno == EINTR);
        if (ret != OPRT_OK) continue;
        msg_node *n = nullptr;
        msg_callback cb = nullptr;
        {
            // The node is taken and marked as dispatching in one step, so a
            // purge of its id in between cannot free it under the loop.
            lock_guard lk(&que->lock);
            // A post left over from a purge: there is nothing to dispatch, so go back and check
            // the state.
            if (uni_list_empty(&que->list)) continue;
            n = uni_list_entry(que->list.next, msg_node, node);
            uint16_t id = static_cast<uint16_t>(n->msg.id);
            // An id beyond the table or without a callback leaves cb null; the message is then
            // dropped below. The stop message relies on this.
            if (id < que->table_size) cb = que->table[id];
            que->dispatching = n;
        }
        // Called without the lock, so the callback may itself post, register or release a timer
        // message on this queue.
        if (cb != nullptr) cb(&n->msg);
        {
            // Unlinked in the same step that ends the dispatch: once it is
            // no longer marked, a purge of its id would free it.
            lock_guard lk(&que->lock);
            que->dispatching = nullptr;
            uni_list_del(&n->node);
            --que->cnt;
            pthread_cond_broadcast(&que->dispatch_done);
        }
        Free(n);
    }
    // Must be the loop's last access to the queue, because ReleaseMsgQue frees it as soon as it
    // sees -1.
    store_state(que, -1);
}

// Stops the loop if it was started, then frees the queue. When called from a callback on the
// loop's own thread, the loop cannot end during the wait, so the result is OPRT_COM_ERROR and the
// queue stays allocated.
extern "C" op_ret ReleaseMsgQue(msg_que *que) {
    if (que == nullptr) return OPRT_INVALID_PARM;
    bool started;
    uint16_t stop_id;
    {
        lock_guard lk(&que->lock);
        started = que->loop_started;
        // Lies outside the table, so no callback is found for it: with a table of 4 the id is 5.
        stop_id = static_cast<uint16_t>(que->table_size + 1);
    }
    if (started) {
        store_state(que, 0);
        // Wakes a loop sleeping on the semaphore so that it sees the stop request. Placed at the
        // head, it is taken before messages already waiting.
        PostMsgToQueHead(que, stop_id, nullptr, 0);
        // Waits at most ten sleeps of 10 and leaves early once the loop reports -1.
        for (int i = 0; i < 10 && load_state(que) >= 0; ++i) uni_system_sleep(10);
        // A loop still running would use the queue after it is freed.
        if (load_state(que) >= 0) return OPRT_COM_ERROR;
    }
    op_ret ret = ReleaseSemaphore(que->sem);
    free_queue(que);
    return ret;
}

/* ---- Modules ------------------------------------------------------------ */

extern "C" op_ret module_create(module_handle *mod, thrd_enter_cb enter, thrd_exit_cb exit, const thrd_param *param) {
    if (mod == nullptr || param == nullptr) return OPRT_INVALID_PARM;
    op_ret ret = system_timer_init();
    if (ret != OPRT_OK) return ret;
    auto *m = static_cast<module_s *>(Malloc(sizeof(module_s)));
    if (m == nullptr) return OPRT_MALLOC_FAILED;
    memset(m, 0, sizeof *m);
    ret = CreateMsgQueAndInit(&m->que);
    if (ret != OPRT_OK) {
        Free(m);
        return ret;
    }
    // The new thread reads m->que at once, so the queue has to exist before the start. The thread
    // may also be running before *mod is written.
    ret = CreateAndStart(&m->thread, enter, exit, module_thread_entry, m, param);
    if (ret != OPRT_OK) {
        ReleaseMsgQue(m->que);
        Free(m);
        return ret;
    }
    *mod = m;
    return OPRT_OK;
}

extern "C" op_ret module_post_msg(module_handle mod, uint32_t id, void *data, uint32_t len) {
    if (mod == nullptr) return OPRT_INVALID_PARM;
    return PostMsgToQue(mod->que, id, data, len);
}

// Lets the caller reuse its buffer right after the call. Once posted, the copy belongs to the
// callback for this id, since the loop frees only the node.
extern "C" op_ret module_post_msg_copy(module_handle mod, uint32_t id, const void *data, uint32_t len) {
    if (mod == nullptr || (data == nullptr && len > 0)) return OPRT_INVALID_PARM;
    // A zero length still allocates one byte, so the callback gets a valid pointer with len 0.
    void *copy = Malloc(len > 0 ? len : 1);
    if (copy == nullptr) return OPRT_MALLOC_FAILED;
    memset(copy, 0, len > 0 ? len : 1);
    if (len > 0) memcpy(copy, data, len);
    op_ret ret = PostMsgToQue(mod->que, id, copy, len);
    if (ret != OPRT_OK) Free(copy);
    return ret;
}

extern "C" op_ret module_reg_msgcb(module_handle mod, uint16_t id, msg_callback cb) {
    if (mod == nullptr) return OPRT_INVALID_PARM;
    return RegMsgCbToQue(mod->que, id, cb);
}

extern "C" op_ret module_unreg_msgcb(module_handle mod, uint16_t id) {
    if (mod == nullptr) return OPRT_INVALID_PARM;
    return UnregMsgCbFromQue(mod->que, id);
}

extern "C" op_ret module_get_free_msgid(module_handle mod, uint16_t *id) {
    if (mod == nullptr) return OPRT_INVALID_PARM;
    return GetFreeMsgIdFromQue(mod->que, id);
}

extern "C" op_ret module_cr_tm_msg_hand(module_handle mod, void *data, tm_msg_cb cb, tm_msg **tm) {
    if (mod == nullptr || cb == nullptr || tm == nullptr) return OPRT_INVALID_PARM;
    msg_que *q = mod->que;
    auto *t = static_cast<tm_msg *>(Malloc(sizeof(tm_msg)));
    if (t == nullptr) return OPRT_MALLOC_FAILED;
    memset(t, 0, sizeof *t);
    t->que = q;
    t->cb = cb;
    t->data = data;
    op_ret ret = sys_add_timer(tm_msg_timer_cb, t, &t->timer_id);
    if (ret != OPRT_OK) {
        Free(t);
        return ret;
    }
    // Taking a free id and registering it are one step here, so that two
    // threads creating timer messages never get the same id.
    static std::mutex id_lock;
    std::lock_guard<std::mutex> lk(id_lock);
    ret = GetFreeMsgIdFromQue(q, &t->msg_id);
    if (ret == OPRT_OK) ret = RegMsgCbToQue(q, t->msg_id, tm_msg_dispatch);
    if (ret != OPRT_OK) {
        // The timer holds t as its callback argument, so it is deleted before t is freed.
        sys_delete_timer(t->timer_id);
        Free(t);
        return ret;
    }
    *tm = t;
    return OPRT_OK;
}

extern "C" op_ret module_start_tm_msg(tm_msg *tm, uint32_t ms, uint32_t cyclic) {
    if (tm == nullptr) return OPRT_INVALID_PARM;
    return sys_start_timer(tm->timer_id, ms, cyclic);
}

extern "C" op_ret module_stop_tm_msg(tm_msg *tm) {
    if (tm == nullptr) return OPRT_INVALID_PARM;
    return sys_stop_timer(tm->timer_id);
}

// Frees tm once nothing can reach it: first the timer goes, then a running callback is waited for,
// and then the table slot and queued expiries are cleared. The caller must not use tm afterwards.
extern "C" op_ret module_release_tm_msg(tm_msg *tm) {
    if (tm == nullptr) return OPRT_INVALID_PARM;
    msg_que *q = tm->que;
    // No expiry is in flight on "sys_timer" once the timer is deleted.
    sys_delete_timer(tm->timer_id);
    {
        lock_guard lk(&q->lock);
        // A callback releasing its own timer message must not wait, as dispatching is cleared only
        // after that callback returns.
        bool own_thread = q->loop_started && pthread_equal(q->loop_thread, pthread_self());
        // Checked again after each wake-up, since the broadcast follows every dispatched message
        // and the loop may already have taken another expiry of tm. The wait gives up the lock,
        // which the loop needs to finish its dispatch.
        while (!own_thread && q->dispatching != nullptr && q->dispatching->msg.data == tm)
            pthread_cond_wait(&q->dispatch_done, &q->lock);
        // The slot may have been emptied already through UnregMsgCbFromQue; counting it twice
        // would make reg_cnt too low.
        if (tm->msg_id < q->table_size && q->table[tm->msg_id] != nullptr) {
            q->table[tm->msg_id] = nullptr;
            --q->reg_cnt;
        }
        // Queued expiries would hand the freed handle to whoever registers
        // the id next.
        purge_id(q, tm->msg_id);
    }
    Free(tm);
    return OPRT_OK;
}

/* ---- "cmmod" ---------------------------------------------------------- */

extern "C" op_ret cmmod_init(void) {
    std::lock_guard<std::mutex> lk(g_cmmod_lock);
    if (g_cmmod != nullptr) return OPRT_OK;
    op_ret ret = system_timer_init();
    if (ret != OPRT_OK) return ret;
    thrd_param p{4096, 4, "cmmod"};
    return module_create(&g_cmmod, nullptr, nullptr, &p);
}

extern "C" op_ret cmmod_get_free_msgid(uint16_t *id) { return module_get_free_msgid(cmmod(), id); }
extern "C" op_ret cmmod_reg_msgcb(uint16_t id, msg_callback cb) { return module_reg_msgcb(cmmod(), id, cb); }
extern "C" op_ret cmmod_unreg_msgcb(uint16_t id) { return module_unreg_msgcb(cmmod(), id); }
extern "C" op_ret cmmod_post_msg(uint32_t id, void *data, uint32_t len) {
    return module_post_msg(cmmod(), id, data, len);
}
extern "C" op_ret cmmod_post_msg_copy(uint32_t id, const void *data, uint32_t len) {
    return module_post_msg_copy(cmmod(), id, data, len);
}
// Takes cb before data, the reverse of module_cr_tm_msg_hand.
extern "C" op_ret cmmod_cr_tm_msg_hand(tm_msg_cb cb, void *data, tm_msg **tm) {
    return module_cr_tm_msg_hand(cmmod(), data, cb, tm);
}
extern "C" op_ret cmmod_start_tm_msg(tm_msg *tm, uint32_t ms, uint32_t cyclic) {
    return module_start_tm_msg(tm, ms, cyclic);
}
extern "C" op_ret cmmod_stop_tm_msg(tm_msg *tm) { return module_stop_tm_msg(tm); }
extern "C" op_ret cmmod_release_tm_msg(tm_msg *tm) { return module_release_tm_msg(tm); }

/* ---- Shared data -------------------------------------------------------- */

extern "C" share_data *CreateShareDataAndInit(void *data, uint32_t len, uint32_t copy, uint32_t users) {
    if (data == nullptr || len == 0) return nullptr;
    // A copy shares one allocation with the header and starts right behind it at sd + 1, so
    // freeing sd frees both.
    size_t extra = copy == 1 ? len : 0;
    auto *sd = static_cast<share_data *>(Malloc(sizeof(share_data) + extra));
    if (sd == nullptr) return nullptr;
    memset(sd, 0, sizeof *sd);
    if (CreateMutexAndInit(&sd->lock) != OPRT_OK) {
        Free(sd);
        return nullptr;
    }
    sd->copy = copy == 1 ? 1 : 0;
    sd->users = users;
    sd->len = len;
    if (sd->copy) {
        sd->data = sd + 1;
        memcpy(sd->data, data, len);
    } else {
        sd->data = data;
    }
    return sd;
}

extern "C" op_ret ShareDataIncRef(share_data *sd) {
    if (sd == nullptr) return OPRT_INVALID_PARM;
    MutexLock(sd->lock);
    ++sd->users;
    MutexUnLock(sd->lock);
    return OPRT_OK;
}

// Frees at once without looking at users; holders that count references should go through
// ShareDataDecRef.
extern "C" op_ret ReleaseShareData(share_data *sd) {
    if (sd == nullptr) return OPRT_INVALID_PARM;
    ReleaseMutex(sd->lock);
    if (!sd->copy) Free(sd->data);
    Free(sd);
    return OPRT_OK;
}

extern "C" op_ret ShareDataDecRef(share_data *sd) {
    if (sd == nullptr) return OPRT_INVALID_PARM;
    MutexLock(sd->lock);
    // With 2 users the count drops to 1 and the data stays; with 1, or a starting count of 0, this
    // call releases it.
    bool last = sd->users <= 1;
    if (!last) --sd->users;
    MutexUnLock(sd->lock);
    // Released only after unlocking, because ReleaseShareData destroys the mutex. The decision was
    // made under the lock, so only the last holder gets here.
    return last ? ReleaseShareData(sd) : OPRT_OK;
}
