// Prints the AE log table as "i value" lines, for comparison with an
// independent regeneration.
#include <cstdio>

#include "isp_apex.h"

int main() {
    for (int i = 0; i < AE_LOG2_TBL_SIZE; ++i) std::printf("%d %u\n", i, AeLog2Tbl[i]);
    return 0;
}
