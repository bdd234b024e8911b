// Host board: the system module ("/dev/mi_sys") and the poll objects
// ("/dev/mi_poll"): binds, output-port depths, media memory and its
// mappings, pollable port descriptors and port buffers.
#include "simdev_core.h"
#include "simdev_field.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace simdev {

namespace {

// Answers the system requests that tie the simulated modules together, and lets a program wait on
// a port with a descriptor. Binds, ports, held buffers and poll objects all live in the shared
// Core, so the two modules here and the exported functions see the same state. A finished buffer
// waits in its port's ready queue, moves to the held table when a program fetches it, and is freed
// when the program returns it. To wait on a port, a program asks for its poll id, opens
// "/dev/mi_poll", attaches that descriptor to the id and only then registers it with the port.
constexpr uint32_t kModSys = 9;

int32_t sys_err(uint32_t code) { return mi_err(kModSys, code); }

// The module ids that bind() and poll_id() accept.
bool known_module(uint32_t mod) {
    switch (mod) {
    case 2: case 3: case 4: case 5: case 6: case 7: case 9: case 27: return true;
    default: return false;
    }
}

// Fills the 136-byte port-buffer description at p.
void fill_info(Core &core, const PortBuffer &b, void *p) {
    std::memset(p, 0, 136);
    wr64(p, 0, b.pts);
    // The address points into the heap's own view, so a program can read the buffer without
    // mapping it first.
    wr64(p, 32, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(core.phys.ptr(b.phys, b.len ? b.len : 1))));
    wr32(p, 48, b.len);
    wr32(p, 64, b.seq);
}

// A heap name: the field up to its NUL, and the sub-name at the suffix
// index when there is one.
std::string heap_name(const void *payload) {
    // One byte longer than the field, so both the name and the sub-name end even if the field has
    // no NUL.
    char field[33] = {};
    std::memcpy(field, payload, 32);
    std::string name(field);
    uint32_t suffix = rd32(payload, 32);
    // The field holds two strings, the second starting at the suffix index: "main", a NUL and
    // "sub" with suffix 5 become "main#sub". An index of 0, or one past the field, means there is
    // no sub-name.
    if (suffix > 0 && suffix < 32) name += std::string("#") + (field + suffix);
    return name;
}

class SysModule : public Module {
public:
    const char *node() const override { return "/dev/mi_sys"; }

    std::vector<RequestSpec> catalogue() const override {
        // Process addresses are 64 bits on the host: Munmap (0x0b) and
        // FlushCache (0x1e) carry 16 bytes.
        return {{0x00, kDirR, 4},    {0x01, kDirR, 4},    {0x02, kDirW, 48},   {0x03, kDirW, 48},
                {0x04, kDirW, 48},   {0x05, kDirRW, 48},  {0x06, kDirR, 128},  {0x07, kDirR, 8},
                {0x08, kDirW, 8},    {0x09, kDirW, 8},    {0x0a, kDirRW, 24},  {0x0b, kDirW, 16},
                {0x0c, kDirRW, 16},  {0x0d, kDirW, 8},    {0x0e, kDirRW, 8},   {0x0f, kDirW, 76},
                {0x10, kDirRW, 80},  {0x11, kDirRW, 208}, {0x12, kDirW, 152},  {0x13, kDirRW, 168},
                {0x14, kDirW, 4},    {0x15, kDirW, 24},   {0x16, kDirRW, 24},  {0x17, kDirRW, 20},
                {0x18, kDirW, 4},    {0x19, kDirRW, 20},  {0x1a, kDirW, 20},   {0x1b, kDirW, 20},
                {0x1c, kDirRW, 48},  {0x1d, kDirW, 8},    {0x1e, kDirW, 16},   {0x20, kDirW, 8},
                {0x22, kDirW, 4},    {0x23, kDirR, 4},    {0x24, kDirR, 8},    {0x25, kDirW, 60},
                {0x26, kDirW, 16},   {0x27, kDirW, 24},   {0x28, kDirW, 120},  {0x29, kDirW, 224},
                {0x2a, kDirRW, 64},  {0x2b, kDirW, 24},   {0x2c, kDirW, 24},   {0x2d, kDirRW, 8}};
    }

