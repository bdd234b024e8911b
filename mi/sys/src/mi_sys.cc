// Media interface, system module: every call is one request on "/dev/mi_sys"
// except the pollable descriptor, which also opens "/dev/mi_poll".
#include "mi_sys.h"

#include "board/board.h"
#include "mi_frame.h"
#include "mi_payload.h"
#include "mi_sys_payload.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

// Turns each system-module call into a zeroed payload, one request through sys_request and, where
// there is an answer, a copy from that payload to the caller. Null ports are sent as zero ports
// and null outputs are skipped in the calls that copy answers out. The calls differ in whether
// outputs are stored only on 0 or whatever the result, so callers should test the result first.
// MI_SYS_GetFd is the exception to the single request: it looks up, or builds and registers, a
// pollable descriptor that MI_SYS_CloseFd later releases. The last functions handle raw picture
// files and do not use the driver.
static_assert(sizeof(MI_ChnPort) == 16, "channel port");
static_assert(sizeof(MI_IoctlDesc) == 16, "request descriptor");
static_assert(sizeof(MI_SYS_PortBufInfo) == 136, "port buffer info");
// The driver and this process must agree on these positions byte for byte, so moving a field stops
// the build here instead of corrupting buffers at run time.
static_assert(offsetof(MI_SYS_PortBufInfo, u64DataAddr) == 32, "data address");
static_assert(offsetof(MI_SYS_PortBufInfo, u32Len) == 48, "data length");
static_assert(offsetof(MI_SYS_PortBufInfo, u32Seq) == 64, "sequence");
static_assert(sizeof(MI_SYS_BindPayload) == 48, "bind");
static_assert(sizeof(MI_SYS_MmapPayload) == 24, "mmap");
static_assert(sizeof(MI_SYS_VirtRangePayload) == 16, "virtual range");
static_assert(sizeof(MI_SYS_Req0CPayload) == 16, "0x0c");
static_assert(sizeof(MI_SYS_Req0DPayload) == 8, "0x0d");
static_assert(sizeof(MI_SYS_ChnNamePayload) == 76, "channel name");
static_assert(sizeof(MI_SYS_GetChnNamePayload) == 80, "get channel name");
static_assert(sizeof(MI_SYS_GetInputBufPayload) == 208, "input buffer");
static_assert(offsetof(MI_SYS_GetInputBufPayload, stInfo) == 56, "input buffer info");
static_assert(offsetof(MI_SYS_GetInputBufPayload, u32Handle) == 192, "input buffer handle");
static_assert(offsetof(MI_SYS_GetInputBufPayload, u32Magic) == 200, "input buffer magic");
static_assert(sizeof(MI_SYS_PutInputBufPayload) == 152, "put input buffer");
static_assert(offsetof(MI_SYS_PutInputBufPayload, u32Flag) == 144, "put input flag");
static_assert(sizeof(MI_SYS_GetOutputBufPayload) == 168, "output buffer");
static_assert(offsetof(MI_SYS_GetOutputBufPayload, u32Handle) == 152, "output handle");
static_assert(offsetof(MI_SYS_GetOutputBufPayload, u32Magic) == 160, "output magic");
static_assert(sizeof(MI_SYS_PortDepthPayload) == 24, "depth");
static_assert(sizeof(MI_SYS_PortValuePayload) == 20, "port value");
static_assert(sizeof(MI_SYS_Req1BPayload) == 20, "0x1b");
static_assert(sizeof(MI_SYS_MmaAllocPayload) == 48, "mma alloc");
static_assert(offsetof(MI_SYS_MmaAllocPayload, u64PhyAddr) == 40, "mma address");
static_assert(sizeof(MI_SYS_Req25Payload) == 60, "0x25");
static_assert(sizeof(MI_SYS_Req27Payload) == 24, "0x27");
static_assert(sizeof(MI_SYS_Req28Payload) == 120, "0x28");
static_assert(sizeof(MI_SYS_Req29Payload) == 224, "0x29");
static_assert(sizeof(MI_SYS_PrivAllocPayload) == 64, "private alloc");
static_assert(sizeof(MI_SYS_PrivFreePayload) == 24, "private free");
static_assert(sizeof(MI_SYS_Req2CPayload) == 24, "0x2c");

