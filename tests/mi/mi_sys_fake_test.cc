// The system module's payloads, as the recording fake driver sees them.
#include "mi_test_support.h"

#include <fcntl.h>
#include <unistd.h>

#include "board/board.h"

#include "mi_frame.h"
#include "mi_sys.h"
#include "mi_sys_payload.h"

namespace {

using mi_test::fake_records;
using mi_test::u32_at;
using mi_test::u64_at;

const char kSys[] = "/dev/mi_sys";
const char kPoll[] = "/dev/mi_poll";
// The module's general failure, equal to MI_ERR_CODE(E_MI_MODULE_ID_SYS, E_MI_ERR_FAILED). Below
// it marks failures the module reports itself, as opposed to results scripted in the fake.
const MI_S32 kFailed = static_cast<MI_S32>(0xA009201F);

// Puts the recording fake in place of the simulated system node. Without a scripted reply the fake
// answers 0 and leaves the payload as it was sent, so tests script only the replies they need.
class MiSysFake : public mi_test::BoardTest {
protected:
    void SetUp() override {
        BoardTest::SetUp();
        // Comes after the base setup, which prepares the board that the fake is installed on.
        ASSERT_EQ(0, board_simdev_fake_install(kSys));
    }
    // Returns a fresh list at each call. A list kept in a variable does not grow with later
    // requests and must be fetched again.
    std::vector<board_simdev_record> sys() { return fake_records(kSys); }
    // Copies the payload as sent, cut to the descriptor's length.
    static std::vector<uint8_t> bytes(const board_simdev_record &r) { return {r.in, r.in + r.len}; }
};

TEST_F(MiSysFake, InitBindDepthAndUnbindPayloads) {
    MI_ChnPort vif = {E_MI_MODULE_ID_VIF, 0, 0, 0}, vpe = {E_MI_MODULE_ID_VPE, 0, 0, 0};
    MI_ChnPort ai = {E_MI_MODULE_ID_AI, 0, 0, 0};
    ASSERT_EQ(0, MI_SYS_Init());
    ASSERT_EQ(0, MI_SYS_BindChnPortEx(&vif, &vpe, 25, 25, 4, 0));
    ASSERT_EQ(0, MI_SYS_SetChnOutputPortDepth(&ai, 1, 8));
    ASSERT_EQ(0, MI_SYS_UnbindChnPort(&vif, &vpe));
    ASSERT_EQ(0, MI_SYS_BindChnPort(&vif, &vpe, 50, 25));
    auto r = sys();
    // Five calls give exactly five records, so opening the node is not recorded as a request.
    ASSERT_EQ(5u, r.size());
    EXPECT_EQ(0x80046900ul, r[0].code);
    EXPECT_EQ(std::vector<uint8_t>(4, 0), bytes(r[0]));

    EXPECT_EQ(0x40306903ul, r[1].code);
    // Source port in words 0 to 3, destination in 4 to 7, then the four bind values. Modules 6 and
    // 7 are vif and vpe.
    const uint32_t bind[12] = {6, 0, 0, 0, 7, 0, 0, 0, 25, 25, 4, 0};
    EXPECT_EQ(0, std::memcmp(bind, r[1].in, sizeof bind));

    EXPECT_EQ(0x40186915ul, r[2].code);
    // Written byte by byte to fix the little-endian layout: module 4 first, depth 1 at byte 16 and
    // depth 8 at byte 20.
    const std::vector<uint8_t> depth = {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0};
    EXPECT_EQ(depth, bytes(r[2]));

    EXPECT_EQ(0x40306904ul, r[3].code);
    // Unbind sends the same 48 bytes as a bind, with the last four words zero.
    const uint32_t unbind[12] = {6, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(unbind, r[3].in, sizeof unbind));

    EXPECT_EQ(0x40306902ul, r[4].code);
    const uint32_t plain[12] = {6, 0, 0, 0, 7, 0, 0, 0, 50, 25, 0, 0};
    EXPECT_EQ(0, std::memcmp(plain, r[4].in, sizeof plain));
}

TEST_F(MiSysFake, HeapNames) {
    // The first '#' becomes a NUL and suffix is the position just after it: in "abcde#xyz" the '#'
    // is at 5, so suffix is 6. Without a '#' it is 0, which no real suffix can have. A name of 40
    // characters is cut to 31 so that a NUL still fits.
    struct Row {
        const char *name;
        std::string field;  // the 32 bytes as sent, up to the last non-zero byte
        uint32_t suffix;
    } rows[] = {
        {"abcde#xyz", std::string("abcde\0xyz", 9), 6},
        {"0123456789012345678901234567890123456789", "0123456789012345678901234567890", 0},
        {nullptr, "", 0},
        {"#x", std::string("\0x", 2), 1},
        {"heap", "heap", 0},
    };
    const uint64_t phys = 0x21234000;
    // The 0 after the request number applies the reply to each such request. The address is
    // written at byte 40 of the 48-byte payload.
    ASSERT_EQ(0, board_simdev_fake_reply(kSys, 0x1c, 0, 0, 40, &phys, 8));
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name ? row.name : "(null)");
        MI_PHY got = 0;
        ASSERT_EQ(0, MI_SYS_MMA_Alloc(row.name, 4096, &got));
        EXPECT_EQ(phys, got);
        board_simdev_record r = sys().back();
        EXPECT_EQ(0xC030691Cul, r.code);
        std::string field(reinterpret_cast<const char *>(r.in), 32);
        EXPECT_EQ(row.field, field.substr(0, row.field.size()));
        // The rest of the field must be zero, so no leftover memory goes to the driver. For "heap"
        // that is 28 bytes.
        EXPECT_EQ(std::string(32 - row.field.size(), '\0'), field.substr(row.field.size()));
        EXPECT_EQ(row.suffix, u32_at(r.in, 32));
        EXPECT_EQ(4096u, u32_at(r.in, 36));
        // The record holds the payload before the reply was written into it, so the address is
        // still 0 here.
        EXPECT_EQ(0u, u64_at(r.in, 40));
    }
    // A private allocation without a name uses the default one.
    MI_PHY got = 0;
    ASSERT_EQ(0, board_simdev_fake_reply(kSys, 0x2a, 0, 0, 40, &phys, 8));
    ASSERT_EQ(0, MI_SYS_PrivAlloc(1, 2, 3, nullptr, 8192, &got, 5));
    board_simdev_record r = sys().back();
    EXPECT_EQ(0xC040692Aul, r.code);
    EXPECT_STREQ("app-privAlloc", reinterpret_cast<const char *>(r.in));
    EXPECT_EQ(8192u, u32_at(r.in, 36));
    // The first three arguments travel behind the part shared with a plain allocation, at bytes
    // 48, 52 and 56.
    EXPECT_EQ(1u, u32_at(r.in, 48));
    EXPECT_EQ(2u, u32_at(r.in, 52));
    EXPECT_EQ(3u, u32_at(r.in, 56));
    EXPECT_EQ(1u, u32_at(r.in, 60));  // flag sent as 0 or 1
    EXPECT_EQ(phys, got);
    // A refused allocation leaves the caller's variable alone.
    ASSERT_EQ(0, board_simdev_fake_reply(kSys, 0x1c, 0, static_cast<int>(0xA009200C), 40, &phys, 8));
    // The fake does place an address in the payload despite the error, so 77 survives only because
    // the function checks the result before copying.
    MI_PHY untouched = 77;
    EXPECT_EQ(static_cast<MI_S32>(0xA009200C), MI_SYS_MMA_Alloc("x", 1, &untouched));
    EXPECT_EQ(77u, untouched);
}