    int serve(Core &core, Request &req) override {
        void *p = req.payload;
        switch (req.nr) {
        case 0x00: inited_ = true; wr32(p, 0, 0); return 0;
        case 0x01: inited_ = false; wr32(p, 0, 0); return 0;
        case 0x02:
        case 0x03: return bind(core, p);
        case 0x04: return unbind(core, p);
        case 0x05: return bind_source(core, p);
        case 0x0a: return mmap_req(core, p);
        // The address alone selects the mapping, which goes as a whole; the length passed along is
        // not used by unmap().
        case 0x0b: return core.phys.unmap(reinterpret_cast<void *>(static_cast<uintptr_t>(rd64(p, 0))), rd32(p, 8)) == 0
                              ? 0
                              : sys_err(kErrBadAddr);
        // Only checks that the range lies inside one live mapping; no data is moved.
        case 0x1e: return core.phys.mapped(reinterpret_cast<void *>(static_cast<uintptr_t>(rd64(p, 0))), rd32(p, 8))
                              ? 0
                              : sys_err(kErrBadAddr);
        case 0x13: return get_output_buf(core, p);
        case 0x14: return put_output_buf(core, rd32(p, 0));
        case 0x15: return set_depth(core, p);
        case 0x16: return get_depth(core, p);
        case 0x17: return poll_id(core, p);
        case 0x18: return close_fd(core, static_cast<int>(rd32(p, 0)));
        case 0x19: return get_fd(core, p);
        case 0x1a: return set_fd(core, p);
        // Both allocation requests draw on the same heap and differ only in the prefix of the
        // block's name, so the two free requests below can do the same thing.
        case 0x1c: return alloc(core, p, "mma:");
        case 0x2a: return alloc(core, p, "priv:");
        case 0x1d: return core.phys.free(rd64(p, 0)) ? 0 : sys_err(kErrBadAddr);
        case 0x2b: return core.phys.free(rd64(p, 0)) ? 0 : sys_err(kErrBadAddr);
        default:
            // Requests that nothing in the station sends: the layout is
            // checked, the meaning is not simulated.
            return sys_err(kErrNotSupport);
        }
    }

private:
    int bind(Core &core, void *p) {
        PortKey src = port_from(p), dst = port_from(static_cast<uint8_t *>(p) + 16);
        if (!known_module(src.mod) || !known_module(dst.mod) || src == dst) return sys_err(kErrIllegalParam);
        // Binds are keyed by destination: a destination has one source, while a source may feed
        // several destinations. Binding the same pair again is allowed and replaces the rates,
        // type and parameter; a different source gets busy until the old bind is removed.
        auto it = core.binds.find(dst);
        if (it != core.binds.end() && !(it->second.src == src)) return sys_err(kErrBusy);
        Bind b;
        b.src = src;
        b.src_rate = rd32(p, 32);
        b.dst_rate = rd32(p, 36);
        b.type = rd32(p, 40);
        b.param = rd32(p, 44);
        core.binds[dst] = b;
        return 0;
    }
    int unbind(Core &core, void *p) {
        PortKey src = port_from(p), dst = port_from(static_cast<uint8_t *>(p) + 16);
        auto it = core.binds.find(dst);
        // The caller must name the source that is really bound, so a stale unbind cannot remove
        // someone else's bind.
        if (it == core.binds.end() || !(it->second.src == src)) return sys_err(kErrIllegalParam);
        core.binds.erase(it);
        return 0;
    }
    int bind_source(Core &core, void *p) {
        PortKey dst = port_from(static_cast<uint8_t *>(p) + 16);
        auto it = core.binds.find(dst);
        if (it == core.binds.end()) return sys_err(kErrIllegalParam);
        // The destination is read from the second half of the payload and the source is written
        // into the first 16 bytes.
        port_to(it->second.src, p);
        return 0;
    }
    int mmap_req(Core &core, void *p) {
        uint32_t size = rd32(p, 4);
        uint64_t phys = rd64(p, 16);
        // map() accepts a physical address in the middle of a page and returns the matching
        // address. A zero size or a range outside the memory ends as a bad-address error.
        void *va = core.phys.map(phys, size, PROT_READ | PROT_WRITE);
        if (!va) return sys_err(kErrBadAddr);
        wr64(p, 8, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(va)));
        return 0;
    }
    int get_output_buf(Core &core, void *p) {
        PortKey key = port_from(p);
        auto it = core.ports.find(key);
        // An unknown port and an empty queue give the same answer, so a program may poll a port
        // that has produced nothing yet.
        if (it == core.ports.end() || it->second.ready.empty()) return sys_err(kErrBufEmpty);
        // Copied by value, because pop_front() destroys the queue's element.
        PortBuffer b = it->second.ready.front();
        it->second.ready.pop_front();
        // The poll count has to follow the queue: one buffer out, one count down, or a waiting
        // program would be woken for a buffer that is gone.
        core.poll_add(key, -1);
        // The buffer's memory stays allocated while it is in this table; put_output_buf() looks it
        // up by the handle written below.
        core.held[b.handle] = b;
        fill_info(core, b, static_cast<uint8_t *>(p) + 16);
        wr32(p, 152, b.handle);
        return 0;
    }
    int put_output_buf(Core &core, uint32_t handle) {
        auto it = core.held.find(handle);
        if (it == core.held.end()) return sys_err(kErrIllegalParam);
        core.buffer_free(it->second);
        // Dropping the entry makes a second return of the same handle fail instead of freeing the
        // buffer twice.
        core.held.erase(it);
        return 0;
    }
    int set_depth(Core &core, void *p) {
        PortKey key = port_from(p);
        // Creates the port if it is not there yet, so the depth can be set before the first buffer
        // arrives.
        Port &port = core.ports[key];
        port.depth_set = true;
        port.user_depth = rd32(p, 16);
        port.buf_depth = rd32(p, 20);
        // A depth of 0 still keeps one buffer. Above the limit the oldest go first: with five
        // ready and a depth of 2, three are freed and the poll count drops by three.
        uint32_t keep = port.buf_depth ? port.buf_depth : 1;
        while (port.ready.size() > keep) {
            core.buffer_free(port.ready.front());
            port.ready.pop_front();
            core.poll_add(key, -1);
        }
        return 0;
    }
    int get_depth(Core &core, void *p) {
        auto it = core.ports.find(port_from(p));
        // A port whose depth has not been set reports zeros and success, and looking it up does
        // not create it.
        uint32_t user = 0, buf = 0;
        if (it != core.ports.end() && it->second.depth_set) {
            user = it->second.user_depth;
            buf = it->second.buf_depth;
        }
        wr32(p, 16, user);
        wr32(p, 20, buf);
        return 0;
    }
    int poll_id(Core &core, void *p) {
        PortKey key = port_from(p);
        if (!known_module(key.mod)) return sys_err(kErrIllegalParam);
        wr32(p, 16, core.poll_id_of(key));
        return 0;
    }
    int get_fd(Core &core, void *p) {
        auto it = core.ports.find(port_from(p));
        // Succeeds only after set_fd() has registered a descriptor; a negative value stands for
        // none.
        if (it == core.ports.end() || it->second.registered_fd < 0) return sys_err(kErrNotReady);
        wr32(p, 16, static_cast<uint32_t>(it->second.registered_fd));
        return 0;
    }
    int set_fd(Core &core, void *p) {
        PortKey key = port_from(p);
        int fd = static_cast<int>(rd32(p, 16));
        auto it = core.ports.find(key);
        auto pf = core.poll_fds.find(fd);
        // Only a "/dev/mi_poll" descriptor attached to this port's object.
        if (it == core.ports.end() || pf == core.poll_fds.end() || pf->second == 0 ||
            pf->second != it->second.poll_id)
            return sys_err(kErrIllegalParam);
        it->second.registered_fd = fd;
        return 0;
    }
    int close_fd(Core &core, int fd) {
        for (auto &kv : core.ports) {
            if (kv.second.registered_fd == fd) {
                // Only the registration ends here. The descriptor stays open and attached to its
                // poll object until it is closed itself.
                kv.second.registered_fd = -1;
                return 0;
            }
        }
        return sys_err(kErrIllegalParam);
    }
    int alloc(Core &core, void *p, const char *kind) {
        uint32_t size = rd32(p, 36);
        if (size == 0) return sys_err(kErrIllegalParam);
        // Both requests that come here have the size at offset 36, after the 32-byte name and the
        // suffix index, and take the address back at offset 40.
        uint64_t phys = 0;
        if (!core.phys.alloc(size, kind + heap_name(p), &phys)) return sys_err(kErrNoMem);
        wr64(p, 40, phys);
        return 0;
    }

    bool inited_ = false;
};

