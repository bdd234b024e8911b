// Host board: the core of the simulated media devices. Nodes are real
// descriptors; requests on them are checked against the module's catalogue
// (direction, length, the descriptor's length) and served in place, with a
// trace of every request and scripted faults.
#include "simdev_core.h"

#include "board/board.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sstream>

namespace simdev {

namespace {

// Once the trace holds this many records, each new one pushes out the oldest, so indexes into it
// shift.
constexpr size_t kTraceKeep = 4096;
// How often the real-time clock looks for due work.
constexpr auto kRealTick = std::chrono::milliseconds(5);

// The descriptor of an encoded request (16 bytes).
struct IoctlDesc {
    // Must equal the size in the request code, or ioctl() refuses the request with EINVAL.
    uint32_t len;
    uint32_t reserved;
    uint64_t addr;
};

// The four fields follow the Linux ioctl layout: number in bits 0 to 7, type in 8 to 15, size in
// 16 to 29, direction in 30 and 31. So 0xC0106905 is number 5, type 'i', 16 bytes, direction 3
// (both ways).
uint32_t code_nr(unsigned long c) { return static_cast<uint32_t>(c & 0xFFu); }
uint32_t code_type(unsigned long c) { return static_cast<uint32_t>((c >> 8) & 0xFFu); }
uint32_t code_size(unsigned long c) { return static_cast<uint32_t>((c >> 16) & 0x3FFFu); }
uint32_t code_dir(unsigned long c) { return static_cast<uint32_t>((c >> 30) & 0x3u); }

// Cuts a long name to 31 characters and always ends it with a zero byte.
void copy_name(char (&dst)[32], const std::string &s) {
    std::snprintf(dst, sizeof dst, "%s", s.c_str());
}

}  // namespace

// Copies the four words out with memcpy, so p needs no alignment. The order mod, dev, chn, port
// must stay the same as in port_to().
PortKey port_from(const void *p) {
    PortKey k;
    uint32_t w[4];
    std::memcpy(w, p, sizeof w);
    k.mod = w[0];
    k.dev = w[1];
    k.chn = w[2];
    k.port = w[3];
    return k;
}

void port_to(const PortKey &k, void *p) {
    uint32_t w[4] = {k.mod, k.dev, k.chn, k.port};
    std::memcpy(p, w, sizeof w);
}

// Non-blocking matters: poll_add() and reset() read such descriptors with the lock held and must
// not hang on an empty one. With semaphore set, a read takes 1 from the count instead of all of
// it.
int make_eventfd(bool semaphore) {
    int flags = EFD_CLOEXEC | EFD_NONBLOCK | (semaphore ? EFD_SEMAPHORE : 0);
    return ::eventfd(0, flags);
}

// The default gives a module a real descriptor number, which is all that fds_ needs to route later
// calls to its node.
int Module::open_fd(Core &, int) { return make_eventfd(false); }

void *Module::mmap(Core &, void *, size_t, int, int, int, off_t) {
    errno = ENODEV;
    return MAP_FAILED;
}

// ---- The core ---------------------------------------------------------------

Core &Core::get() {
    // Never destroyed: requests may still arrive from other static
    // destructors at exit.
    alignas(Core) static unsigned char storage[sizeof(Core)];
    // The language runs this initialisation once even when several threads arrive together. Only
    // the pointer is a static object with an initialiser, so no destructor is registered for the
    // Core.
    static Core *core = ::new (storage) Core();
    return *core;
}

// Points at the lock that ioctl() holds while this thread is inside a module's serve(), and is
// null at other times. Being per thread, it never shows one thread another's lock.
thread_local std::unique_lock<std::mutex> *Core::serving_lock_ = nullptr;

Core::Core() {
    load_modules();
    read_env();
}

Core::~Core() = default;

// tick_order_ only borrows the modules that modules_ owns, so the two are cleared and rebuilt
// together.
void Core::load_modules() {
    modules_.clear();
    tick_order_.clear();
    for (ModuleFactory f : module_factories()) {
        std::unique_ptr<Module> m = f();
        std::string node = m->node();
        tick_order_.push_back(m.get());
        modules_[node] = std::move(m);
    }
}

// Runs at construction and again on every reset(), so the environment then overrides a clock mode
// or trace path set by a call. Faults are appended, which is why reset() clears the list first.
void Core::read_env() {
    const char *clock = std::getenv("KOVA_SIMDEV_CLOCK");
    manual_ = clock && std::strcmp(clock, "manual") == 0;
    // The manual clock starts from the present monotonic time, not from 0, and then stands still
    // until advance().
    if (manual_) manual_now_ = board_monotonic_ns();
    const char *trace = std::getenv("KOVA_SIMDEV_TRACE");
    trace_path_ = trace ? trace : "";
    const char *fault_env = std::getenv("KOVA_SIMDEV_FAULTS");
    if (!fault_env) return;
    std::stringstream ss(fault_env);
    std::string item;
    while (std::getline(ss, item, ';')) {
        // node:nr:nth:result[:errno]
        std::vector<std::string> f;
        std::stringstream is(item);
        std::string part;
        while (std::getline(is, part, ':')) f.push_back(part);
        // "/dev/x:0x05:2:-1:12" makes the second request number 5 on /dev/x fail with errno 12. An
        // item with fewer than four fields is skipped.
        if (f.size() < 4) continue;
        Fault x;
        x.node = f[0];
        x.nr = static_cast<uint32_t>(std::strtoul(f[1].c_str(), nullptr, 0));
        x.nth = static_cast<uint32_t>(std::strtoul(f[2].c_str(), nullptr, 0));
        // Read as 64 bits and then narrowed, so a result written as 0xFFFFFFFF becomes -1.
        x.result = static_cast<int>(std::strtoll(f[3].c_str(), nullptr, 0));
        x.err = f.size() > 4 ? std::atoi(f[4].c_str()) : EIO;
        faults.push_back(x);
    }
}

Module *Core::module_for(const std::string &node) {
    auto it = modules_.find(node);
    return it == modules_.end() ? nullptr : it->second.get();
}

bool Core::is_node(int fd) {
    std::lock_guard<std::mutex> lk(mu);
    return fds_.count(fd) != 0;
}

// Takes no lock itself, and manual_now_ changes under mu, so callers hold mu.
uint64_t Core::now_ns() { return manual_ ? manual_now_ : board_monotonic_ns(); }

// Makes the buffers that are due on ports with a source, then ticks every module, then wakes the
// waiters. The caller holds mu throughout.
void Core::run_ticks(uint64_t now) {
    for (auto &kv : ports) {
        Port &p = kv.second;
        if (p.source_period_ms == 0) continue;
        uint64_t period = static_cast<uint64_t>(p.source_period_ms) * 1000000ull;
        // A bounded catch-up: a long stall produces at most one queue's worth.
        for (int i = 0; i < 64 && p.source_next_ns <= now; ++i) {
            // Each buffer is filled with a single byte value that goes up by one per buffer, so a
            // reader can tell neighbours apart. Its time stamp is the moment it was due, in
            // microseconds, so stamps stay evenly spaced when a tick comes late.
            std::vector<uint8_t> data(p.source_len, p.source_fill++);
            port_push(kv.first, data.data(), p.source_len, p.source_next_ns / 1000u);
            p.source_next_ns += period;
        }
        // Still behind after 64 buffers: the rest are given up and the schedule restarts from now.
        // With a period of 20 ms, a stall of 10 s makes about 500 due, of which 64 are produced.
        if (p.source_next_ns <= now) p.source_next_ns = now + period;
    }
    // In the factories' order: a producer ticks before the modules that
    // hear it (the speaker before the microphones).
    for (Module *m : tick_order_) m->tick(*this, now);
    cv.notify_all();
}

void Core::clock_thread() {
    std::unique_lock<std::mutex> lk(mu);
    while (!clock_stop_) {
        // The wait gives up mu while it sleeps, so requests are served between ticks. The flags
        // may change in that time and are looked at again before ticking.
        clock_cv_.wait_for(lk, kRealTick);
        if (clock_stop_ || manual_) break;
        run_ticks(now_ns());
    }
}

void Core::start_clock_thread() {
    // Called with mu held. The joinable test keeps it to one thread: assigning over a std::thread
    // that is still joinable ends the program.
    if (manual_ || clock_.joinable()) return;
    clock_stop_ = false;
    clock_ = std::thread([this] { clock_thread(); });
}

void Core::start_clock_if_real() { start_clock_thread(); }

void Core::stop_clock_thread(std::unique_lock<std::mutex> &lk) {
    if (!clock_.joinable()) return;
    clock_stop_ = true;
    clock_cv_.notify_all();
    // The handle moves to a local one before the lock is released, so another caller arriving
    // meanwhile finds nothing to join. The lock has to be released, because the clock thread needs
    // mu to leave its wait and see clock_stop_.
    std::thread t = std::move(clock_);
    lk.unlock();
    t.join();
    lk.lock();
    clock_stop_ = false;
}

// The wait releases mu, so the count can reach 0 while this thread sleeps. jobs_held_ is true for
// just that time. Callers must expect other state to have changed on return.
void Core::wait_jobs(std::unique_lock<std::mutex> &lk) {
    jobs_held_ = true;
    cv.wait(lk, [this] { return jobs_ == 0; });
    jobs_held_ = false;
}

void Core::set_manual(bool manual) {
    std::unique_lock<std::mutex> lk(mu);
    if (manual) {
        // Only a real switch takes the present time; asking for manual again keeps the time
        // already reached.
        if (!manual_) manual_now_ = board_monotonic_ns();
        manual_ = true;
        stop_clock_thread(lk);
        // What the real-time clock started is over before the manual clock
        // moves.
        wait_jobs(lk);
    } else {
        manual_ = false;
        // With no node open there is nothing to tick for yet; open() starts the thread later.
        if (!fds_.empty()) start_clock_thread();
    }
}

// Moves the clock in one step and ticks once, in the caller's thread, so modules see only the
// final time and their work for it is done on return. The mode is not checked here but in
// board_simdev_advance_ms().
void Core::advance(uint64_t ns) {
    std::lock_guard<std::mutex> lk(mu);
    manual_now_ += ns;
    run_ticks(manual_now_);
}

int Core::open(const char *path, int flags) {
    std::string node = path;
    std::lock_guard<std::mutex> lk(mu);
    Module *m = module_for(node);
    // -2 means the path is not a simulated node, while -1 is a failed open with errno set. A fake
    // is enough to make a path a node, even when no module serves it.
    if (!m && !fakes.count(node)) return -2;
    // An open fault is not used up: it fails every open of the node until it is cleared.
    auto of = open_faults.find(node);
    if (of != open_faults.end()) {
        errno = of->second;
        return -1;
    }
    int fd = m ? m->open_fd(*this, flags) : make_eventfd(false);
    if (fd < 0) return -1;
    fds_[fd] = node;
    start_clock_thread();
    return fd;
}

bool Core::close(int fd, int *result) {
    std::lock_guard<std::mutex> lk(mu);
    auto it = fds_.find(fd);
    if (it == fds_.end()) return false;
    // The module hears of it while the descriptor is still open, so the system cannot yet have
    // given the number to something else.
    if (Module *m = module_for(it->second)) m->closed(*this, fd);
    fds_.erase(it);
    *result = ::close(fd);
    return true;
}

bool Core::mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off, void **result) {
    std::lock_guard<std::mutex> lk(mu);
    auto it = fds_.find(fd);
    if (it == fds_.end()) return false;
    Module *m = module_for(it->second);
    // A node that exists only as a fake has no memory to map. The return value is still true,
    // because the descriptor belongs here and the call is answered.
    if (!m) {
        errno = ENODEV;
        *result = MAP_FAILED;
        return true;
    }
    *result = m->mmap(*this, addr, len, prot, flags, fd, off);
    return true;
}

