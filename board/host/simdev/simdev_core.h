// Host board: the core of the simulated kernel media devices. One Core holds
// every node, module and shared service (physical memory, poll objects, port
// buffers, binds, the clock); modules are classes that serve the requests of
// one node. A new module is a new file with a factory listed in
// simdev_modules.cc.
#ifndef SIMDEV_CORE_H
#define SIMDEV_CORE_H

#include "board/board_simdev.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace simdev {

// Request directions, as in the code's top two bits.
constexpr uint32_t kDirNone = 0, kDirW = 1, kDirR = 2, kDirRW = 3;

// MI_S32 of a module: 0xA0000000 | module << 16 | 2 << 12 | code.
constexpr int32_t mi_err(uint32_t mod, uint32_t code) {
    return static_cast<int32_t>(0xA0000000u | (mod << 16) | (2u << 12) | code);
}
constexpr uint32_t kErrIllegalParam = 0x03, kErrExist = 0x04, kErrNullPtr = 0x06, kErrNotSupport = 0x08,
                   kErrNoMem = 0x0C, kErrBufEmpty = 0x0E, kErrNotReady = 0x10, kErrBadAddr = 0x11,
                   kErrBusy = 0x12, kErrFailed = 0x1F;

struct PortKey {
    uint32_t mod = 0, dev = 0, chn = 0, port = 0;
    bool operator<(const PortKey &o) const {
        if (mod != o.mod) return mod < o.mod;
        if (dev != o.dev) return dev < o.dev;
        if (chn != o.chn) return chn < o.chn;
        return port < o.port;
    }
    bool operator==(const PortKey &o) const {
        return mod == o.mod && dev == o.dev && chn == o.chn && port == o.port;
    }
};
PortKey port_from(const void *p);  // 16 bytes: four u32
void port_to(const PortKey &k, void *p);

// One request as a module receives it.
struct Request {
    std::string node;
    int fd = -1;
    unsigned long code = 0;
    uint32_t nr = 0, dir = 0, size = 0;
    void *arg = nullptr;      // the ioctl argument as given
    void *payload = nullptr;  // the payload named by the descriptor (encoded nodes)
    uint32_t len = 0;         // its length
    template <typename T>
    T *as() const {
        return static_cast<T *>(payload);
    }
};

// One entry of a module's request catalogue: the code must carry exactly
// this direction and length.
struct RequestSpec {
    uint32_t nr;
    uint32_t dir;
    uint32_t size;
};

class Core;

class Module {
public:
    virtual ~Module() = default;
    // The node served, in device form ("/dev/mi_sys").
    virtual const char *node() const = 0;
    // True for nodes whose requests are encoded with direction, 'i', number
    // and length and carry a descriptor; false for plain codes.
    virtual bool encoded() const { return true; }
    // The catalogue of encoded requests (checked before serve).
    virtual std::vector<RequestSpec> catalogue() const { return {}; }
    // A descriptor for a new open; the default is an eventfd.
    virtual int open_fd(Core &core, int flags);
    virtual void closed(Core &core, int fd) {}
    // mmap of the node's descriptor; the default refuses (ENODEV).
    virtual void *mmap(Core &core, void *addr, size_t len, int prot, int flags, int fd, off_t off);
    // Serves one request with the core's lock held. Returns the MI_S32 (or
    // the plain result), or -1 with errno set for a failing system call.
    virtual int serve(Core &core, Request &req) = 0;
    // Produces what is due up to now_ns (board clock), lock held. Long work
    // (drawing, encoding) may go to a job of its own (Core::job_started).
    virtual void tick(Core &core, uint64_t now_ns) {}
};

using ModuleFactory = std::unique_ptr<Module> (*)();
// Every module of the board (simdev_modules.cc).
std::vector<ModuleFactory> module_factories();

// ---- Physical memory ------------------------------------------------------

struct Block {
    uint64_t size;
    std::string name;
};
struct Mapping {
    uint64_t phys;
    size_t len;      // page-rounded length actually mapped
    uintptr_t base;  // page-aligned start of the mapping
};

class PhysMemory {
public:
    ~PhysMemory();
    bool ready();  // creates the memfd on first use
    int fd() const { return fd_; }
    uint64_t base() const { return base_; }
    uint64_t size() const { return size_; }
    // First fit, page aligned; false when no room.
    bool alloc(uint64_t size, const std::string &name, uint64_t *phys);
    bool free(uint64_t phys);
    bool owns(uint64_t phys, uint64_t len) const;
    uint8_t *ptr(uint64_t phys, uint64_t len);
    // Maps [phys, phys + len) into the process; nullptr with errno set.
    void *map(uint64_t phys, uint64_t len, int prot);
    // -1 (EINVAL) when [va, va+len) is not a mapping made by map().
    int unmap(void *va, size_t len);
    bool mapped(const void *va, size_t len) const;
    size_t block_count() const { return blocks_.size(); }
    size_t mapping_count() const { return maps_.size(); }
    void reset_blocks() { blocks_.clear(); }

private:
    int fd_ = -1;
    uint64_t base_ = 0x20000000ull;
    uint64_t size_ = 0;
    uint8_t *view_ = nullptr;
    std::map<uint64_t, Block> blocks_;
    std::map<uintptr_t, Mapping> maps_;
};

// ---- Ports, poll objects, binds ----------------------------------------------