TEST_F(MiSysFake, MappingPayloads) {
    const uint64_t va = 0x7f0012345000ull;
    // Scripts an error together with an address at byte 8, to show that the address still reaches
    // the caller. Allocation behaves the other way round.
    ASSERT_EQ(0, board_simdev_fake_reply(kSys, 0x0a, 0, static_cast<int>(0xA0092011), 8, &va, 8));
    void *out = nullptr;
    // The address is stored whatever the result.
    EXPECT_EQ(static_cast<MI_S32>(0xA0092011), MI_SYS_Mmap(0x20001000, 8192, &out, 7));
    EXPECT_EQ(reinterpret_cast<void *>(va), out);
    // A made-up address. The fake only records it and nothing reads or writes through it.
    auto *p = reinterpret_cast<void *>(0x7f00aabbc000ull);
    ASSERT_EQ(0, MI_SYS_Munmap(p, 8192));
    ASSERT_EQ(0, MI_SYS_FlushCache(p, 100));
    ASSERT_EQ(0, MI_SYS_MMA_Free(0x20001000));
    auto r = sys();
    ASSERT_EQ(4u, r.size());
    EXPECT_EQ(1u, u32_at(r[0].in, 0));  // cached flag 0 or 1
    EXPECT_EQ(8192u, u32_at(r[0].in, 4));
    // The physical address comes last: two 4-byte words, the 8-byte virtual address, then this one
    // at byte 16.
    EXPECT_EQ(0x20001000u, u64_at(r[0].in, 16));
    EXPECT_EQ(0x4010690Bul, r[1].code);
    EXPECT_EQ(0x7f00aabbc000ull, u64_at(r[1].in, 0));
    EXPECT_EQ(8192u, u32_at(r[1].in, 8));
    EXPECT_EQ(0x4010691Eul, r[2].code);
    EXPECT_EQ(100u, u32_at(r[2].in, 8));
    EXPECT_EQ(0x4008691Dul, r[3].code);
    EXPECT_EQ(0x20001000u, u64_at(r[3].in, 0));
}

