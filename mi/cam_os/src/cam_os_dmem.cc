// OS wrapper: direct (physically contiguous) memory from "/dev/msys" mapped
// through "/dev/mem", physical mappings, and properties from libat.so.
#include "cam_os_internal.h"

#include "board/board.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <list>
#include <mutex>
#include <string>

// Hands out driver-allocated physical memory to the process and keeps a list of what is handed
// out. CamOsDirectMemAlloc requests a block, converts its address, maps it and adds a node;
// CamOsDirectMemRelease finds that node again by either address, unmaps it and returns the block
// to the driver. The list is shared state guarded by g_dmem_mu, while the device descriptors are
// opened afresh for each call. CamOsPhyMemMap maps a caller-given address without recording it, so
// its caller must keep the length for CamOsPhyMemUnMap. The property calls at the end are separate
// and share none of this state.
static_assert(sizeof(CamOsMsysDmemInfo) == 48, "direct-memory request record");
static_assert(offsetof(CamOsMsysDmemInfo, nLength) == 20, "size field");
// The records go to the driver by address, so a layout change must stop the build rather than
// shift a field. The size field takes bytes 20 to 23, which puts this one at 24 with no gap.
static_assert(offsetof(CamOsMsysDmemInfo, nPhys) == 24, "physical address field");
static_assert(offsetof(CamOsMsysDmemInfo, nRecordLength) == 44, "record length field");
static_assert(sizeof(CamOsMsysAddrTranslation) == 16, "address conversion record");

namespace {

// One block handed out. The record is kept whole because the release request passes it back to the
// driver. A null virt marks a block that is already unmapped but whose release has not succeeded.
struct DmemNode {
    uint64_t phys;
    void *virt;
    CamOsMsysDmemInfo record;
    std::string name;
    uint32_t size;
};

std::mutex g_dmem_mu;
// The list is built on first use, so it does not depend on the order in which static objects are
// constructed. The reference is unprotected: hold g_dmem_mu for as long as it or an iterator into
// it is in use.
std::list<DmemNode> &dmem_list() {
    static std::list<DmemNode> l;
    return l;
}

// Descriptors closed on every path out.
struct Fd {
    // A negative value means the open failed, and the destructor then closes nothing.
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) board_close(fd);
    }
    // A copy would close the same number twice, the second time perhaps hitting a descriptor
    // opened in between.
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

int open_msys() { return board_open("/dev/msys", O_RDWR | O_DSYNC | O_CLOEXEC); }

// Undoes a granted request on the failure paths of CamOsDirectMemAlloc. The result is dropped
// because the caller is already returning an error.
void release_record(int msys, CamOsMsysDmemInfo *rec) {
    board_ioctl(msys, IOCTL_MSYS_RELEASE_DMEM, rec);
}

// One address conversion; false when the request fails.
bool convert(int msys, unsigned long code, uint64_t in, uint64_t *out) {
    CamOsMsysAddrTranslation t{};
    t.nVersion = CAM_OS_MSYS_VERSION;
    t.nAddr = in;
    t.nRecordLength = sizeof t;
    if (board_ioctl(msys, code, &t) != 0) return false;
    // The driver answers in the low word.
    uint64_t addr = t.nAddr;
    *out = addr & 0xFFFFFFFFull;
    return true;
}

// Opens the device for a single conversion and prints the caller's function name. Failure gives 0,
// so callers should treat 0 as no address. The result never exceeds 32 bits, since convert masks
// it: an answer of 0x120000000 comes out as 0x20000000.
uint64_t convert_once(unsigned long code, uint64_t in, const char *fn, const char *fail_text) {
    Fd msys(open_msys());
    if (msys.fd < 0) {
        CamOsPrintf("%s open /dev/msys failed!!\n", fn);
        return 0;
    }
    uint64_t out = 0;
    if (!convert(msys.fd, code, in, &out)) {
        CamOsPrintf("%s %s Failed!!\n", fn, fail_text);
        return 0;
    }
    return out;
}

}  // namespace