bool Core::munmap(void *addr, size_t len, int *result) {
    std::lock_guard<std::mutex> lk(mu);
    // Only the first byte decides whether the mapping belongs here; false leaves *result
    // untouched.
    if (!phys.mapped(addr, 1)) return false;
    *result = phys.unmap(addr, len);
    return true;
}

namespace {

// Checks an encoded request against a catalogue; 0 or an errno.
int check_catalogue(const std::vector<RequestSpec> &cat, const Request &req) {
    for (const RequestSpec &s : cat) {
        if (s.nr != req.nr) continue;
        if (s.dir != req.dir || s.size != req.size) return EINVAL;
        return 0;
    }
    return ENOTTY;
}

int serve_fake(Fake &fake, Request &req) {
    // Calls are counted per request number and from 1, so 0 is free to mean every call in a
    // reply's nth.
    uint32_t n = ++fake.calls[req.nr];
    // A reply for this very call first, else the latest reply for every call.
    const FakeReply *hit = nullptr;
    // The search does not stop at a match, so of several replies for the same call the one added
    // last wins.
    for (const FakeReply &r : fake.replies)
        if (r.nr == req.nr && r.nth == n) hit = &r;
    if (!hit)
        for (const FakeReply &r : fake.replies)
            if (r.nr == req.nr && r.nth == 0) hit = &r;
    // With no reply scripted the request succeeds and its payload stays as it was.
    if (!hit) return 0;
    // Bytes that would run past the payload are left out entirely: 8 bytes at offset 12 need a
    // payload of at least 20. The sum is made in size_t so that a large offset does not wrap at 32
    // bits.
    if (req.payload && !hit->bytes.empty() && static_cast<size_t>(hit->off) + hit->bytes.size() <= req.len)
        std::memcpy(static_cast<uint8_t *>(req.payload) + hit->off, hit->bytes.data(), hit->bytes.size());
    return hit->result;
}

}  // namespace

