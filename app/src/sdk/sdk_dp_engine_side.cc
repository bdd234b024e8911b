// The DP engine's side of the bridge: its records read into neutral entries.
#include "sdk_dp_bridge.h"

#include "gw_cntl.h"
#include "smart_frame.h"

#include <vector>

namespace {

// The type picks which value member is read; text is borrowed from the engine's record, not
// copied, and an unlisted type keeps value 0 and null text.
SdkDpEntry entry_of(const obj_dp_rec &r) {
    SdkDpEntry e{r.dpid, r.type, 0, nullptr};
    switch (r.type) {
    // Exactly 1 counts as true: a 2 becomes 0.
    case DP_PROP_BOOL: e.value = r.value.dp_bool == 1 ? 1 : 0; break;
    // A negative number wraps: -1 travels as 4294967295.
    case DP_PROP_VALUE: e.value = static_cast<uint32_t>(r.value.dp_value); break;
    case DP_PROP_STR: e.text = r.value.dp_str; break;
    case DP_PROP_ENUM: e.value = r.value.dp_enum; break;
    case DP_PROP_BITMAP: e.value = r.value.dp_bitmap; break;
    default: break;
    }
    return e;
}

}  // namespace

extern "C" void AppSdkDpCmdCb(const void *cmd) {
    const auto *c = static_cast<const obj_dp_cmd *>(cmd);
    if (!c) return;
    std::vector<SdkDpEntry> entries;
    entries.reserve(c->dps_cnt);
    for (uint32_t i = 0; i < c->dps_cnt; ++i) entries.push_back(entry_of(c->dps[i]));
    // A command without data points is still forwarded, with count 0.
    SdkDpDispatchEntries(entries.data(), static_cast<uint32_t>(entries.size()));
}

extern "C" void AppSdkDpQueryCb(const void *query) {
    const auto *q = static_cast<const dp_query_rec *>(query);
    if (!q) return;
    // The id array is passed on in place, uncopied.
    SdkDpDispatchQuery(q->dpid, q->cnt);
}