namespace {

// Reported when a step on this side fails, such as opening the poll device; results of single
// requests are passed on as they come.
const MI_S32 kSysFailed = MI_ERR_CODE(E_MI_MODULE_ID_SYS, E_MI_ERR_FAILED);

int sys_request(unsigned long code, void *payload) { return _MI_FrameIoctl(MI_FRAME_SYS, code, payload); }

using mi_payload::port_or_zero;

// Common body of bind, extended bind and unbind, which differ only in the request code and in
// which of the last four words are zero.
MI_S32 bind_request(unsigned long code, const MI_ChnPort *src, const MI_ChnPort *dst, MI_U32 src_rate,
                    MI_U32 dst_rate, MI_U32 type, MI_U32 param) {
    MI_SYS_BindPayload p{};
    p.stSrc = port_or_zero(src);
    p.stDst = port_or_zero(dst);
    p.u32SrcFrmrate = src_rate;
    p.u32DstFrmrate = dst_rate;
    p.u32BindType = type;
    p.u32BindParam = param;
    return sys_request(code, &p);
}

// Heap names: at most 31 characters; "name#sub" is sent as "name", NUL,
// "sub" with the suffix index pointing at "sub".
void fill_heap_name(char field[MI_SYS_HEAP_NAME_LEN], MI_U32 *suffix, const char *name) {
    // Clearing the whole field supplies the NUL after the name and keeps stale bytes out of the
    // payload.
    std::memset(field, 0, MI_SYS_HEAP_NAME_LEN);
    *suffix = 0;
    // A null name leaves the field and the index zero.
    if (!name) return;
    // One byte is held back for the NUL, so a name of 40 characters is cut to its first 31.
    size_t n = strnlen(name, MI_SYS_HEAP_NAME_LEN - 1);
    std::memcpy(field, name, n);
    // Only the first '#' splits the name. With "heap#a" it is found at index 4, becomes a NUL, and
    // the index is 4 + 1 = 5, where "a" begins. As the search runs on the cut name, a '#' beyond
    // 31 characters has no effect.
    char *hash = static_cast<char *>(std::memchr(field, '#', n));
    if (hash) {
        *hash = '\0';
        *suffix = static_cast<MI_U32>(hash - field + 1);
    }
}

}  // namespace

extern "C" MI_S32 MI_SYS_Init(void) {
    MI_SYS_U32Payload p{};
    return sys_request(MI_SYS_IOC_INIT, &p);
}

extern "C" MI_S32 MI_SYS_Exit(void) {
    MI_SYS_U32Payload p{};
    return sys_request(MI_SYS_IOC_EXIT, &p);
}

extern "C" MI_S32 _MI_SYS_InitModule(void *) {
    // A missing descriptor ends the start with 31 before any request is made.
    if (_MI_SYS_GetDevFd() < 0) return 31;
    return MI_SYS_Init();
}

extern "C" MI_S32 _MI_SYS_ExitModule(void) {
    (void)MI_SYS_Exit();
    // The exit result is dropped on purpose, so the device is closed even if the driver refused
    // the exit.
    return _MI_FrameCloseDev(MI_FRAME_SYS);
}

extern "C" MI_S32 MI_SYS_BindChnPort(const MI_ChnPort *src, const MI_ChnPort *dst, MI_U32 src_rate,
                                     MI_U32 dst_rate) {
    // The bind type and parameter are reserved for this request and go out as 0; use the extended
    // call to set them.
    return bind_request(MI_SYS_IOC_BIND, src, dst, src_rate, dst_rate, 0, 0);
}

extern "C" MI_S32 MI_SYS_BindChnPortEx(const MI_ChnPort *src, const MI_ChnPort *dst, MI_U32 src_rate,
                                       MI_U32 dst_rate, MI_U32 type, MI_U32 param) {
    return bind_request(MI_SYS_IOC_BIND_EX, src, dst, src_rate, dst_rate, type, param);
}

extern "C" MI_S32 MI_SYS_UnbindChnPort(const MI_ChnPort *src, const MI_ChnPort *dst) {
    // The two ports alone identify the bind; the rates are sent as 0.
    return bind_request(MI_SYS_IOC_UNBIND, src, dst, 0, 0, 0, 0);
}