// Decodes the request, checks it, applies a scripted fault or serves it, and records it, all under
// mu. False means that fd is not a simulated node and nothing was done.
bool Core::ioctl(int fd, unsigned long code, void *arg, int *result) {
    int err = 0;
    {
        std::unique_lock<std::mutex> lk(mu);
        auto it = fds_.find(fd);
        if (it == fds_.end()) return false;
        Request req;
        req.node = it->second;
        req.fd = fd;
        req.code = code;
        req.arg = arg;
        Module *m = module_for(req.node);
        auto fake = fakes.find(req.node);
        // A fake takes precedence over a module for the same node. It has no catalogue to say how
        // its requests are built, so the type letter decides for each one.
        bool encoded = fake != fakes.end() ? code_type(code) == 'i' : (m && m->encoded());

        board_simdev_record rec{};
        copy_name(rec.node, req.node);
        rec.code = code;
        rec.arg = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(arg));
        int r = 0;
        if (encoded) {
            req.nr = code_nr(code);
            req.dir = code_dir(code);
            req.size = code_size(code);
            if (code_type(code) != 'i') {
                err = ENOTTY;
            } else if (req.size > 0 || arg) {
                // A request without payload may pass no descriptor at all.
                if (!arg) {
                    err = EFAULT;
                } else {
                    IoctlDesc d;
                    std::memcpy(&d, arg, sizeof d);
                    // A descriptor that disagrees with its code names a
                    // payload of unknown size: it is neither served nor
                    // read for the trace.
                    if (d.len != req.size) {
                        err = EINVAL;
                    } else if (req.size > 0 && d.addr == 0) {
                        err = EFAULT;
                    } else {
                        req.payload = reinterpret_cast<void *>(static_cast<uintptr_t>(d.addr));
                        req.len = d.len;
                    }
                }
            }
            // A fake skips the catalogue, so any request can be scripted. Without a fake, encoded
            // can only be true when m exists, so m is valid here.
            if (!err && fake == fakes.end()) err = check_catalogue(m->catalogue(), req);
        } else {
            req.nr = static_cast<uint32_t>(code);
        }
        rec.nr = req.nr;
        rec.dir = req.dir;
        rec.size = req.size;
        // The record keeps at most BOARD_SIMDEV_PAYLOAD_MAX bytes. They are copied before serving,
        // because the reply may be written over the same payload.
        rec.len = req.payload ? std::min<uint32_t>(req.len, BOARD_SIMDEV_PAYLOAD_MAX) : 0;
        if (rec.len) std::memcpy(rec.in, req.payload, rec.len);

        // Happens when a fake is removed while its node is still open and no module serves that
        // node.
        if (!err && !m && fake == fakes.end()) err = ENODEV;
        // A refused request reaches neither the faults nor the module, so it does not count
        // towards a fault's nth, but it is still recorded below.
        if (err) {
            r = -1;
        } else {
            bool faulted = false;
            for (auto f = faults.begin(); f != faults.end(); ++f) {
                if (f->node != req.node || f->nr != req.nr) continue;
                ++f->seen;
                // A fault with nth 3 lets two matching requests pass, hits the third and is then
                // erased. One with nth 0 hits each matching request and stays.
                if (f->nth != 0 && f->seen != f->nth) continue;
                r = f->result;
                if (r == -1) err = f->err;
                // Erasing invalidates f, so its result and errno are read before this and the loop
                // ends right after.
                if (f->nth != 0) faults.erase(f);
                faulted = true;
                break;
            }
            if (!faulted) {
                if (fake != fakes.end()) {
                    r = serve_fake(fake->second, req);
                } else {
                    // Cleared first, so that a module which returns -1 without setting errno is
                    // reported as EIO and not with a stale value.
                    errno = 0;
                    serving_lock_ = &lk;
                    r = m->serve(*this, req);
                    serving_lock_ = nullptr;
                    if (r == -1) err = errno ? errno : EIO;
                }
            }
        }
        // Read again after serving, so in and out show what the request changed; a faulted request
        // shows the same bytes twice.
        if (rec.len) std::memcpy(rec.out, req.payload, rec.len);
        rec.result = r;
        rec.err = r == -1 ? err : 0;
        if (fake != fakes.end()) fake->second.records.push_back(rec);
        trace.push_back(rec);
        if (trace.size() > kTraceKeep) trace.pop_front();
        if (!trace_path_.empty()) {
            // Opened and closed for each request, so every line has reached the file before the
            // call returns, and a changed path takes effect at once.
            if (FILE *f = std::fopen(trace_path_.c_str(), "a")) {
                static const char *const kDir[] = {"-", "W", "R", "RW"};
                std::fprintf(f, "%s nr=0x%02x %s%u code=0x%08lx result=0x%08x\n", rec.node, rec.nr,
                             kDir[rec.dir & 3u], rec.size, rec.code, static_cast<unsigned>(rec.result));
                std::fclose(f);
            }
        }
        *result = r;
    }
    // Set last, because the file calls above may change errno.
    if (*result == -1) errno = err;
    return true;
}

