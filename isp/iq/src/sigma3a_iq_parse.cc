// The IQ file codec: bytes to an item store, no I/O.
#include "sigma3a_iq.h"
#include <kova/byte_order.h>

using kova::load_le32;

namespace {

}  // namespace

extern "C" int32_t Sigma3A_ParseIqData(DbgItemsStore **pp, const uint8_t *file, size_t len) {
    if (!pp) return -1;
    *pp = nullptr;
    if (!file) return -1;
    DbgItemsStore *s = nullptr;
    if (DbgItems_CreateStore(&s) != 0) return -1;
    // The length test must come first, since the load copies a fixed size without knowing len. At
    // least 51,316 bytes are needed; extra bytes are ignored. *pp receives the store only after
    // the sum matches.
    if (len < SIGMA3A_IQ_HEAD_SIZE + DbgItems_GetDataSize(s) || DbgItems_LoadAndSum(s, file) != load_le32(file)) {
        DbgItems_DestroyStore(&s);
        return -1;
    }
    *pp = s;
    return 0;
}

extern "C" void Sigma3A_ReleaseIqData(DbgItemsStore **pp) { DbgItems_DestroyStore(pp); }