extern "C" MI_S32 MI_SYS_GetBindSource(const MI_ChnPort *dst, MI_ChnPort *src) {
    MI_SYS_BindPayload p{};
    // Only the destination is filled in; the driver answers in the source half of the same record.
    p.stDst = port_or_zero(dst);
    MI_S32 r = sys_request(MI_SYS_IOC_GET_BIND_SOURCE, &p);
    if (r == 0 && src) *src = p.stSrc;
    return r;
}

extern "C" MI_S32 MI_SYS_GetInfoRecord(MI_U8 info[128]) {
    // The caller's buffer is the payload.
    return sys_request(MI_SYS_IOC_GET_INFO_RECORD, info);
}

// The caller's variable is itself the payload, with no copy in between, so there is no null check
// and no separate store on success.
extern "C" MI_S32 MI_SYS_GetU64(MI_U64 *value) { return sys_request(MI_SYS_IOC_GET_U64, value); }
extern "C" MI_S32 MI_SYS_GetU64B(MI_U64 *value) { return sys_request(MI_SYS_IOC_GET_U64B, value); }

extern "C" MI_S32 MI_SYS_SetU64A(MI_U64 value) {
    MI_SYS_U64Payload p{value};
    return sys_request(MI_SYS_IOC_SET_U64A, &p);
}

extern "C" MI_S32 MI_SYS_SetU64B(MI_U64 value) {
    MI_SYS_U64Payload p{value};
    return sys_request(MI_SYS_IOC_SET_U64B, &p);
}

extern "C" MI_S32 MI_SYS_Mmap(MI_PHY phy, MI_U32 size, void **virt, MI_BOOL cached) {
    MI_SYS_MmapPayload p{};
    // Any non-zero flag is reduced to 1 before it is sent.
    p.u32Cached = cached ? 1u : 0u;
    p.u32Size = size;
    p.u64PhyAddr = phy;
    MI_S32 r = sys_request(MI_SYS_IOC_MMAP, &p);
    // Stored even after a failure. The payload began as zeros, so the caller gets a null pointer
    // if the driver wrote no address.
    if (virt) *virt = reinterpret_cast<void *>(static_cast<uintptr_t>(p.u64VirtAddr));
    return r;
}

// The size is sent with the address, so the caller has to remember the length it mapped.
extern "C" MI_S32 MI_SYS_Munmap(void *virt, MI_U32 size) {
    MI_SYS_VirtRangePayload p{};
    p.u64VirtAddr = reinterpret_cast<uintptr_t>(virt);
    p.u32Size = size;
    return sys_request(MI_SYS_IOC_MUNMAP, &p);
}

// Takes the process address from MI_SYS_Mmap, not the physical one, and therefore has to be called
// before the range is unmapped.
extern "C" MI_S32 MI_SYS_FlushCache(void *virt, MI_U32 size) {
    MI_SYS_VirtRangePayload p{};
    p.u64VirtAddr = reinterpret_cast<uintptr_t>(virt);
    p.u32Size = size;
    return sys_request(MI_SYS_IOC_FLUSH_CACHE, &p);
}

extern "C" MI_S32 MI_SYS_MMA_Alloc(const char *heap, MI_U32 size, MI_PHY *phy) {
    MI_SYS_MmaAllocPayload p{};
    fill_heap_name(p.szName, &p.u32SuffixIndex, heap);
    p.u32Size = size;
    MI_S32 r = sys_request(MI_SYS_IOC_MMA_ALLOC, &p);
    // The caller's address is left as it was when the allocation fails.
    if (r == 0 && phy) *phy = p.u64PhyAddr;
    return r;
}

// The physical address is all that is sent; neither the size nor the heap name is needed to free
// the memory.
extern "C" MI_S32 MI_SYS_MMA_Free(MI_PHY phy) {
    MI_SYS_U64Payload p{phy};
    return sys_request(MI_SYS_IOC_MMA_FREE, &p);
}

extern "C" MI_S32 MI_SYS_PrivAlloc(MI_U32 a, MI_U32 b, MI_U32 c, const char *name, MI_U32 size, MI_PHY *phy,
                                   MI_BOOL flag) {
    MI_SYS_PrivAllocPayload p{};
    // Unlike MI_SYS_MMA_Alloc, a null name is replaced by the default. That name has no '#', so
    // its suffix index is 0. A given name is cut and split by the same rules as a heap name.
    fill_heap_name(p.szName, &p.u32SuffixIndex, name ? name : MI_SYS_PRIV_ALLOC_DEFAULT_NAME);
    p.u32Size = size;
    p.u32A = a;
    p.u32B = b;
    p.u32C = c;
    p.u32Flag = flag ? 1u : 0u;
    MI_S32 r = sys_request(MI_SYS_IOC_PRIV_ALLOC, &p);
    if (r == 0 && phy) *phy = p.u64PhyAddr;
    return r;
}