void Core::trace_file(const char *path) {
    std::lock_guard<std::mutex> lk(mu);
    trace_path_ = path ? path : "";
}

void Core::buffer_free(const PortBuffer &b) { phys.free(b.phys); }

// Gives out an id on first use and keeps it for the port; 0 stands for none. Looking up a port
// that does not exist yet creates it.
uint32_t Core::poll_id_of(const PortKey &key) {
    Port &port = ports[key];
    if (port.poll_id == 0) {
        port.poll_id = next_poll_id++;
        poll_objects[port.poll_id] = key;
    }
    return port.poll_id;
}

// Carries a change in a port's queue over to every eventfd attached to it: a write of 1 for each
// buffer added, a read for each one taken. A port that was never given a poll id is skipped.
void Core::poll_add(const PortKey &port, int delta) {
    auto pit = ports.find(port);
    if (pit == ports.end() || pit->second.poll_id == 0) return;
    uint32_t id = pit->second.poll_id;
    for (auto &kv : poll_fds) {
        if (kv.second != id) continue;
        if (delta > 0) {
            uint64_t one = 1;
            for (int i = 0; i < delta; ++i) (void)!::write(kv.first, &one, sizeof one);
        } else {
            uint64_t v;
            for (int i = 0; i < -delta; ++i) (void)!::read(kv.first, &v, sizeof v);
        }
    }
}

