// Host board: physical memory (one memfd; file offset = physical address),
// the media heap carved from it, the mappings made for the process, and
// the "/dev/mem" and "/dev/msys" nodes.
#include "simdev_core.h"
#include "simdev_field.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace simdev {

namespace {

// Gives the process a simulated physical memory whose pages live in a memfd, so a physical address
// is also a file offset and two mappings of the same address share bytes. The memfd is created on
// first use by ready(), which the allocating, pointer and mapping calls run before anything else.
// Blocks are kept in blocks_ by start address and process mappings in maps_ by page-aligned base;
// the two are independent, so freeing a block leaves its mappings in place. "/dev/mem" hands out
// duplicates of the memfd, while "/dev/msys" allocates and frees in the same heap. The exported
// functions take the core lock around each access.
constexpr uint64_t kPage = 4096;
// Rounds up to whole pages: 1 gives 4096, 4096 stays 4096 and 4097 gives 8192.
uint64_t page_up(uint64_t v) { return (v + kPage - 1) & ~(kPage - 1); }

}  // namespace

PhysMemory::~PhysMemory() {
    if (view_) ::munmap(view_, size_);
    if (fd_ >= 0) ::close(fd_);
}

// Can be called repeatedly: a valid fd_ means the memory is set up. fd_ and view_ are stored only
// after every step has worked, so a failed attempt leaves no descriptor behind and the next call
// tries again.
bool PhysMemory::ready() {
    if (fd_ >= 0) return true;
    const char *mb = std::getenv("KOVA_SIMDEV_PHYS_MB");
    uint64_t n = mb ? std::strtoull(mb, nullptr, 10) : 0;
    // An unset, zero or non-numeric setting falls back to 64, and the shift turns megabytes into
    // bytes: 64 << 20 is 67108864.
    size_ = (n ? n : 64) << 20;
    int fd = ::memfd_create("mi-phys", MFD_CLOEXEC);
    if (fd < 0) return false;
    // Sparse: only the pages written take memory.
    if (::ftruncate(fd, static_cast<off_t>(base_ + size_)) != 0) {
        ::close(fd);
        return false;
    }
    // The view starts at base_, not at file offset 0, so byte phys is found at view_ + (phys -
    // base_). mmap takes page-aligned offsets only, hence base_ has to be a multiple of the page
    // size.
    void *v = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(base_));
    if (v == MAP_FAILED) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    view_ = static_cast<uint8_t *>(v);
    return true;
}

// First fit over blocks_, which is ordered by address. With 4096-byte blocks at base_ and base_ +
// 8192, a request for 4096 bytes moves past the first block, finds that the second starts no
// earlier than the end of the wanted range, and takes base_ + 4096.
bool PhysMemory::alloc(uint64_t size, const std::string &name, uint64_t *phys) {
    if (!ready() || size == 0) return false;
    uint64_t want = page_up(size);
    uint64_t at = base_;
    for (const auto &kv : blocks_) {
        if (kv.first >= at + want) break;
        at = kv.first + page_up(kv.second.size);
    }
    if (at + want > base_ + size_) return false;
    // The size is stored as asked for, not rounded; the search above rounds it again when it steps
    // over the block.
    blocks_[at] = Block{size, name};
    // Fresh memory reads as zero, as from the kernel's allocator.
    std::memset(view_ + (at - base_), 0, want);
    *phys = at;
    return true;
}

// Takes the exact start address that alloc() returned; an address inside a block erases nothing
// and gives false. Only the record goes, the bytes stay until the pages are handed out again.
bool PhysMemory::free(uint64_t phys) { return blocks_.erase(phys) != 0; }

bool PhysMemory::owns(uint64_t phys, uint64_t len) const {
    // phys + len is not computed, as it could overflow. Testing len <= size_ first keeps size_ -
    // len from wrapping. The range is held against the whole memory, not against allocated blocks.
    return fd_ >= 0 && phys >= base_ && len <= size_ && phys - base_ <= size_ - len;
}

