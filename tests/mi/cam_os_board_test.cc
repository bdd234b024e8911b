// The OS wrapper's parts that reach the board: direct memory through
// "/dev/msys" and "/dev/mem", physical mappings, properties from libat.so,
// DRAM and chip information from sysfs.
#include "mi_test_support.h"

#include <dlfcn.h>
#include <stdlib.h>

#include "cam_os_wrapper.h"

namespace {

// Checks the OS wrapper's board access against simulated devices and a private root directory,
// both reached through the fixture's base class and its helpers. The memory tests allocate through
// the wrapper, look at the same bytes from the board's side, and count the simulator's blocks to
// see that none is left behind, also when a fault is injected. The property and chip tests place
// or read files under the root and compare them with what the wrapper reports. Error text is
// captured from stderr, and the tests match it word for word.
class CamOsBoard : public mi_test::BoardTest {};

TEST_F(CamOsBoard, DirectMemoryNamesMappingsAndRelease) {
    void *va = nullptr;
    uint64_t phys = 0, miu = 0;
    // Capture starts before the first allocation because a successful one also prints a line,
    // which is looked for at the end.
    testing::internal::CaptureStderr();
    ASSERT_EQ(0, CamOsDirectMemAlloc("stats0", 10000, &va, &phys, &miu));
    ASSERT_NE(nullptr, va);
    EXPECT_EQ(phys, miu);  // the board's conversion is the identity
    std::memset(va, 0x5c, 10000);
    // Looks up the block by its physical address on the simulator's side. Finding the pattern in
    // the first and last byte shows that the mapping covers all 10000 bytes of the same memory.
    const auto *board = static_cast<const uint8_t *>(board_simdev_phys_ptr(phys, 10000));
    ASSERT_NE(nullptr, board);
    EXPECT_EQ(0x5c, board[0]);
    EXPECT_EQ(0x5c, board[9999]);

    // A live name cannot be used twice.
    void *va2 = reinterpret_cast<void *>(1);
    uint64_t phys2 = 1, miu2 = 1;
    EXPECT_EQ(-2, CamOsDirectMemAlloc("stats0", 100, &va2, &phys2, &miu2));
    EXPECT_EQ(nullptr, va2);
    EXPECT_EQ(0u, phys2);
    EXPECT_EQ(0u, miu2);

    // A physical mapping of the same memory sees the same bytes.
    void *pm = CamOsPhyMemMap(phys, 4096);
    ASSERT_NE(nullptr, pm);
    EXPECT_EQ(0x5c, static_cast<uint8_t *>(pm)[100]);
    CamOsPhyMemUnMap(pm, 4096);
    // This address belongs to no block, so the mapping is refused with null and two lines are
    // logged.
    EXPECT_EQ(nullptr, CamOsPhyMemMap(0x01000000, 4096));

    EXPECT_EQ(0, CamOsDirectMemStat());
    // Counted just before the release, which must give back exactly one block.
    size_t blocks = board_simdev_block_count();
    EXPECT_EQ(0, CamOsDirectMemRelease(va, 10000));
    EXPECT_EQ(blocks - 1, board_simdev_block_count());
    // The first release removed the record of this address, so a second one finds nothing and
    // returns -1. A null address, by contrast, counts as success.
    EXPECT_EQ(-1, CamOsDirectMemRelease(va, 10000));
    EXPECT_EQ(0, CamOsDirectMemRelease(nullptr, 0));
    // Released: the name is free again, also released by physical address.
    ASSERT_EQ(0, CamOsDirectMemAlloc("stats0", 100, &va, &phys, nullptr));
    // The release accepts the physical address in place of the virtual one, passed as a pointer.
    // The allocation above also shows that the last output may be null.
    EXPECT_EQ(0, CamOsDirectMemRelease(reinterpret_cast<void *>(static_cast<uintptr_t>(phys)), 100));
    EXPECT_EQ(0, CamOsDirectMemFlush());
    EXPECT_EQ(0x2000ABCDull, CamOsDirectMemPhysToMiu(0x2000ABCDull));
    EXPECT_EQ(0x2000ABCDull, CamOsDirectMemMiuToPhys(0x2000ABCDull));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("CamOsDirectMemAlloc request same dmem name: stats0\n"));
    EXPECT_NE(std::string::npos, err.find("CamOsDirectMemAlloc <stats0> physAddr<0x"));
    EXPECT_NE(std::string::npos, err.find("CamOsPhyMemMap wrong addr, LR:0x"));
    EXPECT_NE(std::string::npos, err.find("CamOsPhyMemMap input MIU addr 0x01000000\n"));
    EXPECT_NE(std::string::npos, err.find("CamOsDirectMemStat memory allocated 0x"));
    EXPECT_NE(std::string::npos, err.find("CamOsDirectMemRelease find Msys_DMEM_Info node failed!!"));
}