int Core::port_push(const PortKey &key, const void *data, uint32_t len, uint64_t pts) {
    Port &p = ports[key];
    // A port whose depth was never set holds 8 buffers, and a depth of 0 is treated as 1, so the
    // newest buffer always has a place.
    uint32_t depth = p.depth_set ? p.buf_depth : 8u;
    if (depth == 0) depth = 1;
    // A full queue loses its oldest buffer; the sequence numbers show the gap.
    while (p.ready.size() >= depth) {
        buffer_free(p.ready.front());
        p.ready.pop_front();
        poll_add(key, -1);
    }
    PortBuffer b;
    if (!phys.ready() || !phys.alloc(len ? len : 1, "port", &b.phys)) {
        // A buffer lost for want of memory still uses up a sequence number, so the reader sees a
        // gap here too.
        ++p.next_seq;
        errno = ENOMEM;
        return -1;
    }
    b.handle = next_handle++;
    // When the counter wraps it goes on at 1, so 0 is never given out as a handle.
    if (next_handle == 0) next_handle = 1;
    b.len = len;
    b.pts = pts;
    b.seq = p.next_seq++;
    b.port = key;
    if (data && len) std::memcpy(phys.ptr(b.phys, len), data, len);
    p.ready.push_back(b);
    poll_add(key, +1);
    cv.notify_all();
    return 0;
}