// ---- "/dev/mi_poll" -------------------------------------------------------------

class PollModule : public Module {
public:
    const char *node() const override { return "/dev/mi_poll"; }
    bool encoded() const override { return false; }
    int open_fd(Core &core, int) override {
        // One count per ready buffer; select() sees it readable while any.
        int fd = make_eventfd(true);
        // 0 marks a descriptor that is open but not attached yet; serve() below and set_fd() both
        // test for it.
        if (fd >= 0) core.poll_fds[fd] = 0;
        return fd;
    }
    // Clears the port's registration too, since the system may give the same number to an
    // unrelated descriptor later.
    void closed(Core &core, int fd) override {
        core.poll_fds.erase(fd);
        for (auto &kv : core.ports)
            if (kv.second.registered_fd == fd) kv.second.registered_fd = -1;
    }
    int serve(Core &core, Request &req) override {
        if (req.code != 0) {
            errno = ENOTTY;
            return -1;
        }
        // The argument is the poll id itself.
        auto id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(req.arg));
        auto obj = core.poll_objects.find(id);
        auto pf = core.poll_fds.find(req.fd);
        // The poll object must exist already, and a descriptor can be attached only once: a second
        // attempt finds a nonzero id and fails with EINVAL.
        if (obj == core.poll_objects.end() || pf == core.poll_fds.end() || pf->second != 0) {
            errno = EINVAL;
            return -1;
        }
        pf->second = id;
        const Port &port = core.ports[obj->second];
        // Buffers may have become ready before the attach, so the descriptor is brought up to date
        // with one write for each: three queued and one external make four writes. Without this a
        // program would sleep although data is waiting.
        size_t ready = port.ready.size() + port.external_ready;
        uint64_t one = 1;
        for (size_t i = 0; i < ready; ++i) (void)!::write(req.fd, &one, sizeof one);
        return 0;
    }
};

}  // namespace