// Names identify live blocks, so a name already in the list is refused with the outputs cleared.
// The later failures leave the outputs untouched. miu_out may be null.
extern "C" int CamOsDirectMemAlloc(const char *name, uint32_t size, void **virt_out, uint64_t *phys_out,
                                   uint64_t *miu_out) {
    const char *fn = __FUNCTION__;
    if (!name || !virt_out || !phys_out) return CAM_OS_PARAM_ERR;
    {
        std::lock_guard<std::mutex> lk(g_dmem_mu);
        for (const DmemNode &n : dmem_list()) {
            // A node whose mapping is gone does not block its name, even if its release failed and
            // it is still listed.
            if (n.phys && n.virt && n.name == name) {
                CamOsPrintf("%s request same dmem name: %s\n", fn, name);
                *virt_out = nullptr;
                *phys_out = 0;
                if (miu_out) *miu_out = 0;
                return CAM_OS_PARAM_ERR;
            }
        }
    }
    Fd msys(open_msys());
    if (msys.fd < 0) {
        CamOsPrintf("%s open /dev/msys failed!!\n", fn);
        return CAM_OS_FAIL;
    }
    Fd mem(board_open("/dev/mem", O_RDWR | O_DSYNC | O_CLOEXEC));
    if (mem.fd < 0) {
        CamOsPrintf("%s open /dev/mem failed!!\n", fn);
        return CAM_OS_FAIL;
    }
    CamOsMsysDmemInfo rec{};
    rec.nVersion = CAM_OS_MSYS_VERSION;
    // The record was zeroed and its last byte is never written, so the name stays terminated. A
    // longer name is cut for the driver, while the list keeps it in full.
    std::strncpy(rec.szName, name, sizeof rec.szName - 1);
    rec.nLength = size;
    rec.nRecordLength = sizeof rec;
    if (board_ioctl(msys.fd, IOCTL_MSYS_REQUEST_DMEM, &rec) != 0) {
        CamOsPrintf("%s [%s][%d]Request Direct Memory Failed!!\n", fn, name, static_cast<int>(size));
        return CAM_OS_FAIL;
    }
    // A smaller grant is still a grant and has to be given back: asking for 8192 and getting 4096
    // releases the 4096 and fails.
    if (rec.nLength < size) {
        release_record(msys.fd, &rec);
        CamOsPrintf("%s [%s]Request Direct Memory Failed!! because dmem size <%d>smaller than <%d>\n", fn, name,
                    static_cast<int>(rec.nLength), static_cast<int>(size));
        return CAM_OS_FAIL;
    }
    uint64_t phys = rec.nPhys;
    uint64_t miu = 0;
    // Done before mapping, so a failure here only has the driver's record to undo.
    if (!convert(msys.fd, IOCTL_MSYS_PHYS_TO_MIU, phys, &miu)) {
        release_record(msys.fd, &rec);
        CamOsPrintf("%s [%s][%d]IOCTL_MSYS_PHYS_TO_MIU Failed!!\n", fn, name, static_cast<int>(size));
        return CAM_OS_FAIL;
    }
    // Maps the granted length, which may be more than was asked for. The same length is stored in
    // the node, so the later unmap covers the whole mapping.
    void *va = board_mmap(nullptr, rec.nLength, PROT_READ | PROT_WRITE, MAP_SHARED, mem.fd,
                          static_cast<off_t>(phys));
    if (va == MAP_FAILED) {
        // Saved first, because the release request and the print may overwrite errno.
        int e = errno;
        release_record(msys.fd, &rec);
        CamOsPrintf("%s failed!! physAddr<0x%x> size<0x%x> errno<%d, %s> \n", fn, static_cast<unsigned>(phys),
                    rec.nLength, e, strerror(e));
        return CAM_OS_FAIL;
    }
    *virt_out = va;
    *phys_out = phys;
    if (miu_out) *miu_out = miu;
    CamOsPrintf("%s <%s> physAddr<0x%x> size<%d>\n", fn, name, static_cast<unsigned>(phys),
                static_cast<int>(rec.nLength));
    std::lock_guard<std::mutex> lk(g_dmem_mu);
    dmem_list().push_back(DmemNode{phys, va, rec, name, rec.nLength});
    return CAM_OS_OK;
}