void Core::reset() {
    std::unique_lock<std::mutex> lk(mu);
    // The modules are replaced: not while a job works for one.
    wait_jobs(lk);
    for (auto &kv : ports)
        for (const PortBuffer &b : kv.second.ready) buffer_free(b);
    for (auto &kv : held) buffer_free(kv.second);
    // Poll descriptors stay open like the nodes, and the library keeps them
    // per port: they stay attached to their ports, emptied.
    std::vector<std::pair<int, PortKey>> attached;
    for (auto &kv : poll_fds) {
        auto obj = poll_objects.find(kv.second);
        if (kv.second != 0 && obj != poll_objects.end()) attached.emplace_back(kv.first, obj->second);
        // Id 0 matches no port, so poll_add() passes over a descriptor that has nothing to be
        // attached to again.
        kv.second = 0;
        uint64_t v;
        // Reads until the count is 0, whether a read takes all of it or just 1. It ends because
        // the empty non-blocking descriptor returns an error.
        while (::read(kv.first, &v, sizeof v) > 0) {
        }
    }
    ports.clear();
    held.clear();
    poll_objects.clear();
    binds.clear();
    phys.reset_blocks();
    trace.clear();
    faults.clear();
    open_faults.clear();
    fakes.clear();
    dmem_grant_fault_set = false;
    next_poll_id = 1;
    // Must follow the clearing of ports and the restart of the ids: poll_id_of() creates each port
    // anew with a fresh id, which would otherwise be wiped again.
    for (const auto &a : attached) poll_fds[a.first] = poll_id_of(a.second);
    load_modules();
    // Remembered because read_env() may change the mode. A thread is started only on a change from
    // manual to real with nodes open; one already running carries on.
    bool was_manual = manual_;
    read_env();
    if (manual_)
        stop_clock_thread(lk);
    else if (was_manual && !fds_.empty())
        start_clock_thread();
}

}  // namespace simdev

