// The tables the by-id entries and the bin loader share: every typed call
// by API id, and the apply table of the IQ API bin.
#ifndef ISP_API_IQ_INTERNAL_H
#define ISP_API_IQ_INTERNAL_H

#include <stdint.h>

#include "isp_api.h"

namespace isp_api_iq {

using TypedCall = int32_t (*)(uint32_t, void *);

// One API id: its data size and its typed calls (null where none).
struct ApiRow {
    uint32_t id;
    uint32_t size;
    TypedCall set;
    TypedCall get;
};
// The first row of an id, or null.
const ApiRow *api_row(uint32_t id);
// The id's data size, 0 for an id without a typed call.
uint32_t api_size(uint32_t id);

// A row of the bin's apply table: records of this group and API id are
// applied with the id's typed set.
struct ApplyRow {
    uint32_t group;
    uint16_t id;
};
const ApplyRow *apply_row(uint32_t group, uint32_t id);

// Group index -> the IQ block MI_ISP_API_Reset zeroes (0 for none).
uint32_t reset_api_id(uint32_t index);
constexpr uint32_t kResetIndexes = 49;

}  // namespace isp_api_iq

#endif
