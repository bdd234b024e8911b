// Every request code of the system module against the kernel's own _IOR,
// _IOW and _IOWR, and the literal codes of the payloads that carry no
// process address.
#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include "cam_os_wrapper.h"
#include "mi_common.h"
#include "mi_sys_payload.h"

namespace {

// One request code reached by three routes: ours from the module's header, kernel from the
// system's macros, literal as a fixed number. The fixed number still catches a wrong size or
// number entered on both computed sides.
struct Row {
    const char *name;
    unsigned long ours;
    unsigned long kernel;
    unsigned long literal;  // 0: the payload carries a process address
};

// The kernel macros take a type and use its sizeof, so char[len] gives exactly len bytes. For
// example, W(0x02, 48) is 0x40000000 for write, 48 << 16 = 0x300000, 'i' << 8 = 0x6900, plus 2,
// which makes 0x40306902.
#define R(n, len) _IOR('i', n, char[len])
#define W(n, len) _IOW('i', n, char[len])
// Both direction bits are set, so the top digit is C: RW(0x05, 48) gives 0xC0306905.
#define RW(n, len) _IOWR('i', n, char[len])

// The loop below sees only what is listed here, so a new request needs its own row. The numbers
// have gaps: 0x1f and 0x21 are absent, and the board test counts on 0x21 being refused.
const Row kRows[] = {
    {"Init", MI_SYS_IOC_INIT, R(0x00, 4), 0x80046900},
    {"Exit", MI_SYS_IOC_EXIT, R(0x01, 4), 0x80046901},
    {"BindChnPort", MI_SYS_IOC_BIND, W(0x02, 48), 0x40306902},
    {"BindChnPortEx", MI_SYS_IOC_BIND_EX, W(0x03, 48), 0x40306903},
    {"UnbindChnPort", MI_SYS_IOC_UNBIND, W(0x04, 48), 0x40306904},
    {"GetBindSource", MI_SYS_IOC_GET_BIND_SOURCE, RW(0x05, 48), 0xC0306905},
    {"GetInfoRecord", MI_SYS_IOC_GET_INFO_RECORD, R(0x06, 128), 0x80806906},
    {"GetU64", MI_SYS_IOC_GET_U64, R(0x07, 8), 0x80086907},
    {"SetU64A", MI_SYS_IOC_SET_U64A, W(0x08, 8), 0x40086908},
    {"SetU64B", MI_SYS_IOC_SET_U64B, W(0x09, 8), 0x40086909},
    {"Mmap", MI_SYS_IOC_MMAP, RW(0x0a, 24), 0xC018690A},
    {"Munmap", MI_SYS_IOC_MUNMAP, W(0x0b, 16), 0},
    {"Request0C", MI_SYS_IOC_REQ_0C, RW(0x0c, 16), 0xC010690C},
    {"Request0D", MI_SYS_IOC_REQ_0D, W(0x0d, 8), 0x4008690D},
    {"Request0E", MI_SYS_IOC_REQ_0E, RW(0x0e, 8), 0xC008690E},
    {"SetChnName", MI_SYS_IOC_SET_CHN_NAME, W(0x0f, 76), 0x404C690F},
    {"GetChnName", MI_SYS_IOC_GET_CHN_NAME, RW(0x10, 80), 0xC0506910},
    {"GetInputPortBuf", MI_SYS_IOC_GET_INPUT_BUF, RW(0x11, 208), 0xC0D06911},
    {"PutInputPortBuf", MI_SYS_IOC_PUT_INPUT_BUF, W(0x12, 152), 0x40986912},
    {"GetOutputPortBuf", MI_SYS_IOC_GET_OUTPUT_BUF, RW(0x13, 168), 0xC0A86913},
    {"PutOutputPortBuf", MI_SYS_IOC_PUT_OUTPUT_BUF, W(0x14, 4), 0x40046914},
    {"SetChnOutputPortDepth", MI_SYS_IOC_SET_PORT_DEPTH, W(0x15, 24), 0x40186915},
    {"GetChnOutputPortDepth", MI_SYS_IOC_GET_PORT_DEPTH, RW(0x16, 24), 0xC0186916},
    {"GetPollId", MI_SYS_IOC_GET_POLL_ID, RW(0x17, 20), 0xC0146917},
    {"CloseFd", MI_SYS_IOC_CLOSE_FD, W(0x18, 4), 0x40046918},
    {"GetFd", MI_SYS_IOC_GET_FD, RW(0x19, 20), 0xC0146919},
    {"SetFd", MI_SYS_IOC_SET_FD, W(0x1a, 20), 0x4014691A},
    {"Request1B", MI_SYS_IOC_REQ_1B, W(0x1b, 20), 0x4014691B},
    {"MMA_Alloc", MI_SYS_IOC_MMA_ALLOC, RW(0x1c, 48), 0xC030691C},
    {"MMA_Free", MI_SYS_IOC_MMA_FREE, W(0x1d, 8), 0x4008691D},
    {"FlushCache", MI_SYS_IOC_FLUSH_CACHE, W(0x1e, 16), 0},
    {"Request20", MI_SYS_IOC_REQ_20, W(0x20, 8), 0x40086920},
    {"Request22", MI_SYS_IOC_REQ_22, W(0x22, 4), 0x40046922},
    {"Request23", MI_SYS_IOC_REQ_23, R(0x23, 4), 0x80046923},
    {"GetU64B", MI_SYS_IOC_GET_U64B, R(0x24, 8), 0x80086924},
    {"Request25", MI_SYS_IOC_REQ_25, W(0x25, 60), 0x403C6925},
    {"Request26", MI_SYS_IOC_REQ_26, W(0x26, 16), 0x40106926},
    {"Request27", MI_SYS_IOC_REQ_27, W(0x27, 24), 0x40186927},
    {"Request28", MI_SYS_IOC_REQ_28, W(0x28, 120), 0x40786928},
    {"Request29", MI_SYS_IOC_REQ_29, W(0x29, 224), 0x40E06929},
    {"PrivAlloc", MI_SYS_IOC_PRIV_ALLOC, RW(0x2a, 64), 0xC040692A},
    {"PrivFree", MI_SYS_IOC_PRIV_FREE, W(0x2b, 24), 0x4018692B},
    {"Request2C", MI_SYS_IOC_REQ_2C, W(0x2c, 24), 0x4018692C},
    {"Request2D", MI_SYS_IOC_REQ_2D, RW(0x2d, 8), 0xC008692D},
};

TEST(MiIoc, EveryRequestCodeMatchesTheKernelEncoding) {
    for (const Row &r : kRows) {
        // The EXPECT checks go on after a failure, so the name is needed to tell which row failed.
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.kernel, r.ours);
        // Also takes our code apart again: the module's extraction macros must return the same
        // type, size and number that the kernel's encoding holds.
        EXPECT_EQ(static_cast<unsigned>('i'), MI_IOC_TYPEOF(r.ours));
        EXPECT_EQ(_IOC_SIZE(r.kernel), MI_IOC_SIZE(r.ours));
        EXPECT_EQ(_IOC_NR(r.kernel), MI_IOC_NR(r.ours));
        // Munmap and FlushCache have 0 here. Their host codes are pinned in the next test.
        if (r.literal) {
            EXPECT_EQ(r.literal, r.ours);
        }
    }
}

