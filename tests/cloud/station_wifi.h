// The cloud side's view of a station without a radio: a Wi-Fi layer that
// reports a station which has its address, and the control block of an
// activated device online over it.
#ifndef KOVA_TEST_STATION_WIFI_H
#define KOVA_TEST_STATION_WIFI_H

#include "gw_cntl.h"
#include "gw_cntl_test_hooks.h"
#include "wf_basic_intf.h"

#include <cstring>

namespace station_wifi {

inline int h_mode(int *m) { return *m = WWM_STATION, 0; }
inline int h_station(int *s) { return *s = WSS_GOT_IP, 0; }

// The Wi-Fi layer's hooks: a station with its address.
inline void install() {
    HwlWfOps ops{};
    ops.wk_mode_get = h_mode;
    ops.get_station_status = h_station;
    wf_set_hwl_ops(&ops);
}

// The control block reset, then activated as device id and online over the
// station's Wi-Fi.
inline void reset_gw_online(const char *id) {
    gw_cntl_reset_for_test();
    install();
    gw_cntl &g = *get_gw_cntl();
    std::strncpy(g.gw_if.id, id, sizeof g.gw_if.id - 1);
    g.gw_wsm.stat = 2;
    g.gw_wsm.nc_tp = 6;
    set_gw_ext_stat(GW_EXT_NORMAL);
}

}  // namespace station_wifi

#endif
