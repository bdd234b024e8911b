// A station with only its DP engine and LAN agent, for the LAN tests that
// drive it from the cloud emulator's phone-app side. It prints the keys a
// phone needs ("keys ..."), the ports it chose ("ports TCP DISCOVERY AP"),
// "ready", then one line per thing the
// application receives ("cmd ID=VALUE", "ap SSID/PASSWD/TOKEN"), and ends
// when its standard input closes.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "gw_cntl.h"
#include "gw_cntl_test_hooks.h"
#include "lan_agent_test_hooks.h"
#include "lan_keys.h"
#include "lan_test_ports.h"
#include "lan_protocol.h"
#include "cloud_frame.h"
#include "smart_frame.h"
#include "test_board.h"
#include "test_bytes.h"
#include "ws_db.h"

namespace {

const char kSchema[] =
    "[{\"id\":1,\"mode\":\"rw\",\"type\":\"obj\",\"property\":{\"type\":\"bool\"}},"
    "{\"id\":2,\"mode\":\"rw\",\"type\":\"obj\",\"property\":{\"type\":\"value\",\"min\":0,\"max\":100}}]";

int h_mode_get(int *m) { return *m = WWM_STATION, 0; }
int h_status(int *s) { return *s = WSS_GOT_IP, 0; }
int h_get_ip(int, WifiIpInfo *ip) {
    std::memset(ip, 0, sizeof *ip);
    std::strcpy(ip->ip, "192.168.176.5");
    return 0;
}

void obj_cb(const void *p) {
    const auto *c = static_cast<const obj_dp_cmd *>(p);
    for (uint32_t i = 0; i < c->dps_cnt; ++i) std::printf("cmd %u=%d\n", c->dps[i].dpid, c->dps[i].value.dp_value);
    std::fflush(stdout);
    // The application reports what it applied.
    std::string dps = "{";
    for (uint32_t i = 0; i < c->dps_cnt; ++i) {
        if (i) dps += ",";
        const obj_dp_rec &r = c->dps[i];
        dps += "\"" + std::to_string(r.dpid) + "\":" +
               (r.type == DP_PROP_BOOL ? (r.value.dp_bool ? "true" : "false") : std::to_string(r.value.dp_value));
    }
    sf_obj_dp_report_async(nullptr, (dps + "}").c_str(), 0);
}

op_ret ap_fin(const char *ssid, const char *passwd, const char *token) {
    std::printf("ap %s/%s/%s\n", ssid, passwd ? passwd : "", token);
    std::fflush(stdout);
    lan_ap_nw_cfg_stop();
    return OPRT_OK;
}

}  // namespace

int main() {
    kova_test::TempBoardRoot root;
    HwlWfOps ops{};
    ops.wk_mode_get = h_mode_get;
    ops.get_station_status = h_status;
    ops.get_ip = h_get_ip;
    wf_set_hwl_ops(&ops);
    gw_cntl &g = *get_gw_cntl();
    std::strcpy(g.gw_if.id, "dev0");
    std::strcpy(g.gw_if.pk, "pk0123456789abcd");
    std::strcpy(g.gw_if.pv, "2.2");
    std::strcpy(g.gw_if.lpv, "3.3");
    std::strcpy(g.gw_ai.lckey, "0123456789abcdef");
    g.gw_wsm.stat = 2;
    g.gw_wsm.nc_tp = 6;
    set_gw_ext_stat(GW_EXT_NORMAL);
    g.app_cbs.dev_obj_dp_cb = obj_cb;
    cloud_frame_bind_gw(g.gw_if.pv, g.gw_if.lpv, g.gw_ai.lckey);
    ddi d{};
    std::strcpy(d.id, "dev0");
    const LanTestPorts &ports = lan_test_ports();
    // The station's key-value store, where the LAN agent keeps what it took.
    static const uint8_t kDbKey[16] = {'l', 'a', 'n', '-', 'p', 'e', 'e', 'r', '-', 'd', 'b', '-', 'k', 'e', 'y', '!'};
    if (!ports.ok() || ws_db_init("/DeviceInfo/kova/", kDbKey, 16) != 0 || __gw_lc_bind_device(&d, kSchema) != 0 || smart_frame_init() != 0 || lan_pro_cntl_init(0) != 0 ||
        lan_ap_nw_cfg_start(ap_fin) != 0) {
        std::printf("start failed\n");
        return 1;
    }
    sf_obj_dp_report_async(nullptr, "{\"1\":false,\"2\":42}", 0);
    uint8_t k[3][16];
    lan_keys::default_lan_key(k[0]);
    lan_keys::udp_disc_key(k[1]);
    lan_keys::ap_cfg_key(k[2]);
    std::printf("ports %u %u %u\n", ports.tcp, ports.disc, ports.ap);
    std::printf("keys %s %s %s %s\nready %s\n", kova_test::hex(k[0], 16).c_str(), kova_test::hex(k[1], 16).c_str(),
                kova_test::hex(k[2], 16).c_str(), g.gw_ai.lckey, root.dir().c_str());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    lan_ap_nw_cfg_stop();
    lan_agent_uninit_for_test();
    gw_dev_list_free_for_test();
    return 0;
}