using simdev::Core;

// ---- Hooks of the board core ---------------------------------------------------

extern "C" int board_simdev_open(const char *dev_path, int flags) {
    // A null path gets the same answer as a path that is no simulated node.
    if (!dev_path) return -2;
    return Core::get().open(dev_path, flags);
}

// Returns 1 when the descriptor is simulated and *result holds the outcome, 0 when it is not and
// *result is untouched. The ioctl and mmap hooks below answer in the same way.
extern "C" int board_simdev_close(int fd, int *result) { return Core::get().close(fd, result) ? 1 : 0; }

extern "C" int board_simdev_ioctl(int fd, unsigned long request, void *arg, int *result) {
    return Core::get().ioctl(fd, request, arg, result) ? 1 : 0;
}

extern "C" int board_simdev_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t offset,
                                 void **result) {
    return Core::get().mmap(addr, len, prot, flags, fd, offset, result) ? 1 : 0;
}

extern "C" int board_simdev_munmap(void *addr, size_t len, int *result) {
    return Core::get().munmap(addr, len, result) ? 1 : 0;
}

// ---- Controls ----------------------------------------------------------------------

extern "C" void board_simdev_reset(void) { Core::get().reset(); }

extern "C" int board_simdev_set_clock_mode(int mode) {
    if (mode != BOARD_SIMDEV_CLOCK_REAL && mode != BOARD_SIMDEV_CLOCK_MANUAL) {
        errno = EINVAL;
        return -1;
    }
    Core::get().set_manual(mode == BOARD_SIMDEV_CLOCK_MANUAL);
    return 0;
}

extern "C" int board_simdev_advance_ms(uint32_t ms) {
    Core &c = Core::get();
    {
        // Held only for the check and released before advance(), which takes mu itself; the mutex
        // is not recursive, so holding it across the call would deadlock.
        std::lock_guard<std::mutex> lk(c.mu);
        if (!c.manual()) {
            errno = EINVAL;
            return -1;
        }
    }
    // Widened before multiplying, since in 32 bits anything above 4294 ms would overflow.
    c.advance(static_cast<uint64_t>(ms) * 1000000ull);
    return 0;
}

extern "C" uint64_t board_simdev_now_ns(void) {
    Core &c = Core::get();
    std::lock_guard<std::mutex> lk(c.mu);
    return c.now_ns();
}

extern "C" void board_simdev_trace_clear(void) {
    Core &c = Core::get();
    std::lock_guard<std::mutex> lk(c.mu);
    c.trace.clear();
}

extern "C" size_t board_simdev_trace_count(void) {
    Core &c = Core::get();
    std::lock_guard<std::mutex> lk(c.mu);
    return c.trace.size();
}

extern "C" int board_simdev_trace_get(size_t i, board_simdev_record *out) {
    Core &c = Core::get();
    std::lock_guard<std::mutex> lk(c.mu);
    // Index 0 is the oldest record still kept. The record is copied out under the lock, so the
    // caller's copy stays as it is when the trace moves on.
    if (!out || i >= c.trace.size()) return -1;
    *out = c.trace[i];
    return 0;
}

extern "C" int board_simdev_trace_file(const char *host_path) {
    Core::get().trace_file(host_path);
    return 0;
}