TEST(MiIoc, AddressPayloadsAreWidenedOnTheHost) {
    // The device's 8-byte {u32 address, u32 size} becomes {u64, u32, u32}.
    EXPECT_EQ(0x4010690Bul, MI_SYS_IOC_MUNMAP);
    // The 0x10 in the second byte is the widened size: 8 bytes of address and two 4-byte words
    // make 16.
    EXPECT_EQ(0x4010691Eul, MI_SYS_IOC_FLUSH_CACHE);
    EXPECT_EQ(16u, MI_IOC_SIZE(MI_SYS_IOC_FLUSH_CACHE));
    // Mmap keeps its 24 bytes: the address absorbs the reserved word.
    EXPECT_EQ(0xC018690Aul, MI_SYS_IOC_MMAP);
    // The port buffer requests embed this record, so its size moves the fields behind it. After a
    // 16-byte port, the output request has its handle at 16 + 136 = 152.
    EXPECT_EQ(136u, sizeof(MI_SYS_PortBufInfo));
}

TEST(MiIoc, ExamplesFromOtherModulesUseTheSameEncoding) {
    EXPECT_EQ(0x40306900ul, MI_IOC(MI_IOC_W, 0x00, 48));   // audio input: public attribute
    EXPECT_EQ(0xC0386946ul, MI_IOC(MI_IOC_RW, 0x46, 56));  // video encoder: next pack
    // No direction and no size leave only type and number. Number 0x14 is also a system request,
    // 0x40046914, so the number alone does not identify a request across modules.
    EXPECT_EQ(0x00006914ul, MI_IOC(MI_IOC_NONE, 0x14, 0)); // audio output: no payload
    EXPECT_EQ(static_cast<unsigned long>(_IOWR('i', 0x22, char[12])), MI_IOC(MI_IOC_RW, 0x22, 12));
}

TEST(MiIoc, ResultCodes) {
    // The constant is above 0x7FFFFFFF and therefore unsigned, while result codes are signed and
    // negative, hence the cast. 0xA0042017 holds module 4 in its second byte and error 0x17 at the
    // end.
    EXPECT_EQ(static_cast<MI_S32>(0xA0042017), MI_ERR_CODE(E_MI_MODULE_ID_AI, E_MI_ERR_NOT_ENABLE));
    EXPECT_EQ(static_cast<MI_S32>(0xA0052003), MI_ERR_CODE(E_MI_MODULE_ID_AO, E_MI_ERR_ILLEGAL_PARAM));
    // MI_DEF_ERR takes the level as an argument. It lands in the digit before the error: 8 here,
    // where the MI_ERR_CODE results above and below have 2.
    EXPECT_EQ(static_cast<MI_S32>(0xA0078012), MI_DEF_ERR(E_MI_MODULE_ID_VPE, E_MI_ERR_LEVEL_VPE, E_MI_ERR_BUSY));
    EXPECT_EQ(static_cast<MI_S32>(0xA009201F), MI_ERR_CODE(E_MI_MODULE_ID_SYS, E_MI_ERR_FAILED));
    EXPECT_EQ(static_cast<MI_S32>(0xA0022006), MI_ERR_CODE(E_MI_MODULE_ID_VENC, E_MI_ERR_NULL_PTR));
}

TEST(MiIoc, DirectMemoryRecords) {
    EXPECT_EQ(48u, sizeof(CamOsMsysDmemInfo));
    EXPECT_EQ(16u, sizeof(CamOsMsysAddrTranslation));
    // The size alone would not notice fields changing places. The offset fixes the address
    // directly behind the first four bytes.
    EXPECT_EQ(4u, offsetof(CamOsMsysAddrTranslation, nAddr));
}

}  // namespace