uint8_t *PhysMemory::ptr(uint64_t phys, uint64_t len) {
    if (!ready() || !owns(phys, len)) return nullptr;
    return view_ + (phys - base_);
}

void *PhysMemory::map(uint64_t phys, uint64_t len, int prot) {
    if (!ready() || len == 0 || !owns(phys, len)) {
        errno = EINVAL;
        return nullptr;
    }
    // mmap needs a page-aligned offset, so the mapping starts at the page holding phys and the
    // caller gets an address delta bytes in. For an address ending in 0x234 and a length of
    // 0x1000, delta is 0x234, two pages are mapped and base + 0x234 is returned.
    uint64_t start = phys & ~(kPage - 1);
    uint64_t delta = phys - start;
    size_t maplen = static_cast<size_t>(page_up(len + delta));
    void *v = ::mmap(nullptr, maplen, prot, MAP_SHARED, fd_, static_cast<off_t>(start));
    if (v == MAP_FAILED) return nullptr;
    auto base = reinterpret_cast<uintptr_t>(v);
    maps_[base] = Mapping{phys, maplen, base};
    return reinterpret_cast<void *>(base + delta);
}

namespace {

template <typename M>
auto find_mapping(M &maps, uintptr_t a) -> decltype(maps.begin()) {
    // upper_bound finds the first mapping that starts above the address, so the one before it is
    // the only candidate; it counts only if the address lies before its end. This lets callers
    // pass an address in the middle of a mapping, such as the one map() returns for an unaligned
    // phys.
    auto it = maps.upper_bound(a);
    if (it == maps.begin()) return maps.end();
    --it;
    if (a >= it->second.base + it->second.len) return maps.end();
    return it;
}

}  // namespace

int PhysMemory::unmap(void *va, size_t) {
    auto it = find_mapping(maps_, reinterpret_cast<uintptr_t>(va));
    if (it == maps_.end()) {
        errno = EINVAL;
        return -1;
    }
    // The whole mapping goes: the driver maps and unmaps whole ranges.
    int r = ::munmap(reinterpret_cast<void *>(it->second.base), it->second.len);
    // The record goes whatever munmap returned, and the iterator must not be used after this.
    maps_.erase(it);
    return r;
}

bool PhysMemory::mapped(const void *va, size_t len) const {
    auto a = reinterpret_cast<uintptr_t>(va);
    auto it = find_mapping(maps_, a);
    if (it == maps_.end()) return false;
    // The subtraction gives the bytes left from the address to the end of its mapping, and cannot
    // wrap because find_mapping() returned a mapping that contains it. A range that runs on into a
    // neighbouring mapping is refused.
    return len <= it->second.base + it->second.len - a;
}

