// Shared by the provisioning decoder fuzz targets: quiet logging and a
// finish callback that checks the result stays inside its fields.
#ifndef KOVA_WIFI_CFG_FUZZ_COMMON_H
#define KOVA_WIFI_CFG_FUZZ_COMMON_H

#include <cstdlib>
#include <cstring>

#include "uni_log.h"
#include "wf_nw_cfg.h"

namespace wifi_cfg_fuzz {

inline int g_finished = 0;

inline void quiet() {
    static const bool once = (uni_log_set_level(0), true);
    (void)once;
}

inline void on_lock(uint8_t, const uint8_t *, const uint8_t *, uint8_t channel) {
    if (channel < 1 || channel > 14) abort();
}

inline void on_fin(int, const WifiCfgResult *r) {
    if (!r || r->s_len > WF_CFG_SSID_MAX || r->p_len > WF_CFG_PASSWD_MAX || r->t_len > WF_CFG_TOKEN_MAX) abort();
    if (std::strlen(r->ssid) > r->s_len || std::strlen(r->passwd) > r->p_len || std::strlen(r->token) > r->t_len)
        abort();
    if (++g_finished > 1) abort();  // reported once
}

}  // namespace wifi_cfg_fuzz

#endif