TEST_F(CamOsBoard, DirectMemoryFailures) {
    void *va = nullptr;
    uint64_t phys = 0;
    // The baseline for this test: after each failure that had already obtained memory, the count
    // must be back at this number.
    size_t blocks = board_simdev_block_count();
    testing::internal::CaptureStderr();
    // The driver grants less than asked: the grant is given back.
    ASSERT_EQ(0, board_simdev_fault_dmem_grant(4096));
    EXPECT_EQ(-1, CamOsDirectMemAlloc("short", 8192, &va, &phys, nullptr));
    EXPECT_EQ(blocks, board_simdev_block_count());
    // The request refused.
    ASSERT_EQ(0, board_simdev_fault_request("/dev/msys", 0x5310, 1, -1, ENOMEM));
    EXPECT_EQ(-1, CamOsDirectMemAlloc("none", 100, &va, &phys, nullptr));
    // The conversion refused: the block is given back.
    ASSERT_EQ(0, board_simdev_fault_request("/dev/msys", 0x5313, 1, -1, EIO));
    EXPECT_EQ(-1, CamOsDirectMemAlloc("conv", 100, &va, &phys, nullptr));
    EXPECT_EQ(blocks, board_simdev_block_count());
    // No "/dev/msys".
    ASSERT_EQ(0, board_simdev_fault_open("/dev/msys", ENOENT));
    EXPECT_EQ(-1, CamOsDirectMemAlloc("nodev", 100, &va, &phys, nullptr));
    // The conversion has no separate error code; 0 is what a failure returns.
    EXPECT_EQ(0u, CamOsDirectMemPhysToMiu(0x20000000));
    ASSERT_EQ(0, board_simdev_fault_open("/dev/msys", 0));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos,
              err.find("CamOsDirectMemAlloc [short]Request Direct Memory Failed!! because dmem size <4096>smaller "
                       "than <8192>\n"));
    EXPECT_NE(std::string::npos, err.find("CamOsDirectMemAlloc [none][100]Request Direct Memory Failed!!\n"));
    EXPECT_NE(std::string::npos, err.find("CamOsDirectMemAlloc [conv][100]IOCTL_MSYS_PHYS_TO_MIU Failed!!\n"));
    EXPECT_NE(std::string::npos, err.find("CamOsDirectMemAlloc open /dev/msys failed!!\n"));
    EXPECT_NE(std::string::npos, err.find("CamOsDirectMemPhysToMiu open /dev/msys failed!!\n"));
}