// Sends the same three words as the allocation along with the address, so the caller has to keep
// them until the memory is freed.
extern "C" MI_S32 MI_SYS_PrivFree(MI_U32 a, MI_U32 b, MI_U32 c, MI_PHY phy) {
    MI_SYS_PrivFreePayload p{};
    p.u64PhyAddr = phy;
    p.u32A = a;
    p.u32B = b;
    p.u32C = c;
    return sys_request(MI_SYS_IOC_PRIV_FREE, &p);
}

extern "C" MI_S32 MI_SYS_SetChnName(MI_U32 a, MI_U32 b, MI_U32 c, const char *name) {
    MI_SYS_ChnNamePayload p{};
    p.u32A = a;
    p.u32B = b;
    p.u32C = c;
    // The name travels with its NUL: at most 63 characters.
    if (name) std::memcpy(p.szName, name, strnlen(name, sizeof p.szName - 1));
    return sys_request(MI_SYS_IOC_SET_CHN_NAME, &p);
}

extern "C" MI_S32 MI_SYS_GetChnName(MI_U32 a, MI_U32 b, MI_U32 c, char *buf, MI_U32 buf_len) {
    MI_SYS_GetChnNamePayload p{};
    p.u32A = a;
    p.u32B = b;
    p.u32C = c;
    // The driver is given the caller's full length, even when it is above the 64 bytes of the name
    // field.
    p.u32BufLen = buf_len;
    MI_S32 r = sys_request(MI_SYS_IOC_GET_CHN_NAME, &p);
    // With a length of 16 only 16 bytes are copied, with 100 only 64. No NUL is added, so a caller
    // with a short buffer must terminate the text itself.
    if (buf) std::memcpy(buf, p.szName, std::min<size_t>(sizeof p.szName, buf_len));
    return r;
}

extern "C" MI_S32 MI_SYS_GetInputPortBuf(const MI_ChnPort *port, const MI_U8 request[40],
                                         MI_SYS_PortBufInfo *info, MI_U32 *handle, MI_U32 value) {
    MI_SYS_GetInputBufPayload p{};
    p.stPort = port_or_zero(port);
    // Exactly 40 bytes are read from the caller; a null request is sent as zeros.
    if (request) std::memcpy(p.au8Request, request, sizeof p.au8Request);
    p.u32Value = value;
    p.u32Magic = 0x80000000u;
    MI_S32 r = sys_request(MI_SYS_IOC_GET_INPUT_BUF, &p);
    // Info and handle are stored whatever the result and are zero if the driver wrote nothing;
    // test the result before using them.
    if (info) *info = p.stInfo;
    if (handle) *handle = p.u32Handle;
    return r;
}

// Gives back a buffer taken with MI_SYS_GetInputPortBuf. The info goes back with the handle
// because the driver's own bytes in it have to return unchanged, so start from the record that was
// received.
extern "C" MI_S32 MI_SYS_PutInputPortBuf(MI_U32 handle, const MI_SYS_PortBufInfo *info, MI_BOOL flag) {
    MI_SYS_PutInputBufPayload p{};
    p.u32Handle = handle;
    if (info) p.stInfo = *info;
    p.u32Flag = flag ? 1u : 0u;
    return sys_request(MI_SYS_IOC_PUT_INPUT_BUF, &p);
}

extern "C" MI_S32 MI_SYS_GetOutputPortBuf(const MI_ChnPort *port, MI_SYS_PortBufInfo *info, MI_U32 *handle) {
    MI_SYS_GetOutputBufPayload p{};
    p.stPort = port_or_zero(port);
    // This word differs from the one sent for input buffers, 0x80000000, and must stay paired with
    // its request.
    p.u32Magic = 0xA0000000u;
    MI_S32 r = sys_request(MI_SYS_IOC_GET_OUTPUT_BUF, &p);
    if (info) *info = p.stInfo;
    if (handle) *handle = p.u32Handle;
    return r;
}