extern "C" int board_simdev_fault_request(const char *node, uint32_t nr, uint32_t nth, int result, int err) {
    if (!node) {
        errno = EINVAL;
        return -1;
    }
    Core &c = Core::get();
    std::lock_guard<std::mutex> lk(c.mu);
    simdev::Fault f;
    f.node = node;
    f.nr = nr;
    f.nth = nth;
    f.result = result;
    // An err of 0 becomes EIO; the value is used only when result is -1.
    f.err = err ? err : EIO;
    c.faults.push_back(f);
    return 0;
}

extern "C" int board_simdev_fault_open(const char *node, int err) {
    if (!node) {
        errno = EINVAL;
        return -1;
    }
    Core &c = Core::get();
    std::lock_guard<std::mutex> lk(c.mu);
    // An err of 0 removes the fault; any other value replaces the one already set for the node.
    if (err)
        c.open_faults[node] = err;
    else
        c.open_faults.erase(node);
    return 0;
}

extern "C" int board_simdev_fault_dmem_grant(uint32_t bytes) {
    Core &c = Core::get();
    std::lock_guard<std::mutex> lk(c.mu);
    c.dmem_grant_fault = bytes;
    // A flag apart from the value, so that 0 bytes can be scripted too.
    c.dmem_grant_fault_set = true;
    return 0;
}

extern "C" void board_simdev_fault_clear(void) {
    Core &c = Core::get();
    std::lock_guard<std::mutex> lk(c.mu);
    c.faults.clear();
    c.open_faults.clear();
    c.dmem_grant_fault_set = false;
}

extern "C" int board_simdev_fake_install(const char *node) {
    if (!node || node[0] != '/') {
        errno = EINVAL;
        return -1;
    }
    Core &c = Core::get();
    std::lock_guard<std::mutex> lk(c.mu);
    // Installing over an existing fake starts afresh: its replies, call counts and records are
    // gone.
    c.fakes[node] = simdev::Fake{};
    return 0;
}

extern "C" int board_simdev_fake_remove(const char *node) {
    if (!node) return -1;
    Core &c = Core::get();
    std::lock_guard<std::mutex> lk(c.mu);
    // Descriptors already open on the node stay open; their requests then go to the node's module,
    // or fail with ENODEV if there is none.
    return c.fakes.erase(node) ? 0 : -1;
}

extern "C" int board_simdev_fake_reply(const char *node, uint32_t nr, uint32_t nth, int result, uint32_t off,
                                       const void *bytes, uint32_t len) {
    if (!node) return -1;
    Core &c = Core::get();
    std::lock_guard<std::mutex> lk(c.mu);
    auto it = c.fakes.find(node);
    // Replies live inside the fake, so it must be installed first.
    if (it == c.fakes.end()) {
        errno = ENOENT;
        return -1;
    }
    simdev::FakeReply r;
    r.nr = nr;
    r.nth = nth;
    r.result = result;
    r.off = off;
    // The bytes are copied, so the caller may reuse its buffer at once. Without bytes the reply
    // sets only the result.
    if (bytes && len) r.bytes.assign(static_cast<const uint8_t *>(bytes), static_cast<const uint8_t *>(bytes) + len);
    it->second.replies.push_back(r);
    return 0;
}

extern "C" size_t board_simdev_fake_count(const char *node) {
    if (!node) return 0;
    Core &c = Core::get();
    std::lock_guard<std::mutex> lk(c.mu);
    auto it = c.fakes.find(node);
    // 0 stands both for a node without a fake and for a fake that has had no requests.
    return it == c.fakes.end() ? 0 : it->second.records.size();
}

extern "C" int board_simdev_fake_get(const char *node, size_t i, board_simdev_record *out) {
    if (!node || !out) return -1;
    Core &c = Core::get();
    std::lock_guard<std::mutex> lk(c.mu);
    auto it = c.fakes.find(node);
    // Records run from the oldest, index 0, since the fake was installed.
    if (it == c.fakes.end() || i >= it->second.records.size()) return -1;
    *out = it->second.records[i];
    return 0;
}