TEST_F(MiSysFake, OutputsCopiedWhateverTheResult) {
    MI_ChnPort ai = {E_MI_MODULE_ID_AI, 0, 2, 0};
    uint8_t info[136] = {};
    info[0] = 0x11;     // time stamp
    info[48] = 0x40;    // length
    info[64] = 7;       // sequence
    const uint32_t handle = 99;
    const int busy = static_cast<int>(0xA0092012);
    // 136 bytes of record and a 4-byte handle, written from byte 16 on, so the handle lands at 16
    // + 136 = 152.
    uint8_t answer[140];
    std::memcpy(answer, info, sizeof info);
    std::memcpy(answer + 136, &handle, 4);  // the handle sits at 152
    ASSERT_EQ(0, board_simdev_fake_reply(kSys, 0x13, 0, busy, 16, answer, sizeof answer));
    MI_SYS_PortBufInfo got{};
    MI_U32 h = 0;
    EXPECT_EQ(busy, MI_SYS_GetOutputPortBuf(&ai, &got, &h));
    EXPECT_EQ(99u, h);
    auto r = sys();
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ(0xC0A86913ul, r[0].code);
    // The port opens the payload and its third word is the channel, 2 in this test.
    EXPECT_EQ(2u, u32_at(r[0].in, 8));
    EXPECT_EQ(0xA0000000u, u32_at(r[0].in, 160));
    EXPECT_EQ(0x11u, got.u64Pts);
    EXPECT_EQ(0x40u, got.u32Len);
    EXPECT_EQ(7u, got.u32Seq);

    // Depth and 0x0e values reach the caller whatever the result.
    const uint32_t depths[2] = {3, 9};
    // Both depths follow the 16-byte port, the user depth at 16 and the buffer depth at 20.
    ASSERT_EQ(0, board_simdev_fake_reply(kSys, 0x16, 0, busy, 16, depths, 8));
    MI_U32 user = 0, buf = 0;
    EXPECT_EQ(busy, MI_SYS_GetChnOutputPortDepth(&ai, &user, &buf));
    EXPECT_EQ(3u, user);
    EXPECT_EQ(9u, buf);
    const uint16_t v = 0xBEEF;
    ASSERT_EQ(0, board_simdev_fake_reply(kSys, 0x0e, 0, busy, 4, &v, 2));
    MI_U16 out16 = 0;
    EXPECT_EQ(busy, MI_SYS_Request0E(5, &out16));
    EXPECT_EQ(0xBEEF, out16);
    // The channel name: min(64, length) bytes whatever the result.
    char name[64];
    std::memset(name, 'n', sizeof name);
    ASSERT_EQ(0, board_simdev_fake_reply(kSys, 0x10, 0, busy, 12, name, 64));
    char small[8] = {};
    EXPECT_EQ(busy, MI_SYS_GetChnName(1, 2, 3, small, 5));
    // Five bytes were asked for, so the last three must stay zero although the reply holds 64.
    EXPECT_EQ(std::string("nnnnn\0\0\0", 8), std::string(small, 8));
    // The requested length is sent too, behind the 12 bytes of ids and the 64-byte name: 12 + 64 =
    // 76.
    EXPECT_EQ(5u, u32_at(sys().back().in, 76));
    // The 0x0c value only on success; its field starts as all ones.
    MI_U64 u = 1;
    // No reply is scripted for this request, so the all-ones field comes back unchanged and
    // replaces the caller's 1.
    EXPECT_EQ(0, MI_SYS_Request0C(4, &u));
    EXPECT_EQ(~0ull, u64_at(sys().back().in, 8));
    EXPECT_EQ(~0ull, u);
}