// Unlike an input buffer, an output buffer is returned by its handle alone, so the handle from
// MI_SYS_GetOutputPortBuf has to be kept.
extern "C" MI_S32 MI_SYS_PutOutputPortBuf(MI_U32 handle) {
    MI_SYS_U32Payload p{handle};
    return sys_request(MI_SYS_IOC_PUT_OUTPUT_BUF, &p);
}

extern "C" MI_S32 MI_SYS_SetChnOutputPortDepth(const MI_ChnPort *port, MI_U32 user_depth, MI_U32 buf_depth) {
    MI_SYS_PortDepthPayload p{};
    p.stPort = port_or_zero(port);
    p.u32UserFrameDepth = user_depth;
    p.u32BufQueueDepth = buf_depth;
    return sys_request(MI_SYS_IOC_SET_PORT_DEPTH, &p);
}

extern "C" MI_S32 MI_SYS_GetChnOutputPortDepth(const MI_ChnPort *port, MI_U32 *user_depth, MI_U32 *buf_depth) {
    MI_SYS_PortDepthPayload p{};
    p.stPort = port_or_zero(port);
    MI_S32 r = sys_request(MI_SYS_IOC_GET_PORT_DEPTH, &p);
    // Both depths are stored even on failure; they are 0 then if the driver left the payload
    // untouched.
    if (user_depth) *user_depth = p.u32UserFrameDepth;
    if (buf_depth) *buf_depth = p.u32BufQueueDepth;
    return r;
}

extern "C" MI_S32 MI_SYS_GetFd(const MI_ChnPort *port, MI_S32 *fd_out) {
    MI_SYS_PortValuePayload p{};
    p.stPort = port_or_zero(port);
    // A descriptor already registered for the port is returned as it is, so repeated calls share
    // one descriptor and closing it ends it for all of them.
    if (sys_request(MI_SYS_IOC_GET_FD, &p) == 0) {
        if (fd_out) *fd_out = static_cast<MI_S32>(p.u32Value);
        return 0;
    }
    // Nothing is registered yet, so one is built in order: open the poll device, fetch the port's
    // poll id, attach the descriptor to it, register it with the driver. O_CLOEXEC keeps it out of
    // programs started by exec.
    int fd = board_open("/dev/mi_poll", O_RDWR | O_CLOEXEC);
    if (fd < 0) return kSysFailed;
    MI_SYS_PortValuePayload id{};
    id.stPort = p.stPort;
    if (sys_request(MI_SYS_IOC_GET_POLL_ID, &id) != 0) {
        // Before the attach a plain close is enough; the later failures go through MI_SYS_CloseFd,
        // which also sends the driver its close request.
        board_close(fd);
        return kSysFailed;
    }
    // The attach request takes the poll id itself as its argument.
    void *poll_id = reinterpret_cast<void *>(static_cast<uintptr_t>(id.u32Value));
    if (board_ioctl(fd, MI_POLL_IOC_ATTACH, poll_id) != 0) {
        MI_SYS_CloseFd(fd);
        return kSysFailed;
    }
    // Registration comes last, so that the lookup at the top can only find a descriptor that is
    // already attached.
    MI_SYS_PortValuePayload reg{};
    reg.stPort = p.stPort;
    reg.u32Value = static_cast<MI_U32>(fd);
    if (sys_request(MI_SYS_IOC_SET_FD, &reg) != 0) {
        MI_SYS_CloseFd(fd);
        return kSysFailed;
    }
    // The output is written only on success; every failing path above leaves it unchanged.
    if (fd_out) *fd_out = fd;
    return 0;
}

extern "C" MI_S32 MI_SYS_CloseFd(MI_S32 fd) {
    // The driver is told first, while the descriptor number still belongs to this port; once
    // closed, the number could be given to another file.
    MI_SYS_U32Payload p{static_cast<MI_U32>(fd)};
    MI_S32 r = sys_request(MI_SYS_IOC_CLOSE_FD, &p);
    // The descriptor is closed whatever the driver said. A failing close is
    // reported only when the request succeeded: OR-ing two codes would make
    // a code that names neither.
    if (board_close(fd) != 0 && r == 0) r = kSysFailed;
    return r;
}

extern "C" MI_S32 MI_SYS_Request0C(MI_U32 value, MI_U64 *out) {
    MI_SYS_Req0CPayload p{};
    p.u32Value = value;
    // Preset to all ones, so a driver that returns 0 without writing a value yields all ones and
    // not a plausible 0.
    p.u64Out = ~0ull;
    MI_S32 r = sys_request(MI_SYS_IOC_REQ_0C, &p);
    if (r == 0 && out) *out = p.u64Out;
    return r;
}

