// The DP engine's command and query records turned into the application's
// DP entries. The two sides name their records alike, so each side's file
// sees only its own header and they meet here in neutral terms.
#ifndef APP_SDK_DP_BRIDGE_H
#define APP_SDK_DP_BRIDGE_H

#include <cstdint>

// One entry of a command: the same members as the application's obj_dp_rec.
struct SdkDpEntry {
    uint8_t dpid;
    uint8_t type;
    uint32_t value;
    const char *text;
};

// Hands the entries, or the asked ids, to the application's DP table.
void SdkDpDispatchEntries(const SdkDpEntry *entries, uint32_t count);
void SdkDpDispatchQuery(const uint8_t *ids, uint32_t count);

// The callbacks given to the SDK: the DP engine's obj_dp_cmd and
// dp_query_rec, valid during the call.
extern "C" void AppSdkDpCmdCb(const void *cmd);
extern "C" void AppSdkDpQueryCb(const void *query);

#endif  // APP_SDK_DP_BRIDGE_H