namespace {

// ---- "/dev/mem": the physical memory itself -----------------------------------

class MemModule : public Module {
public:
    const char *node() const override { return "/dev/mem"; }
    bool encoded() const override { return false; }
    int open_fd(Core &core, int) override {
        if (!core.phys.ready()) {
            errno = ENOMEM;
            return -1;
        }
        // A duplicate lets the caller close its descriptor while the heap keeps its own open.
        return ::fcntl(core.phys.fd(), F_DUPFD_CLOEXEC, 0);
    }
    void *mmap(Core &, void *addr, size_t len, int prot, int flags, int fd, off_t off) override {
        // A mapping of the memfd at the physical address: plain mmap.
        return ::mmap(addr, len, prot, flags, fd, off);
    }
    int serve(Core &, Request &) override {
        errno = ENOTTY;
        return -1;
    }
};

// ---- "/dev/msys": direct memory and address conversion ---------------------------

constexpr uint32_t kMsysVersion = 0x4D530100u;
constexpr unsigned long kRequestDmem = 0x5310, kReleaseDmem = 0x5311, kPhysToMiu = 0x5313,
                        kMiuToPhys = 0x5314, kFlushMemory = 0x5390;

class MsysModule : public Module {
public:
    const char *node() const override { return "/dev/msys"; }
    bool encoded() const override { return false; }
    int serve(Core &core, Request &req) override {
        auto *rec = static_cast<uint8_t *>(req.arg);
        switch (req.code) {
        case kRequestDmem:
        case kReleaseDmem:
            // {version, name[16], size, u64 phys @24, reserved, length 48 @44}
            if (!rec || rd32(rec, 0) != kMsysVersion || rd32(rec, 44) != 48) return fail(EINVAL);
            return req.code == kRequestDmem ? request(core, rec) : release(core, rec);
        case kPhysToMiu:
        case kMiuToPhys:
            // {version, u64 address @4, length 16 @12}: the board's MIU and
            // physical addresses are the same.
            if (!rec || rd32(rec, 0) != kMsysVersion || rd32(rec, 12) != 16) return fail(EINVAL);
            return 0;
        // Shared mappings of the memfd see each other's writes directly, so there is nothing to
        // write back.
        case kFlushMemory:
            return 0;
        default:
            return fail(ENOTTY);
        }
    }

private:
    static int fail(int e) {
        errno = e;
        return -1;
    }
    int request(Core &core, uint8_t *rec) {
        uint32_t size = rd32(rec, 20);
        uint32_t grant = size;
        // The fault applies to one request and is cleared even if that request fails. A value of 0
        // makes the request fail with ENOMEM; another value is allocated in place of the size
        // asked for and written back, so the caller must read the granted size.
        if (core.dmem_grant_fault_set) {
            grant = core.dmem_grant_fault;
            core.dmem_grant_fault_set = false;
        }
        // The extra byte ends the string when the name fills all 16 bytes of its field.
        char name[17] = {};
        std::memcpy(name, rec + 4, 16);
        uint64_t phys = 0;
        if (grant == 0 || !core.phys.alloc(grant, std::string("dmem:") + name, &phys)) return fail(ENOMEM);
        wr32(rec, 20, grant);
        wr64(rec, 24, phys);
        return 0;
    }
    // Only the address at offset 24 decides which block goes; name and size are not compared.
    int release(Core &core, uint8_t *rec) {
        return core.phys.free(rd64(rec, 24)) ? 0 : fail(EINVAL);
    }
};

}  // namespace

std::unique_ptr<Module> make_mem_module() { return std::make_unique<MemModule>(); }
std::unique_ptr<Module> make_msys_module() { return std::make_unique<MsysModule>(); }

}  // namespace simdev

using simdev::Core;

extern "C" uint64_t board_simdev_phys_base(void) {
    Core &c = Core::get();
    std::lock_guard<std::mutex> lk(c.mu);
    c.phys.ready();
    return c.phys.base();
}

extern "C" uint64_t board_simdev_phys_size(void) {
    Core &c = Core::get();
    std::lock_guard<std::mutex> lk(c.mu);
    // size_ is worked out in ready(), so it has to run before the size is read.
    c.phys.ready();
    return c.phys.size();
}

// Returns a pointer into the heap's own view, or null for a range outside the memory. It adds
// nothing to maps_, so the pointer must not be passed to unmap.
extern "C" void *board_simdev_phys_ptr(uint64_t phys, size_t len) {
    Core &c = Core::get();
    std::lock_guard<std::mutex> lk(c.mu);
    return c.phys.ptr(phys, len);
}

extern "C" size_t board_simdev_block_count(void) {
    Core &c = Core::get();
    std::lock_guard<std::mutex> lk(c.mu);
    return c.phys.block_count();
}

extern "C" size_t board_simdev_mapping_count(void) {
    Core &c = Core::get();
    std::lock_guard<std::mutex> lk(c.mu);
    return c.phys.mapping_count();
}