std::unique_ptr<Module> make_sys_module() { return std::make_unique<SysModule>(); }
std::unique_ptr<Module> make_poll_module() { return std::make_unique<PollModule>(); }

}  // namespace simdev

using simdev::Core;
using simdev::PortKey;

namespace {

PortKey key_of(const uint32_t port[4]) { return simdev::port_from(port); }

}  // namespace

// The four words of port are read to build the key, so a null pointer is refused before the lock
// is taken.
extern "C" int board_simdev_port_push(const uint32_t port[4], const void *data, uint32_t len, uint64_t pts) {
    if (!port) {
        errno = EINVAL;
        return -1;
    }
    Core &c = Core::get();
    std::lock_guard<std::mutex> lk(c.mu);
    return c.port_push(key_of(port), data, len, pts);
}

extern "C" int board_simdev_port_source(const uint32_t port[4], uint32_t period_ms, uint32_t len) {
    if (!port) {
        errno = EINVAL;
        return -1;
    }
    Core &c = Core::get();
    std::lock_guard<std::mutex> lk(c.mu);
    simdev::Port &p = c.ports[key_of(port)];
    p.source_period_ms = period_ms;
    p.source_len = len;
    // The next due time lies one full period ahead, so a period of 40 ms sets it 40000000 ns from
    // now. A period of 0 does not start the clock.
    p.source_next_ns = c.now_ns() + static_cast<uint64_t>(period_ms) * 1000000ull;
    if (period_ms) c.start_clock_if_real();
    return 0;
}

// Counts queued buffers only, not those a program has fetched and still holds. An unknown port
// gives 0 and is not created.
extern "C" size_t board_simdev_port_ready(const uint32_t port[4]) {
    if (!port) return 0;
    Core &c = Core::get();
    std::lock_guard<std::mutex> lk(c.mu);
    auto it = c.ports.find(key_of(port));
    return it == c.ports.end() ? 0 : it->second.ready.size();
}

// Unlike the depth request above, a port whose depth was not set is reported as -1, which lets a
// caller tell it from a depth of 0. Either output may be null.
extern "C" int board_simdev_port_depth(const uint32_t port[4], uint32_t *user_depth, uint32_t *buf_depth) {
    if (!port) return -1;
    Core &c = Core::get();
    std::lock_guard<std::mutex> lk(c.mu);
    auto it = c.ports.find(key_of(port));
    if (it == c.ports.end() || !it->second.depth_set) return -1;
    if (user_depth) *user_depth = it->second.user_depth;
    if (buf_depth) *buf_depth = it->second.buf_depth;
    return 0;
}

// Each output may be null, and none is written when the destination has no bind.
extern "C" int board_simdev_bind_source(const uint32_t dst[4], uint32_t src[4], uint32_t *type, uint32_t *param) {
    if (!dst) return -1;
    Core &c = Core::get();
    std::lock_guard<std::mutex> lk(c.mu);
    auto it = c.binds.find(key_of(dst));
    if (it == c.binds.end()) return -1;
    if (src) simdev::port_to(it->second.src, src);
    if (type) *type = it->second.type;
    if (param) *param = it->second.param;
    return 0;
}