TEST_F(CamOsBoard, PropertiesThroughTheLibrary) {
    // The wrapper loads libat.so at run time, and this variable tells it which directory to look
    // in.
    ASSERT_EQ(0, setenv("KOVA_BOARD_LIBDIR", KOVA_BOARD_LIBDIR, 1));
    char value[92] = {};
    EXPECT_EQ(0, CamOsPropertyGet("persist.camera.mode", value, "night"));
    EXPECT_STREQ("night", value);
    EXPECT_EQ(0, CamOsPropertySet("persist.camera.mode", "day"));
    // The stored value now wins over the default that is passed along.
    EXPECT_EQ(0, CamOsPropertyGet("persist.camera.mode", value, "night"));
    EXPECT_STREQ("day", value);
    // The store lives under this board root.
    EXPECT_EQ("day", root_.read("/.board/properties/persist.camera.mode"));
    // A key that would leave the store is refused and reads the default.
    EXPECT_EQ(0, CamOsPropertySet("../escape", "x"));
    EXPECT_EQ(0, CamOsPropertyGet("../escape", value, "d"));
    EXPECT_STREQ("d", value);

    ASSERT_EQ(0, setenv("KOVA_BOARD_LIBDIR", "/nonexistent", 1));
    testing::internal::CaptureStderr();
    // With the directory gone, the library can only come from the system. The loader is asked
    // first, because the error is expected only where no such library is installed.
    void *system_lib = dlopen("libat.so", RTLD_NOW);
    if (system_lib) dlclose(system_lib);
    if (!system_lib) {
        EXPECT_EQ(-1, CamOsPropertySet("a", "b"));
        EXPECT_EQ("CamOsPropertySet : load libat.so error\n", testing::internal::GetCapturedStderr());
    } else {
        // Ends the capture and drops the text, so that stderr is back to normal for later tests.
        testing::internal::GetCapturedStderr();
    }
    // The environment is shared by the whole process, so the variable must not stay set for tests
    // that follow.
    unsetenv("KOVA_BOARD_LIBDIR");
}

TEST_F(CamOsBoard, DramAndChipInformation) {
    CamOsDramInfo_t none{};
    // The sysfs files do not exist yet. A missing file gives -1 and a null pointer -2, while the
    // functions that return a plain value report 0.
    EXPECT_EQ(-1, CamOsDramInfo(&none));
    EXPECT_EQ(-2, CamOsDramInfo(nullptr));
    EXPECT_EQ(0u, CamOsDramSizeBits());
    EXPECT_EQ(0u, CamOsChipId());
    EXPECT_EQ(0u, CamOsChipRevision());
    root_.write("/sys/devices/system/miu/miu0/dram_info",
                "DRAM Type:   DDR3\nDRAM Size:   64MB\nDRAM Freq:   1866MHz\nMIUPLL Freq: 466MHz\n"
                "Data Rate:   4x Mode\nBus Width:   16bit\n");
    root_.write("/sys/devices/virtual/soc/msys/CHIP_ID", "Chip_ID: 0xF2\n");
    root_.write("/sys/devices/virtual/soc/msys/CHIP_VERSION", "Chip_Version: 1\n");
    CamOsDramInfo_t info{};
    ASSERT_EQ(0, CamOsDramInfo(&info));
    EXPECT_EQ(3, info.nType);
    // 64MB becomes bytes, 64 << 20. The size in bits is the power of two of the megabytes: 64 is 2
    // to the 6th, so 6.
    EXPECT_EQ(64u << 20, info.nBytes);
    EXPECT_EQ(16, info.nBusWidth);
    EXPECT_EQ(6u, CamOsDramSizeBits());
    EXPECT_EQ(0xF2u, CamOsChipId());
    // The revision is one higher than the number in the file: Chip_Version 1 reads as 2.
    EXPECT_EQ(2u, CamOsChipRevision());
    // Garbage and truncated files: no crash, nothing invented.
    root_.write("/sys/devices/system/miu/miu0/dram_info", "DRAM Type:   DDRx");
    root_.write("/sys/devices/virtual/soc/msys/CHIP_ID", "garbage");
    ASSERT_EQ(0, CamOsDramInfo(&info));
    // info still held 64 MB from the earlier read, so 0 here means that the call clears the old
    // result before parsing.
    EXPECT_EQ(0u, info.nBytes);
    EXPECT_EQ(0u, CamOsChipId());
    // One line of 2000 characters without a newline or a known field; the call must still return
    // normally.
    root_.write("/sys/devices/system/miu/miu0/dram_info", std::string(2000, 'D'));
    EXPECT_EQ(0, CamOsDramInfo(&info));
}

}  // namespace
