// Media-memory buffers for statistics and the statistics-grid resample
// (exported; nothing in the station calls them).
#include <cstdio>
#include <cstring>

#include "cus3a.h"
#include "mi_sys.h"

// Gets physical media memory from MI_SYS and maps it into the process, gives such a buffer back,
// and separately shrinks a statistics grid with four bytes per cell by averaging blocks.
// Allocation returns the mapping and passes the physical address out through the pointers. Release
// needs both of them and the size again, because nothing is remembered between calls. The resample
// works on plain caller memory and shares no state with the buffer pair.
extern "C" void *pAllocDmaBuffer(void *, uint32_t size, uint64_t *phys_out, uint64_t *miu_out, int32_t cached) {
    printf("%s, size:%d, cached:%d\n", "pAllocDmaBuffer", static_cast<int>(size), cached);
    MI_PHY phys = 0;
    if (MI_SYS_MMA_Alloc(nullptr, size, &phys) != 0) {
        printf("MI_SYS_MMA_Alloc failed");
        return nullptr;
    }
    void *virt = nullptr;
    if (MI_SYS_Mmap(phys, size, &virt, cached ? 1 : 0) != 0) {
        // The physical block is already held here, and a caller that gets null has no address to
        // free it with.
        MI_SYS_MMA_Free(phys);
        printf("MI_SYS_Mmap failed");
        return nullptr;
    }
    // The whole physical address is kept: a 32-bit copy would name another
    // buffer above 4 GiB.
    if (phys_out) *phys_out = phys;
    if (miu_out) *miu_out = phys;
    printf("[MI_SYS] MIU addr = 0x%llX\n", static_cast<unsigned long long>(phys));
    printf("[MI_SYS] Phys addr = 0x%llX\n", static_cast<unsigned long long>(phys));
    printf("[MI_SYS] Vir addr=0x%llX\n", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(virt)));
    return virt;
}

extern "C" int32_t FreeDmaBuffer(void *, uint64_t miu, void *virt, uint32_t size) {
    printf("%s, size:%d\n", "FreeDmaBuffer", static_cast<int>(size));
    printf("[MI_SYS] MIU addr = 0x%llX\n", static_cast<unsigned long long>(miu));
    printf("[MI_SYS] Vir addr=0x%llX\n", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(virt)));
    // Unmap comes before the free, so no mapping outlives its memory; a null virt skips only the
    // unmap.
    if (virt) MI_SYS_Munmap(virt, size);
    MI_SYS_MMA_Free(miu);
    return 0;
}

extern "C" int32_t Cus3A_ResampleStatsGrid(const uint8_t *src, uint8_t *dst, int32_t sw, int32_t sh, int32_t dw,
                                           int32_t dh) {
    // Refusing to enlarge gives each output cell at least one source cell, so the divisor n below
    // is never zero.
    if (!src || !dst || sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0 || dw > sw || dh > sh) return -1;
    for (int32_t y = 0; y < dh; ++y)
        for (int32_t x = 0; x < dw; ++x) {
            // Neighbouring blocks share an edge, leaving no gap or overlap: sw 5 and dw 2 give
            // columns 0 to 1, then 2 to 4.
            const int32_t x0 = sw * x / dw, x1 = sw * (x + 1) / dw, y0 = sh * y / dh, y1 = sh * (y + 1) / dh;
            // 32-bit sums: a block may cover far more than 257 source blocks.
            uint32_t sum[4] = {0, 0, 0, 0};
            const uint32_t n = static_cast<uint32_t>((x1 - x0) * (y1 - y0));
            for (int32_t sy = y0; sy < y1; ++sy)
                for (int32_t sx = x0; sx < x1; ++sx)
                    for (int k = 0; k < 4; ++k) sum[k] += src[(static_cast<size_t>(sy) * sw + sx) * 4 + k];
            // Adding n / 2 rounds to nearest: a sum of 7 over 2 cells gives 4, not 3.
            for (int k = 0; k < 4; ++k)
                dst[(static_cast<size_t>(y) * dw + x) * 4 + k] = static_cast<uint8_t>((sum[k] + n / 2) / n);
        }
    return 0;
}