// Takes the mapped address or the physical address cast to a pointer. The size argument is
// ignored, as the node holds the real length. A null pointer counts as already released.
extern "C" int CamOsDirectMemRelease(void *ptr, uint32_t) {
    const char *fn = __FUNCTION__;
    if (!ptr) return CAM_OS_OK;
    Fd msys(open_msys());
    if (msys.fd < 0) {
        CamOsPrintf("%s open /dev/msys failed!!\n", fn);
        return CAM_OS_FAIL;
    }
    // Held to the end, so two threads releasing the same block cannot both find its node.
    std::lock_guard<std::mutex> lk(g_dmem_mu);
    auto &l = dmem_list();
    auto key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(ptr));
    auto it = l.begin();
    for (; it != l.end(); ++it)
        if (it->virt == ptr || it->phys == key) break;
    if (it == l.end()) {
        CamOsPrintf("%s find Msys_DMEM_Info node failed!! <0x%08X>\n", fn, static_cast<unsigned>(key));
        return CAM_OS_FAIL;
    }
    if (it->virt) {
        if (board_munmap(it->virt, it->size) != 0) {
            int e = errno;
            CamOsPrintf("%s munmap failed!! <0x%08X> size<%d> err<%d> errno<%d, %s>\n", fn,
                        static_cast<unsigned>(reinterpret_cast<uintptr_t>(it->virt)), static_cast<int>(it->size),
                        -1, e, strerror(e));
        }
        // The mapping is gone either way: the node must not offer it again.
        it->virt = nullptr;
    }
    // On failure the node stays listed with its mapping gone. A later call can then retry with the
    // physical address only, and skips the unmap.
    if (board_ioctl(msys.fd, IOCTL_MSYS_RELEASE_DMEM, &it->record) != 0) {
        CamOsPrintf("%s : IOCTL_MSYS_RELEASE_DMEM error physAddr<0x%x>\n", fn, static_cast<unsigned>(it->phys));
        return CAM_OS_FAIL;
    }
    // Copied out because the lambda must not refer to a node that remove_if is destroying.
    uint64_t phys = it->phys;
    l.remove_if([&](const DmemNode &n) { return n.phys == phys; });
    return CAM_OS_OK;
}

extern "C" int CamOsDirectMemFlush(void) {
    Fd msys(open_msys());
    if (msys.fd < 0) {
        CamOsPrintf("%s open /dev/msys failed!!\n", __FUNCTION__);
        return CAM_OS_FAIL;
    }
    // The argument is the number 1 itself, not the address of a record as in the other requests.
    if (board_ioctl(msys.fd, IOCTL_MSYS_FLUSH_MEMORY, reinterpret_cast<void *>(1)) != 0) {
        CamOsPrintf("%s IOCTL_MSYS_FLUSH_MEMORY Failed!!\n", __FUNCTION__);
        return CAM_OS_FAIL;
    }
    return CAM_OS_OK;
}

// Prints the low 32 bits of each address; a block that is unmapped but not released shows as
// 0x00000000.
extern "C" int CamOsDirectMemStat(void) {
    std::lock_guard<std::mutex> lk(g_dmem_mu);
    for (const DmemNode &n : dmem_list())
        CamOsPrintf("%s memory allocated 0x%08X %s\n", __FUNCTION__,
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(n.virt)), n.name.c_str());
    return CAM_OS_OK;
}

extern "C" uint64_t CamOsDirectMemPhysToMiu(uint64_t phys) {
    return convert_once(IOCTL_MSYS_PHYS_TO_MIU, phys, __FUNCTION__, "IOCTL_MSYS_PHYS_TO_MIU");
}

extern "C" uint64_t CamOsDirectMemMiuToPhys(uint64_t miu) {
    return convert_once(IOCTL_MSYS_MIU_TO_PHYS, miu, __FUNCTION__, "IOCTL_MSYS_MIU_TO_PHYS");
}

extern "C" uint64_t CamOsDirectMemPhysToVirt(uint64_t) {
    CAM_OS_MSG("not support in LINUX USER");
    return 0;
}

