// The IQ file codec on arbitrary bytes: a store comes back only for a file
// of full length with a matching sum, and every item of it reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sigma3a_iq.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Half the runs get a correct sum so that the accepting path is walked.
    std::vector<uint8_t> f(data, data + size);
    if (size >= SIGMA3A_IQ_HEAD_SIZE + DBG_ITEMS_DATA_SIZE && (size & 1)) {
        const uint32_t sum = DbgItems_SumImage(f.data() + SIGMA3A_IQ_HEAD_SIZE, DBG_ITEMS_DATA_SIZE);
        std::memcpy(f.data(), &sum, 4);
    }
    DbgItemsStore *st = nullptr;
    const int32_t r = Sigma3A_ParseIqData(&st, f.data(), f.size());
    if ((r == 0) != (st != nullptr)) abort();
    if (r == 0) {
        if (f.size() < SIGMA3A_IQ_HEAD_SIZE + DBG_ITEMS_DATA_SIZE) abort();
        std::vector<uint8_t> item(4096);
        for (uint32_t i = 0; i < DBG_ITEMS_COUNT; ++i) {
            if (DbgItems_GetItemSize(i) > item.size()) abort();
            if (DbgItems_GetItem(st, i, item.data()) != 0) abort();
        }
        if (DbgItems_GetItem(st, DBG_ITEMS_COUNT, item.data()) != -1) abort();
    }
    Sigma3A_ReleaseIqData(&st);
    return 0;
}
