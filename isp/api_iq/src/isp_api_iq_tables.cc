// The typed calls by API id, the bin's apply table and the reset table.
#include <cstddef>

#include "isp_api_iq_internal.h"

namespace isp_api_iq {

namespace {

// MI_ISP_GetIqRoot takes the text block by its own type.
int32_t get_iq_root(uint32_t chn, void *data) { return MI_ISP_GetIqRoot(chn, static_cast<char *>(data)); }

#define ISP_API_SG(id, size, set, get) {id, size, set, get},
#define ISP_API_S(id, size, set) {id, size, set, nullptr},
#define ISP_API_G(id, size, get) {id, size, nullptr, get},
#define ISP_API_G_OWN(id, size, get) {id, size, nullptr, get_iq_root},
const ApiRow kApi[] = {
#include "isp_api_table.def"
};

// Rows in the order the loader looks them up; every row has group 5. The
// setters of 0x1416 and 0x1036 exist but no row points to them.
const ApplyRow kApply[] = {
    {5, 0x1403}, {5, 0x1404}, {5, 0x1405}, {5, 0x1406}, {5, 0x1407}, {5, 0x1408}, {5, 0x1409}, {5, 0x140A},
    {5, 0x140B}, {5, 0x140D}, {5, 0x140E}, {5, 0x1413}, {5, 0x140F}, {5, 0x1410}, {5, 0x1411}, {5, 0x1412},
    {5, 0x1415}, {5, 0x1802}, {5, 0x1803}, {5, 0x1804}, {5, 0x2C03}, {5, 0x1001}, {5, 0x1004}, {5, 0x1005},
    {5, 0x1006}, {5, 0x1007}, {5, 0x1008}, {5, 0x1009}, {5, 0x100A}, {5, 0x100B}, {5, 0x100C}, {5, 0x100D},
    {5, 0x100E}, {5, 0x100F}, {5, 0x1010}, {5, 0x1011}, {5, 0x1012}, {5, 0x1013}, {5, 0x1014}, {5, 0x1015},
    {5, 0x1016}, {5, 0x1017}, {5, 0x1018}, {5, 0x1019}, {5, 0x101A}, {5, 0x101B}, {5, 0x101C}, {5, 0x101D},
    {5, 0x101E}, {5, 0x1021}, {5, 0x1025}, {5, 0x1026}, {5, 0x1027}, {5, 0x1028}, {5, 0x1029}, {5, 0x102A},
    {5, 0x102B}, {5, 0x102D}, {5, 0x102E}, {5, 0x102F}, {5, 0x1030}, {5, 0x1031}, {5, 0x1032}, {5, 0x1033},
    {5, 0x1034}, {5, 0x1035},
};
static_assert(sizeof kApply / sizeof kApply[0] == 66, "the apply table has 66 rows");

// Group index -> IQ block; indexes without a block are 0.
const uint16_t kReset[kResetIndexes] = {
    0,      0x101A, 0x100C, 0x100A, 0x1014, 0x1015, 0x100D, 0x1013, 0x100F, 0x1012, 0x100E, 0x1006, 0x1007,
    0x1005, 0x1008, 0x1004, 0x1010, 0x100B, 0,      0x1017, 0x1018, 0x1016, 0x1019, 0x1009, 0,      0x101D,
    0x101E, 0x101F, 0x101B, 0x1011, 0x101C, 0x1025, 0x1026, 0,      0,      0x1021, 0x1029, 0,      0x102A,
    0,      0,      0,      0,      0,      0,      0,      0,      0,      0,
};

}  // namespace

const ApiRow *api_row(uint32_t id) {
    for (const ApiRow &r : kApi)
        if (r.id == id) return &r;
    return nullptr;
}

uint32_t api_size(uint32_t id) {
    const ApiRow *r = api_row(id);
    return r ? r->size : 0;
}

const ApplyRow *apply_row(uint32_t group, uint32_t id) {
    for (const ApplyRow &r : kApply)
        if (r.group == group && r.id == id) return &r;
    return nullptr;
}

uint32_t reset_api_id(uint32_t index) { return index < kResetIndexes ? kReset[index] : 0; }

}  // namespace isp_api_iq