TEST_F(MiSysFake, SmallRequests) {
    MI_ChnPort port = {E_MI_MODULE_ID_VENC, 1, 2, 3};
    ASSERT_EQ(0, MI_SYS_SetChnName(1, 2, 3, std::string(80, 'a').c_str()));
    ASSERT_EQ(0, MI_SYS_Request0D(9, 0x1234, 0x5678));
    ASSERT_EQ(0, MI_SYS_Request1B(5, &port));
    ASSERT_EQ(0, MI_SYS_Request27(1, 2, 3, 4, 5));
    ASSERT_EQ(0, MI_SYS_Request2C(&port, 3, 6));
    ASSERT_EQ(0, MI_SYS_PrivFree(7, 8, 9, 0x21000000ull));
    ASSERT_EQ(0, MI_SYS_PutOutputPortBuf(42));
    MI_SYS_PortBufInfo info{};
    info.u32Len = 5;
    ASSERT_EQ(0, MI_SYS_PutInputPortBuf(3, &info, 1));
    uint8_t req40[40];
    std::memset(req40, 0x5a, sizeof req40);
    // The handle output may be null, and the request still goes out.
    ASSERT_EQ(0, MI_SYS_GetInputPortBuf(&port, req40, &info, nullptr, 17));
    auto r = sys();
    ASSERT_EQ(9u, r.size());
    // Names travel with their NUL: 63 characters at most.
    EXPECT_EQ(std::string(63, 'a'), std::string(reinterpret_cast<const char *>(r[0].in + 12)));
    // The two 16-bit values share one word, the third argument in the upper half: 0x5678 << 16 |
    // 0x1234.
    EXPECT_EQ(0x56781234u, u32_at(r[1].in, 4));
    EXPECT_EQ(5u, u32_at(r[2].in, 0));
    // The port sits behind the leading value here, so its module, 2 for the video encoder, is at
    // byte 4.
    EXPECT_EQ(2u, u32_at(r[2].in, 4));
    EXPECT_EQ(5u, u32_at(r[3].in, 16));
    EXPECT_EQ(0u, u32_at(r[3].in, 20));
    // The second argument was 3 but goes out as 1, while the 6 after it is sent unchanged.
    EXPECT_EQ(1u, u32_at(r[4].in, 16));
    EXPECT_EQ(6u, u32_at(r[4].in, 20));
    EXPECT_EQ(0x21000000ull, u64_at(r[5].in, 0));
    // The address goes first although it is the last argument, so the three ids follow at bytes 8,
    // 12 and 16.
    EXPECT_EQ(9u, u32_at(r[5].in, 16));
    EXPECT_EQ(42u, u32_at(r[6].in, 0));
    EXPECT_EQ(3u, u32_at(r[7].in, 0));
    // The record starts at byte 8 and its length field is at 48 within it.
    EXPECT_EQ(5u, u32_at(r[7].in, 8 + 48));
    EXPECT_EQ(1u, u32_at(r[7].in, 144));
    EXPECT_EQ(0x5a5a5a5au, u32_at(r[8].in, 16));
    EXPECT_EQ(17u, u32_at(r[8].in, 196));
    EXPECT_EQ(0x80000000u, u32_at(r[8].in, 200));
}