extern "C" uint64_t CamOsDirectMemVirtToPhys(void *) {
    CAM_OS_MSG("not support in LINUX USER");
    return 0;
}

// Addresses below 0x10000000 are refused: 0x0FFFFFFF gives null, while 0x10000000 goes on to the
// conversion. The mapping is made at the converted address, not at the one passed in. As it never
// enters the block list, end it with CamOsPhyMemUnMap and the same length.
extern "C" void *CamOsPhyMemMap(uint64_t phys, uint32_t len) {
    const char *fn = __FUNCTION__;
    if (phys < 0x10000000ull) {
        CAM_OS_MSG("wrong addr");
        CamOsPrintf("%s input MIU addr 0x%08X\n", fn, static_cast<unsigned>(phys));
        return nullptr;
    }
    Fd msys(open_msys());
    if (msys.fd < 0) {
        CamOsPrintf("%s open /dev/msys failed!!\n", fn);
        return nullptr;
    }
    uint64_t miu = 0;
    if (!convert(msys.fd, IOCTL_MSYS_PHYS_TO_MIU, phys, &miu)) {
        CamOsPrintf("%s IOCTL_MSYS_PHYS_TO_MIU Failed!!\n", fn);
        return nullptr;
    }
    // The descriptors are closed once the mapping is made; it stays valid.
    Fd mem(board_open("/dev/mem", O_RDWR | O_DSYNC | O_CLOEXEC));
    if (mem.fd < 0) {
        CamOsPrintf("%s open /dev/mem failed!!\n", fn);
        return nullptr;
    }
    void *va = board_mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, mem.fd, static_cast<off_t>(miu));
    return va == MAP_FAILED ? nullptr : va;
}

// Failure is only printed, as there is no result to return it in.
extern "C" void CamOsPhyMemUnMap(void *va, uint32_t len) {
    int r = board_munmap(va, len);
    if (r != 0) {
        int e = errno;
        CamOsPrintf("%s munmap failed!! <0x%08X> size<%d> err<%d> errno<%d, %s>\n", __FUNCTION__,
                    static_cast<unsigned>(reinterpret_cast<uintptr_t>(va)), static_cast<int>(len), r, e,
                    strerror(e));
    }
}

// ---- Properties ---------------------------------------------------------------
// The property library is loaded for each call and unloaded after it.

extern "C" int CamOsPropertySet(const char *key, const char *value) {
    // Each successful load needs its own dlclose on every path out, or the library's reference
    // count grows with each call.
    void *lib = board_dlopen("libat.so", RTLD_NOW);
    if (!lib) {
        CamOsPrintf("%s : load libat.so error\n", __FUNCTION__);
        return CAM_OS_FAIL;
    }
    using SetFn = int (*)(const char *, const char *);
    auto set = reinterpret_cast<SetFn>(dlsym(lib, "property_set"));
    if (!set) {
        // The error text is read before dlclose, which may replace it.
        CamOsPrintf("%s : dlsym property_set failed, %s\n", __FUNCTION__, dlerror());
        dlclose(lib);
        return CAM_OS_FAIL;
    }
    set(key, value);
    dlclose(lib);
    return CAM_OS_OK;
}

// CAM_OS_OK means that property_get was found and called; its own result is not passed on. No
// buffer size is handed over, so value must be large enough for whatever the library writes.
extern "C" int CamOsPropertyGet(const char *key, char *value, const char *def) {
    void *lib = board_dlopen("libat.so", RTLD_NOW);
    if (!lib) {
        CamOsPrintf("%s : load libat.so error\n", __FUNCTION__);
        return CAM_OS_FAIL;
    }
    using GetFn = int (*)(const char *, char *, const char *);
    auto get = reinterpret_cast<GetFn>(dlsym(lib, "property_get"));
    if (!get) {
        CamOsPrintf("%s : dlsym property_get failed, %s\n", __FUNCTION__, dlerror());
        dlclose(lib);
        return CAM_OS_FAIL;
    }
    get(key, value, def);
    dlclose(lib);
    return CAM_OS_OK;
}
