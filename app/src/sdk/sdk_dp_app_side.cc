// The application's side of the bridge: neutral entries into its DP table.
#include "app_sdk_dp.h"
#include "app_settings.h"
#include "sdk_dp_bridge.h"

#include <vector>

// Rebuilds neutral entries as the application's own records and hands each command or query to the
// DP table in one call; type numbers cross unconverted, hence this compile-time check.
static_assert(DP_TYPE_BOOL == 0 && DP_TYPE_VALUE == 1 && DP_TYPE_STRING == 2 && DP_TYPE_ENUM == 3 &&
                  DP_TYPE_BITMAP == 4,
              "the DP engine's type numbers");

void SdkDpDispatchEntries(const SdkDpEntry *entries, uint32_t count) {
    std::vector<AppDpRec> recs;
    recs.reserve(count);
    for (uint32_t i = 0; i < count; ++i)
        recs.push_back(AppDpRec{entries[i].dpid, entries[i].type, entries[i].value, entries[i].text});
    // cmd only points into recs, whose storage is freed when this function returns.
    AppDpCmd cmd{count, recs.data()};
    DpCmdDispatch(&cmd);
}

void SdkDpDispatchQuery(const uint8_t *ids, uint32_t count) {
    AppDpQuery q{count, ids};
    DpQueryDispatch(&q);
}