TEST_F(MiSysFake, TaggedRecord) {
    MI_SYS_TaggedRecord rec{};
    // Word 0 selects the layout. Type 4 is unknown, so the function fails before sending anything.
    rec.au32Word[0] = 4;
    EXPECT_EQ(kFailed, MI_SYS_Request25(&rec));
    EXPECT_EQ(0u, sys().size());  // no request for an unknown type

    // Gives each word its own value so the checks can tell where it ends up. Words 0 and 1 are
    // then replaced, and the name covers words 6 to 13, which leaves word 14 at 114.
    for (unsigned i = 0; i < 15; ++i) rec.au32Word[i] = 100 + i;
    rec.au32Word[0] = 3;
    rec.au32Word[1] = 0x000000AB;
    // Type 3: 32 name bytes from word 6 on, filling the field without NUL.
    std::memset(&rec.au32Word[6], 'N', 32);
    ASSERT_EQ(0, MI_SYS_Request25(&rec));
    board_simdev_record r = sys().back();
    EXPECT_EQ(0x403C6925ul, r.code);
    EXPECT_EQ(3u, u32_at(r.in, 0));
    // The words change order on the way: word 2 goes to byte 4, word 1 to byte 8, words 3 to 5 to
    // bytes 12 to 20, and word 14 to byte 24.
    EXPECT_EQ(102u, u32_at(r.in, 4));
    EXPECT_EQ(0xABu, u32_at(r.in, 8));
    EXPECT_EQ(103u, u32_at(r.in, 12));
    EXPECT_EQ(104u, u32_at(r.in, 16));
    EXPECT_EQ(105u, u32_at(r.in, 20));
    EXPECT_EQ(114u, u32_at(r.in, 24));
    // The name fills bytes 28 to 59, exactly up to the end of the 60-byte payload, so it must be
    // compared by length and not as a C string.
    EXPECT_EQ(std::string(32, 'N'), std::string(reinterpret_cast<const char *>(r.in + 28), 32));

    // Type 0: the word from word 2, the name from word 3 on, 31 at most.
    MI_SYS_TaggedRecord t0{};
    t0.au32Word[2] = 55;
    std::memcpy(&t0.au32Word[3], "name0", 6);
    ASSERT_EQ(0, MI_SYS_Request25(&t0));
    r = sys().back();
    EXPECT_EQ(0u, u32_at(r.in, 4));
    // For type 0, word 2 travels at byte 24, where type 3 has word 14, and byte 4 stays zero.
    EXPECT_EQ(55u, u32_at(r.in, 24));
    EXPECT_STREQ("name0", reinterpret_cast<const char *>(r.in + 28));
}

TEST_F(MiSysFake, GetFdOnAPortThatHasOne) {
    // The port's descriptor comes back; "/dev/mi_poll" is not opened (an
    // open would fail here).
    ASSERT_EQ(0, board_simdev_fault_open(kPoll, EACCES));
    const uint32_t fd = 33;
    ASSERT_EQ(0, board_simdev_fake_reply(kSys, 0x19, 0, 0, 16, &fd, 4));
    MI_ChnPort port = {E_MI_MODULE_ID_AI, 0, 0, 0};
    MI_S32 got = -1;
    EXPECT_EQ(0, MI_SYS_GetFd(&port, &got));
    EXPECT_EQ(33, got);
    // A single request: the function returned as soon as the port had a descriptor, without
    // registering a new one.
    ASSERT_EQ(1u, sys().size());
    EXPECT_EQ(0xC0146919ul, sys()[0].code);
}