extern "C" MI_S32 MI_SYS_Request0D(MI_U32 value, MI_U16 a, MI_U16 b) {
    MI_SYS_Req0DPayload p{value, a, b};
    return sys_request(MI_SYS_IOC_REQ_0D, &p);
}

extern "C" MI_S32 MI_SYS_Request0E(MI_U32 value, MI_U16 *out) {
    MI_SYS_Req0DPayload p{value, 0, 0};
    MI_S32 r = sys_request(MI_SYS_IOC_REQ_0E, &p);
    // The answer comes back in the first 16-bit half and is stored whatever the result.
    if (out) *out = p.u16A;
    return r;
}

extern "C" MI_S32 MI_SYS_Request1B(MI_U32 value, const MI_ChnPort *port) {
    MI_SYS_Req1BPayload p{};
    p.u32Value = value;
    p.stPort = port_or_zero(port);
    return sys_request(MI_SYS_IOC_REQ_1B, &p);
}

extern "C" MI_S32 MI_SYS_Request20(MI_U32 a, MI_U32 b) {
    MI_SYS_TwoU32Payload p{a, b};
    return sys_request(MI_SYS_IOC_REQ_20, &p);
}

extern "C" MI_S32 MI_SYS_Request22(void) {
    // The call has no argument, yet the request is defined with a 4-byte payload, so a zero word
    // is sent.
    MI_SYS_U32Payload p{0};
    return sys_request(MI_SYS_IOC_REQ_22, &p);
}

extern "C" MI_S32 MI_SYS_Request23(MI_U32 value) {
    MI_SYS_U32Payload p{value};
    return sys_request(MI_SYS_IOC_REQ_23, &p);
}

// Rearranges a tagged record into the fixed request layout. The type in word 0 selects a row of
// kShapes, which says where that type keeps its values, tail word and name.
extern "C" MI_S32 MI_SYS_Request25(const MI_SYS_TaggedRecord *rec) {
    // The type indexes a table of four rows, so a null record or a type above 3 is refused before
    // anything is sent.
    if (!rec || rec->au32Word[0] > 3) return kSysFailed;
    const MI_U32 *w = rec->au32Word;
    MI_SYS_Req25Payload p{};
    p.u32Type = w[0];
    // A byte copy of the record, needed because one field is a single byte and the name is text
    // that starts on a word boundary.
    MI_U8 bytes[sizeof rec->au32Word];
    std::memcpy(bytes, w, sizeof bytes);
    // The first byte in memory of word 1; the other three bytes of that word are not sent.
    p.u32Byte4 = bytes[4];
    // Per type: the first word, how many values follow it, where the
    // trailing word and the name sit.
    struct Shape {
        unsigned values, tail_word, name_word;
        size_t name_max;
    };
    // Type 1, for example, has two values in words 3 and 4, its name from word 5 (byte 20) and its
    // tail in word 13. Type 3 has values in words 3 to 5, its name from word 6 and its tail in
    // word 14. Its name may use all 32 bytes, in which case no NUL follows it.
    static const Shape kShapes[4] = {{0, 2, 3, 31}, {2, 13, 5, 31}, {1, 13, 5, 31}, {3, 14, 6, 32}};
    const Shape &s = kShapes[w[0]];
    // In type 0 word 2 is the tail, so it is not sent a second time as the leading word.
    if (w[0] != 0) p.u32Word = w[2];
    // Values the type does not have stay 0.
    for (unsigned i = 0; i < s.values; ++i) p.au32Value[i] = w[3 + i];
    p.u32Tail = w[s.tail_word];
    const char *name = reinterpret_cast<const char *>(bytes + 4 * s.name_word);
    // Bytes left from the start of the name to the end of the record: 60 - 24 = 36 for type 3. It
    // bounds the search for the NUL, so a changed row cannot make the copy read past the record.
    size_t avail = sizeof bytes - 4 * s.name_word;
    std::memcpy(p.szName, name, strnlen(name, std::min(s.name_max, avail)));
    return sys_request(MI_SYS_IOC_REQ_25, &p);
}