struct PortBuffer {
    uint32_t handle = 0;
    uint64_t phys = 0;
    uint32_t len = 0;
    uint64_t pts = 0;
    uint32_t seq = 0;
    PortKey port;
};

struct Port {
    bool depth_set = false;
    uint32_t user_depth = 0, buf_depth = 0;
    std::deque<PortBuffer> ready;
    uint32_t next_seq = 0;
    uint32_t poll_id = 0;       // 0: none yet
    uint32_t external_ready = 0; // ready items a module keeps itself (encoded frames)
    int registered_fd = -1;     // descriptor registered by the user side
    uint32_t source_period_ms = 0, source_len = 0;
    uint64_t source_next_ns = 0;
    uint8_t source_fill = 0;
};

struct Bind {
    PortKey src;
    uint32_t src_rate = 0, dst_rate = 0, type = 0, param = 0;
};

// ---- Faults and recordings -------------------------------------------------------

struct Fault {
    std::string node;
    uint32_t nr;
    uint32_t nth;   // 0: every call
    uint32_t seen = 0;
    int result;
    int err;
};

struct FakeReply {
    uint32_t nr, nth;
    int result;
    uint32_t off;
    std::vector<uint8_t> bytes;
};

struct Fake {
    std::vector<board_simdev_record> records;
    std::vector<FakeReply> replies;
    std::map<uint32_t, uint32_t> calls;  // per request number
};

// ---- The core ----------------------------------------------------------------------

class Core {
public:
    static Core &get();

    std::mutex mu;
    std::condition_variable cv;  // modules that wait for data wait on it (mu held)

    PhysMemory phys;
    std::map<PortKey, Port> ports;
    std::map<uint32_t, PortBuffer> held;  // buffers given to the user side, by handle
    std::map<uint32_t, PortKey> poll_objects;
    std::map<int, uint32_t> poll_fds;     // "/dev/mi_poll" descriptor -> poll object (0 unattached)
    std::map<PortKey, Bind> binds;        // by destination
    uint32_t next_handle = 1;
    uint32_t next_poll_id = 1;
    uint32_t dmem_grant_fault = 0;        // 0: none
    bool dmem_grant_fault_set = false;

    // Poll objects: each attached descriptor's count equals the buffers
    // ready on its port.
    void poll_add(const PortKey &port, int delta);
    // The poll id of a port, made on first use.
    uint32_t poll_id_of(const PortKey &port);
    // Inside serve(): waits (the core's lock released meanwhile) until pred
    // holds or timeout_ms passes (negative: no limit). True when pred holds.
    template <typename Pred>
    bool wait(Pred pred, int timeout_ms) {
        if (!serving_lock_) return pred();
        if (timeout_ms < 0) {
            cv.wait(*serving_lock_, pred);
            return true;
        }
        return cv.wait_for(*serving_lock_, std::chrono::milliseconds(timeout_ms), pred);
    }
    // Jobs: work a module runs on a thread of its own with the lock released
    // (a picture drawn and encoded), counted so that a reset or a switch to
    // the manual clock waits until they are over. Lock held for all three;
    // a module starts no job while jobs_held().
    void job_started() { ++jobs_; }
    void job_done() {
        --jobs_;
        cv.notify_all();
    }
    bool jobs_held() const { return jobs_held_; }
    // Queues a buffer (data may be null: the caller fills the board view).
    int port_push(const PortKey &port, const void *data, uint32_t len, uint64_t pts);
    // Frees a buffer's memory.
    void buffer_free(const PortBuffer &b);

    // Board clock.
    uint64_t now_ns();
    bool manual() const { return manual_; }
    void set_manual(bool manual);
    void advance(uint64_t ns);

    // Nodes and modules.
    int open(const char *path, int flags);
    bool close(int fd, int *result);
    bool ioctl(int fd, unsigned long code, void *arg, int *result);
    bool is_node(int fd);
    bool mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off, void **result);
    bool munmap(void *addr, size_t len, int *result);
    void start_clock_if_real();
    Module *module_for(const std::string &node);

    void reset();
    // Trace, faults, fakes.
    void trace_file(const char *path);
    std::deque<board_simdev_record> trace;
    std::vector<Fault> faults;
    std::map<std::string, int> open_faults;
    std::map<std::string, Fake> fakes;

private:
    Core();
    ~Core();
    void load_modules();
    void read_env();
    void run_ticks(uint64_t now);
    void clock_thread();
    void start_clock_thread();
    void stop_clock_thread(std::unique_lock<std::mutex> &lk);
    // Waits (lock released meanwhile) until no job runs, none starting.
    void wait_jobs(std::unique_lock<std::mutex> &lk);
    int serve(Module *m, Request &req, board_simdev_record &rec);

    std::map<std::string, std::unique_ptr<Module>> modules_;
    std::vector<Module *> tick_order_;
    std::map<int, std::string> fds_;
    bool manual_ = false;
    uint64_t manual_now_ = 0;
    std::thread clock_;
    bool clock_stop_ = false;
    std::condition_variable clock_cv_;
    std::string trace_path_;
    uint32_t jobs_ = 0;
    bool jobs_held_ = false;
    static thread_local std::unique_lock<std::mutex> *serving_lock_;
};

// The eventfd behind an encoded node.
int make_eventfd(bool semaphore);

}  // namespace simdev

#endif