TEST_F(MiSysFake, GetFdFailurePathsLeaveNoDescriptor) {
    ASSERT_EQ(0, board_simdev_fake_install(kPoll));
    MI_ChnPort port = {E_MI_MODULE_ID_AI, 0, 1, 0};
    const int not_ready = static_cast<int>(0xA0092010);
    // Request 0x19 keeps answering with an error, so each call below goes on to create a new
    // descriptor.
    ASSERT_EQ(0, board_simdev_fake_reply(kSys, 0x19, 0, not_ready, 0, nullptr, 0));
    const uint32_t poll_id = 12;
    // Opens the system node before counting. Otherwise its lazy open would raise the later counts
    // and look like a leak.
    ASSERT_GE(_MI_SYS_GetDevFd(), 0);
    int before = mi_test::open_fd_count();

    // Request 0x17 refused: the new descriptor is closed.
    ASSERT_EQ(0, board_simdev_fake_reply(kSys, 0x17, 1, not_ready, 0, nullptr, 0));
    // An impossible descriptor value, so that a write on a failure path would show.
    MI_S32 got = -7;
    EXPECT_EQ(kFailed, MI_SYS_GetFd(&port, &got));
    EXPECT_EQ(-7, got);
    EXPECT_EQ(before, mi_test::open_fd_count());

    // The attach refused: 0x18 is sent for the descriptor, which is closed.
    ASSERT_EQ(0, board_simdev_fake_reply(kSys, 0x17, 0, 0, 16, &poll_id, 4));
    ASSERT_EQ(0, board_simdev_fake_reply(kPoll, 0, 1, -1, 0, nullptr, 0));
    EXPECT_EQ(kFailed, MI_SYS_GetFd(&port, &got));
    EXPECT_EQ(before, mi_test::open_fd_count());
    auto p = fake_records(kPoll);
    // One record only: the first call failed before it reached the attach.
    ASSERT_EQ(1u, p.size());
    EXPECT_EQ(0ul, p[0].code);
    EXPECT_EQ(12u, p[0].arg);  // the poll id itself is the argument
    auto r = sys();
    EXPECT_EQ(0x40046918ul, r.back().code);

    // The registration refused: 0x18 for the new descriptor, closed, and the
    // caller's variable untouched.
    ASSERT_EQ(0, board_simdev_fake_reply(kSys, 0x1a, 1, not_ready, 0, nullptr, 0));
    EXPECT_EQ(kFailed, MI_SYS_GetFd(&port, &got));
    EXPECT_EQ(-7, got);
    EXPECT_EQ(before, mi_test::open_fd_count());
    r = sys();
    ASSERT_GE(r.size(), 2u);
    // The last two records are the refused registration and the request that undoes it, in that
    // order.
    board_simdev_record reg = r[r.size() - 2], close_req = r.back();
    EXPECT_EQ(0x4014691Aul, reg.code);
    EXPECT_EQ(1u, u32_at(reg.in, 8));  // the port's channel
    EXPECT_EQ(0x40046918ul, close_req.code);
    // Both must name the same descriptor, or the driver would release a different one.
    EXPECT_EQ(u32_at(reg.in, 16), u32_at(close_req.in, 0));

    // All steps pass: the registered descriptor comes back.
    EXPECT_EQ(0, MI_SYS_GetFd(&port, &got));
    EXPECT_GE(got, 0);
    // Registration is the last request of a successful call, and its byte 16 carries the
    // descriptor given to the caller.
    EXPECT_EQ(static_cast<uint32_t>(got), u32_at(sys().back().in, 16));
    EXPECT_EQ(0, MI_SYS_CloseFd(got));
    EXPECT_EQ(before, mi_test::open_fd_count());
}

TEST_F(MiSysFake, CloseFdClosesEvenWhenTheRequestFails) {
    int fd = board_open("/dev/mi_poll", O_RDWR);
    ASSERT_GE(fd, 0);
    const int bad = static_cast<int>(0xA0092003);
    ASSERT_EQ(0, board_simdev_fake_reply(kSys, 0x18, 0, bad, 0, nullptr, 0));
    // The request's own error is returned, even though the close after it succeeds.
    EXPECT_EQ(bad, MI_SYS_CloseFd(fd));
    // fcntl fails on a closed descriptor, which proves the close without relying on the returned
    // value.
    EXPECT_EQ(-1, fcntl(fd, F_GETFD));
    // A failing close after a good request reports the module's failure.
    ASSERT_EQ(0, board_simdev_fake_install(kSys));
    // The number was closed by the first call, so here the request passes and the close itself
    // fails.
    EXPECT_EQ(kFailed, MI_SYS_CloseFd(fd));
}

}  // namespace