extern "C" MI_S32 MI_SYS_Request26(MI_U32 a, MI_U32 b, MI_U32 c, MI_U32 d) {
    MI_SYS_Req26Payload p{{a, b, c, d}};
    return sys_request(MI_SYS_IOC_REQ_26, &p);
}

extern "C" MI_S32 MI_SYS_Request27(MI_U32 a, MI_U32 b, MI_U32 c, MI_U32 d, MI_U32 e) {
    MI_SYS_Req27Payload p{{a, b, c, d, e}, 0};
    return sys_request(MI_SYS_IOC_REQ_27, &p);
}

// Reads exactly 104 and 8 bytes from the caller; a null record is sent as zeros.
extern "C" MI_S32 MI_SYS_Request28(const MI_U8 rec_a[104], MI_U32 value, const MI_U8 rec_b[8]) {
    MI_SYS_Req28Payload p{};
    if (rec_a) std::memcpy(p.au8RecA, rec_a, sizeof p.au8RecA);
    p.u32Value = value;
    if (rec_b) std::memcpy(p.au8RecB, rec_b, sizeof p.au8RecB);
    return sys_request(MI_SYS_IOC_REQ_28, &p);
}

extern "C" MI_S32 MI_SYS_Request29(const MI_U8 rec_a[104], const MI_U8 rec_b[8], const MI_U8 rec_c[104],
                                   const MI_U8 rec_d[8]) {
    MI_SYS_Req29Payload p{};
    // Each record is optional on its own: a null one leaves its part zero without moving the
    // others.
    if (rec_a) std::memcpy(p.au8RecA, rec_a, sizeof p.au8RecA);
    if (rec_b) std::memcpy(p.au8RecB, rec_b, sizeof p.au8RecB);
    if (rec_c) std::memcpy(p.au8RecC, rec_c, sizeof p.au8RecC);
    if (rec_d) std::memcpy(p.au8RecD, rec_d, sizeof p.au8RecD);
    return sys_request(MI_SYS_IOC_REQ_29, &p);
}

extern "C" MI_S32 MI_SYS_Request2C(const MI_ChnPort *port, MI_BOOL flag, MI_U32 value) {
    MI_SYS_Req2CPayload p{};
    p.stPort = port_or_zero(port);
    // Any non-zero flag is sent as 1.
    p.u32Flag = flag ? 1u : 0u;
    p.u32Value = value;
    return sys_request(MI_SYS_IOC_REQ_2C, &p);
}

extern "C" MI_S32 MI_SYS_Request2D(MI_U32 value, MI_U32 *out) {
    MI_SYS_TwoU32Payload p{value, 0};
    MI_S32 r = sys_request(MI_SYS_IOC_REQ_2D, &p);
    // The second word goes out as 0 and carries the answer back, which is stored whatever the
    // result.
    if (out) *out = p.u32B;
    return r;
}

// ---- Raw picture files ------------------------------------------------------

extern "C" FILE *open_yuv_file(const char *path, int write) {
    // A null path takes the same route as a failed open: a message is printed and null is
    // returned. Any non-zero write truncates an existing file, as mode "w" does.
    FILE *fp = path ? board_fopen(path, write ? "w" : "r") : nullptr;
    if (!fp) printf("%s:%d fopen fail\n", __FUNCTION__, __LINE__);
    return fp;
}

extern "C" void close_yuv_file(FILE *fp) {
    // A null file is accepted, so the result of a failed open can be passed on; the same holds for
    // the two functions below.
    if (fp) fclose(fp);
}

extern "C" void rewind_yuv_file(FILE *fp) {
    if (fp) fseek(fp, 0, SEEK_SET);
}

// Compares the current position with the position after seeking to the end, so the file has to be
// seekable. An error is printed and answered with 0, which a read loop sees as "not at the end".
extern "C" int is_in_yuv_file_end(FILE *fp) {
    if (!fp) return 0;
    long here = ftell(fp);
    if (here < 0 || fseek(fp, 0, SEEK_END) != 0) {
        printf("%s:%d  fail,error", __FUNCTION__, __LINE__);
        return 0;
    }
    long end = ftell(fp);
    // The position is restored before the end value is checked, so the error path below also
    // leaves it where it was.
    fseek(fp, here, SEEK_SET);
    if (end < 0) {
        printf("%s:%d  fail,error", __FUNCTION__, __LINE__);
        return 0;
    }
    return here == end ? 1 : 0;
}
