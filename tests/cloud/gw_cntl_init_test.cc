// The gateway control block's start-up over stored state, the identity
// call, and the network status with its poll.
#include "../common/test_bytes.h"
#include "fake_iot_calls.h"
#include "gw_cntl.h"
#include "gw_cntl_test_hooks.h"
#include "kova_iot_api.h"
#include "kv_storage.h"
#include "platform_test_util.h"
#include "uni_time.h"
#include "uni_time_test_hooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const uint8_t kKey[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
// Also the product key in the records store_activated writes, so an init with the defaults finds
// the same product. The state table passes it in capitals and with other letters to tell a match
// that ignores case from a real mismatch.
const char kPk[] = "abcdefghijklmnop";
// Written as the stored software version too: a start with this version finds nothing changed,
// while "2.2.17" over the same record sets sync to 1.
const char kFw[] = "2.2.16";
// Two data points, ids 1 and 4. The state table looks up id 4 after a start, which can succeed
// only if this text was read back from the store and parsed.
const char kSchema[] =
    "[{\"id\":1,\"mode\":\"rw\",\"property\":{\"type\":\"bool\"}},"
    "{\"id\":4,\"mode\":\"rw\",\"property\":{\"type\":\"enum\",\"range\":[\"a\",\"b\"]}}]";

// Scripted Wi-Fi state behind the hooks.
std::atomic<int> g_mode{WWM_STATION};
// Atomic because the thread test changes it while the poll thread reads it through h_status.
std::atomic<int> g_station{WSS_GOT_IP};
std::vector<std::string> g_country;

std::atomic<int> g_mode_reads{0};  // each one a shell tool on the station
// The hooks are comma expressions: the work is done from left to right and the last operand, 0, is
// the result the caller sees as success. The count goes up on each read, so a test can show that a
// call did not touch the radio.
int h_mode_get(int *m) { return ++g_mode_reads, *m = g_mode.load(), 0; }
int h_mode_set(int m) { return g_mode = m, 0; }
int h_status(int *s) { return *s = g_station.load(), 0; }
int h_country(const char *c) { return g_country.emplace_back(c), 0; }

// Guards both callback vectors. nw_cb may run on the poll's thread while the test reads, so tests
// read those reports through nw_cbs().
std::mutex g_cb_mu;
std::vector<int> g_status_cbs;
std::vector<int> g_nw_cbs;
void status_cb(int s) {
    std::lock_guard<std::mutex> lk(g_cb_mu);
    g_status_cbs.push_back(s);
}
void nw_cb(uint8_t s) {
    std::lock_guard<std::mutex> lk(g_cb_mu);
    g_nw_cbs.push_back(s);
}
// Returns a copy made under the lock, so a comparison in a test works on a fixed list even if the
// poll reports again meanwhile.
std::vector<int> nw_cbs() {
    std::lock_guard<std::mutex> lk(g_cb_mu);
    return g_nw_cbs;
}

using kova_test::set_text;

class GwCntl : public testing::Test {
protected:
    // Leaves an empty database, a station that has an address, and MQTT down. Counters not set
    // back here (reports, unactive_type, router_errors, g_mode_reads) live as long as the process,
    // so a test that uses one sets it itself or compares with a value taken beforehand.
    void SetUp() override {
        platform_test::clock();
        gw_cntl_reset_for_test();
        // Writing a file puts the directory in place under the temporary root before the database
        // is opened in it.
        root_.write("/DeviceInfo/kova/.keep", "");
        ASSERT_EQ(ws_db_init("/DeviceInfo/kova/", kKey, 16), 0);
        // Value-initialised, so the hooks not named below are null. A test that needs others, such
        // as the address or the signal, installs a table of its own.
        HwlWfOps ops{};
        ops.wk_mode_get = h_mode_get;
        ops.wk_mode_set = h_mode_set;
        ops.get_station_status = h_status;
        ops.set_country_code = h_country;
        wf_set_hwl_ops(&ops);
        g_mode = WWM_STATION;
        g_station = WSS_GOT_IP;
        g_country.clear();
        g_status_cbs.clear();
        g_nw_cbs.clear();
        fake_iot::mqtt_online = 0;
        fake_iot::nw_cfg_starts = 0;
        fake_iot::nw_cfg_result = 0;
    }
    // The block is reset while the hooks and the store are still there; the store is closed last,
    // before the member root_ is destroyed with its directory.
    void TearDown() override {
        gw_cntl_reset_for_test();
        wf_set_hwl_ops(nullptr);
        kvs_uninit();
    }

    // With the defaults the identity has no region and no production-test flag. An ASSERT in this
    // helper ends the helper and not the test calling it, so after a failed write the test goes on
    // and fails later as well.
    static void store_identity(const char *country = "", uint32_t prod_test = 0) {
        gw_bi bi{};
        set_text(bi.uuid, "uuid0123456789");
        set_text(bi.auth_key, "authkey0123456789abcdef0123456789");
        set_text(bi.country_code, country);
        bi.prod_test = prod_test;
        ASSERT_EQ(wd_gw_base_if_write(&bi), 0);
    }
    // An activated device with its keys, URLs, description and schema.
    static void store_activated(const char *pk = kPk, const char *mq_url = "mqtt.localhost",
                                const std::function<void(gw_ai &)> &tweak = nullptr) {
        // nc_tp 6 with stat 2 is the connected and activated state: the tests expect 2 back from
        // kova_iot_get_gw_active, and a start that rejects the records turns stat into 0.
        gw_wsm wsm{};
        wsm.nc_tp = 6;
        wsm.stat = 2;
        set_text(wsm.ssid, "home");
        set_text(wsm.passwd, "secret123");
        ASSERT_EQ(wd_gw_wsm_write(&wsm), 0);
        gw_if di{};
        set_text(di.id, "dev0");
        set_text(di.swv, kFw);
        set_text(di.dev_swv, kFw);
        set_text(di.bv, "30.01");
        set_text(di.pv, "2.2");
        set_text(di.lpv, "3.3");
        set_text(di.cadv, "1.0.1");
        set_text(di.cdv, "1.0.0");
        set_text(di.pk, pk);
        // Has to be the name the schema is stored under at the end of this helper; the start finds
        // the schema by the id in this description.
        set_text(di.s_id, "schema1");
        ASSERT_EQ(wd_gw_desc_if_write(&di), 0);
        gw_ai ai{};
        set_text(ai.key, "0123456789abcdef");
        set_text(ai.lckey, "fedcba9876543210");
        set_text(ai.h_url, "http://a.localhost/api");
        set_text(ai.mq_url, mq_url);
        set_text(ai.time_z, "+01:00");
        // Runs after the defaults are filled in and before the write, so a case can blank one
        // field or add one without repeating the rest of the record.
        if (tweak) tweak(ai);
        ASSERT_EQ(wd_gw_actv_if_write(&ai), 0);
        ASSERT_EQ(wd_dev_schema_write("schema1", kSchema), 0);
    }
    // Start mode 0, which a device without activation turns into access-point provisioning (nc_tp
    // 2). Only the status callback is filled in; the other callbacks stay null.
    static op_ret init(const char *pk = kPk, const char *fw = kFw) {
        gw_app_cbs cbs{};
        cbs.gw_status_cb = status_cb;
        return kova_iot_wf_soc_dev_init(0, 0, &cbs, pk, fw);
    }

    kova_test::TempBoardRoot root_;
};

// Without an identity record the start gives -936 before it reaches the network configuration, and
// inited stays 0. The 99 put in s is no status used in these tests, so reading GNS_AP_CFG back
// shows the call wrote it.
TEST_F(GwCntl, NoIdentity) {
    EXPECT_EQ(init(), -936);
    EXPECT_EQ(get_gw_ext_stat(), GW_EXT_NO_IDENTITY);
    EXPECT_EQ(get_gw_cntl()->inited, 0u);
    EXPECT_EQ(fake_iot::nw_cfg_starts.load(), 0);
    uint8_t s = 99;
    ASSERT_EQ(get_wf_gw_nw_status(&s), 0);
    EXPECT_EQ(s, GNS_AP_CFG) << "no identity: AP configuration whatever the radio does";
}

// An identity without activation is a fresh device: the status callback gets 2 once, the network
// configuration starts once, and the description, Wi-Fi and activation records are created in the
// store. The region "XX" reaches the radio as "CN".
TEST_F(GwCntl, IdentityOnlyStartsFromTheFactoryState) {
    store_identity("XX");
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(get_gw_cntl()->inited, 1u);
    EXPECT_EQ(g_status_cbs, std::vector<int>{2});
    EXPECT_EQ(fake_iot::nw_cfg_starts.load(), 1);
    EXPECT_EQ(g_country, std::vector<std::string>{"CN"});
    gw_if di{};
    ASSERT_EQ(wd_gw_desc_if_read(&di), 0);
    EXPECT_STREQ(di.pk, kPk);
    EXPECT_STREQ(di.pv, "2.2");
    EXPECT_STREQ(di.swv, kFw);
    gw_wsm wsm{};
    ASSERT_EQ(wd_gw_wsm_read(&wsm), 0);
    EXPECT_EQ(wsm.nc_tp, 2) << "start mode 0: access point";
    gw_ai ai{};
    EXPECT_EQ(wd_gw_actv_if_read(&ai), 0) << "an empty activation record is stored";
    // A second call changes nothing.
    g_status_cbs.clear();
    // The block is already inited, so the other product key and version are ignored: the call
    // gives 0, no status is reported and kPk stays in place.
    EXPECT_EQ(init("ZZZZZZZZZZZZZZZZ", "9.9.9"), 0);
    EXPECT_TRUE(g_status_cbs.empty());
    EXPECT_STREQ(get_gw_cntl()->gw_if.pk, kPk);
}

// Each case starts from an empty database with the identity "EU", adds its own records and starts
// the block. A kept device goes on with stat 2 and its schema bound; a reset one falls back to
// stat 0 and reports status 2 once.
TEST_F(GwCntl, StoredStateTable) {
    struct Case {
        const char *name;
        std::function<void()> store;
        const char *pk;
        const char *fw;
        // True when the start should not accept the stored activation, as with another product key
        // or with no MQTT address at all.
        bool reset;
        // Expected gw_if.sync: 1 when the version handed to init differs from the stored one, as
        // 2.2.17 against 2.2.16, and 0 otherwise.
        uint32_t sync;
    };
    const std::vector<Case> cases = {
        {"activated", [] { store_activated(); }, kPk, kFw, false, 0},
        {"product key in other case", [] { store_activated("ABCDEFGHIJKLMNOP"); }, kPk, kFw, false, 0},
        {"other product key", [] { store_activated("zzzzzzzzzzzzzzzz"); }, kPk, kFw, true, 0},
        {"activated without MQTT URL", [] { store_activated(kPk, ""); }, kPk, kFw, true, 0},
        // Optional fields missing are no broken record: TLS only, no time zone.
        {"TLS broker only", [] { store_activated(kPk, "", [](gw_ai &ai) { set_text(ai.mqs_url, "mqtts.localhost"); }); },
         kPk, kFw, false, 0},
        {"no time zone", [] { store_activated(kPk, "mqtt.localhost", [](gw_ai &ai) { ai.time_z[0] = '\0'; }); }, kPk,
         kFw, false, 0},
        {"new firmware on an activated device", [] { store_activated(); }, kPk, "2.2.17", false, 1},
        {"no activation record",
         [] {
             // Takes away only the activation record from a complete set, so the Wi-Fi record
             // still says stat 2 while there are no keys to go with it.
             store_activated();
             kvs_delete("gw_ai");
         },
         kPk, kFw, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The store is closed before its files are unlinked and opened again afterwards. The
        // database and its _bak both go, so no record of the case before can be read back.
        gw_cntl_reset_for_test();
        kvs_uninit();
        ::unlink(root_.host("/DeviceInfo/kova/kova_user.db").c_str());
        ::unlink(root_.host("/DeviceInfo/kova/kova_user.db_bak").c_str());
        ASSERT_EQ(ws_db_init("/DeviceInfo/kova/", kKey, 16), 0);
        g_status_cbs.clear();
        store_identity("EU");
        c.store();
        ASSERT_EQ(init(c.pk, c.fw), 0);
        gw_cntl &g = *get_gw_cntl();
        EXPECT_EQ(g_status_cbs, c.reset ? std::vector<int>{2} : std::vector<int>{});
        EXPECT_EQ(g.gw_wsm.stat, c.reset ? 0 : 2);
        EXPECT_EQ(g.gw_if.sync, c.sync);
        EXPECT_STREQ(g.gw_if.swv, c.fw);
        EXPECT_EQ(get_gw_ext_stat(), GW_EXT_NORMAL);
        // The list is not cleared between the cases, so only the newest entry belongs to this
        // start.
        EXPECT_EQ(g_country.back(), "EU");
        if (!c.reset) {
            EXPECT_NE(get_gw_dev_cntl(), nullptr) << "the device is bound with its schema";
            EXPECT_NE(get_dev_dp_cntl(nullptr, 4), nullptr);
            EXPECT_STREQ(g.gw_ai.lckey, "fedcba9876543210");
        } else {
            // A reset leaves the activation record in the store with its key. In the case that
            // deleted it the read succeeds too, because the start has written a new one, but there
            // is no old key to compare.
            gw_ai ai{};
            ASSERT_EQ(wd_gw_actv_if_read(&ai), 0);
            if (std::string(c.name) != "no activation record") {
                EXPECT_STREQ(ai.key, "0123456789abcdef") << "kept";
            }
        }
    }
}

// A device in production test starts with 0 and reports no status. Resetting the block does not
// touch the store, so the second init finds the same identity, gets as far as the network
// configuration, hands its -1 back and leaves inited at 0.
TEST_F(GwCntl, ProductionTestAndFailingConfigurationStart) {
    store_identity("", 1);
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(get_gw_ext_stat(), GW_EXT_PROD_TEST);
    EXPECT_TRUE(g_status_cbs.empty());
    gw_cntl_reset_for_test();
    fake_iot::nw_cfg_result = -1;
    EXPECT_EQ(init(), -1);
    EXPECT_EQ(get_gw_cntl()->inited, 0u);
}

// Null callbacks, a null product key and a version text such as "v2" are refused with -2, as are
// null outputs of the status calls and a null callback for the poll.
TEST_F(GwCntl, BadArguments) {
    gw_app_cbs cbs{};
    EXPECT_EQ(kova_iot_wf_soc_dev_init(0, 0, nullptr, kPk, kFw), -2);
    EXPECT_EQ(kova_iot_wf_soc_dev_init(0, 0, &cbs, nullptr, kFw), -2);
    EXPECT_EQ(kova_iot_wf_soc_dev_init(0, 0, &cbs, kPk, "v2"), -2) << "not a version";
    gw_init_rec rec{0, 0, 0, 0};
    EXPECT_EQ(gw_cntl_init(&rec, kPk, kFw, kFw, 2, nullptr, 0), -2);
    EXPECT_EQ(get_wf_gw_nw_status(nullptr), -2);
    EXPECT_EQ(kova_iot_reg_get_wf_nw_stat_cb_params(nullptr, 5), -2);
}

// A start after a power cut with the network away: the zone and summer
// time kept in the activation record are loaded by the start itself, not
// after the network is joined. The indoor unit's dated order, come before
// or after them, is read in them: the clock is known and right before
// anything joins the network.
TEST_F(GwCntl, TheStoredZoneIsLoadedAtTheStartBeforeTheNetwork) {
    const int64_t utc = 1767315600;  // 2026-01-02 01:00:00 UTC
    struct Row {
        const char *what;
        const char *zone;
        bool summer;
        bool order_first;  // the indoor unit's order came before the start
        // Zone plus the summer hour: -05:00 in summer time is -18000 + 3600 = -14400 seconds,
        // written as -4 * 3600.
        int64_t local_minus_utc;
    } rows[] = {
        {"+08:00, the order after the start", "+08:00", false, false, 8 * 3600},
        {"+08:00, the order before the start", "+08:00", false, true, 8 * 3600},
        {"+01:00 in summer time, the order before the start", "+01:00", true, true, 2 * 3600},
        {"-05:00 in summer time, the order after the start", "-05:00", true, false, -4 * 3600},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        gw_cntl_reset_for_test();
        kvs_uninit();
        ::unlink(root_.host("/DeviceInfo/kova/kova_user.db").c_str());
        ::unlink(root_.host("/DeviceInfo/kova/kova_user.db_bak").c_str());
        ASSERT_EQ(ws_db_init("/DeviceInfo/kova/", kKey, 16), 0);
        store_identity();
        // One summer-time span from a day before to a day after the tested moment, here
        // [[1767229200,1767402000]], so the moment lies well inside it.
        const std::string table =
            "[[" + std::to_string(utc - 86400) + "," + std::to_string(utc + 86400) + "]]";
        store_activated(kPk, "mqtt.localhost", [&](gw_ai &ai) {
            set_text(ai.time_z, r.zone);
            if (r.summer) set_text(ai.s_time_z, table.c_str());
        });
        // Forgets the clock and zone left by the row before. With the summer table emptied as
        // well, a zone seen after init can have come only from the activation record.
        uni_time_test_as_at_start();
        uni_set_sum_zone_tbl(nullptr, 0);
        ASSERT_EQ(uni_time_init(), 0);
        // The order carries local time: for +08:00 it is 1767315600 + 28800 = 1767344400 seconds,
        // in milliseconds. Turning it back into utc needs the right zone and summer hour.
        const uint64_t local_ms = static_cast<uint64_t>(utc + r.local_minus_utc) * 1000;
        platform_test::clock().set_wall_ms(local_ms);
        if (r.order_first) {
            ASSERT_EQ(uni_time_set_device_ms(local_ms), 0);
        }
        fake_iot::nw_cfg_starts = 0;
        ASSERT_EQ(init(), 0);
        if (!r.order_first) {
            ASSERT_EQ(uni_time_set_device_ms(local_ms), 0);
        }
        int32_t zone = 0;
        uni_get_time_zone_seconds(&zone);
        // The zone is reported without the summer hour: +01:00 in summer time has an offset of
        // 7200, less 3600 gives 3600.
        EXPECT_EQ(zone, r.local_minus_utc - (r.summer ? 3600 : 0));
        EXPECT_EQ(uni_time_is_known(), 1);
        EXPECT_EQ(static_cast<int64_t>(uni_time_get_posix()), utc);
        EXPECT_EQ(static_cast<int64_t>(uni_time_get_frame_ms() / 1000), utc);
        EXPECT_EQ(fake_iot::nw_cfg_starts.load(), 1) << "the network join only started";
    }
    // Time and zone belong to the process, not to the fixture, so they are put back for the tests
    // that run later.
    uni_time_test_as_at_start();
    uni_set_sum_zone_tbl(nullptr, 0);
}

// Works on the stored records with no init. Null for the region and the test flag means keep what
// is stored, so a new uuid sets stat back to 0 while "US" and the flag 1 survive. An empty uuid or
// a null key is refused with -2.
TEST_F(GwCntl, BaseIdentityComparesTheIdentityOnly) {
    store_identity("US", 1);
    store_activated();
    ASSERT_EQ(kova_iot_set_gw_base_if("uuid0123456789", "authkey0123456789abcdef0123456789", nullptr, nullptr), 0);
    gw_wsm wsm{};
    ASSERT_EQ(wd_gw_wsm_read(&wsm), 0);
    EXPECT_EQ(wsm.stat, 2) << "same identity, stored region and test flag: nothing changes";
    ASSERT_EQ(kova_iot_set_gw_base_if("uuid-other", "authkey0123456789abcdef0123456789", nullptr, nullptr), 0);
    ASSERT_EQ(wd_gw_wsm_read(&wsm), 0);
    EXPECT_EQ(wsm.stat, 0) << "a new identity provisions again";
    gw_bi bi{};
    ASSERT_EQ(wd_gw_base_if_read(&bi), 0);
    EXPECT_STREQ(bi.uuid, "uuid-other");
    EXPECT_STREQ(bi.country_code, "US");
    EXPECT_EQ(bi.prod_test, 1u);
    EXPECT_EQ(kova_iot_set_gw_base_if("", "x", nullptr, nullptr), -2);
    EXPECT_EQ(kova_iot_set_gw_base_if("u", nullptr, nullptr, nullptr), -2);
}

// Sets the inputs by hand and checks two answers: want is the detailed status, reach the coarse
// reachability from 0 to 2. With ext 2, mode 2, nc_tp 6 and station 6, MQTT up gives 7 and 2, MQTT
// down gives 6 and 1, and losing the address gives 5 and 0. Rows with ext 6, 7 or 8 show that
// value overriding the radio.
TEST_F(GwCntl, NetworkStatusTable) {
    struct Case {
        uint8_t ext;
        int mode;
        uint8_t nc_tp;
        int station;
        int mqtt;
        uint8_t want;
        uint8_t reach;
    };
    const Case cases[] = {
        {0, 2, 6, 6, 1, 2, 1},  {6, 2, 6, 6, 1, 9, 2},  {8, 2, 6, 6, 1, 13, 2}, {2, 0, 6, 6, 1, 0, 0},
        {2, 2, 0, 6, 1, 0, 0},  {2, 2, 1, 6, 1, 1, 0},  {2, 1, 6, 6, 1, 1, 0},  {2, 3, 2, 6, 0, 2, 1},
        {2, 4, 2, 6, 0, 2, 1},  {2, 3, 6, 6, 0, 3, 1},  {2, 2, 6, 6, 1, 7, 2},  {2, 2, 6, 6, 0, 6, 1},
        {7, 2, 6, 6, 0, 10, 2}, {2, 4, 6, 6, 1, 8, 2},  {2, 4, 6, 6, 0, 4, 1},  {2, 2, 6, 0, 0, 5, 0},
        {2, 4, 6, 0, 0, 3, 1},  {2, 2, 6, 6, 1, 7, 2},  {2, 2, 6, 0, 1, 5, 0},  // a drop from 7: the "router" record
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "ext " << int(c.ext) << " mode " << c.mode << " nc_tp " << int(c.nc_tp)
                                        << " station " << c.station << " mqtt " << c.mqtt);
        set_gw_ext_stat(c.ext);
        g_mode = c.mode;
        get_gw_cntl()->gw_wsm.nc_tp = c.nc_tp;
        g_station = c.station;
        fake_iot::mqtt_online = c.mqtt;
        uint8_t s = 99;
        ASSERT_EQ(get_wf_gw_nw_status(&s), 0);
        EXPECT_EQ(s, c.want);
        // Has to follow the status call: the reachability takes the work mode read last, and the
        // call above has just read the row's mode.
        EXPECT_EQ(get_gw_nw_status(), c.reach);
    }
}

// The reachability other threads ask for (the MQTT client before it
// connects, DP reports, the command module's timers) runs no shell tool:
// it takes the Wi-Fi work mode the network poll read last (a station before
// the first poll), and a change of mode shows from the poll
// after it; the station's address and the MQTT link count as they are now.
TEST_F(GwCntl, ReachabilityTakesTheWorkModeThePollRead) {
    set_gw_ext_stat(GW_EXT_NORMAL);
    get_gw_cntl()->gw_wsm.nc_tp = 6;
    fake_iot::mqtt_online = 1;
    // The count runs on from earlier tests, so the checks compare against the value at the start
    // instead of 0.
    const int at_start = g_mode_reads.load();
    EXPECT_EQ(get_gw_nw_status(), 2) << "a station before any poll";
    EXPECT_EQ(g_mode_reads.load(), at_start) << "no shell tool before any poll";
    gw_nw_stat_poll();
    const int polled = g_mode_reads.load();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(get_gw_nw_status(), 2);
    EXPECT_EQ(g_mode_reads.load(), polled) << "no shell tool";
    fake_iot::mqtt_online = 0;
    EXPECT_EQ(get_gw_nw_status(), 1) << "the MQTT link as it is now";
    g_station = 0;
    EXPECT_EQ(get_gw_nw_status(), 0) << "the address as it is now";
    g_station = WSS_GOT_IP;
    // Written straight to the scripted radio and not through wf_wk_mode_set, so nothing tells the
    // reachability about it before the poll reads the mode again.
    g_mode = 0;  // the radio off
    EXPECT_EQ(get_gw_nw_status(), 1) << "until the next poll";
    gw_nw_stat_poll();
    EXPECT_EQ(get_gw_nw_status(), 0);
    EXPECT_EQ(g_mode_reads.load(), polled + 1);
}

// The station changes the work mode itself between two polls (its access
// point for provisioning, then the station mode once the phone gave the
// network): the reachability asked for meanwhile follows the mode at once,
// still with no shell tool; a change made behind its back (the radio
// switched off by a shell tool) shows from the next poll.
TEST_F(GwCntl, ReachabilityFollowsTheModeTheStationSetBetweenPolls) {
    set_gw_ext_stat(GW_EXT_NORMAL);
    fake_iot::mqtt_online = 1;
    get_gw_cntl()->gw_wsm.nc_tp = 2;  // provisioned through the access point
    gw_nw_stat_poll();
    const int polled = g_mode_reads.load();
    EXPECT_EQ(get_gw_nw_status(), 2);
    struct Row {
        int mode;
        uint8_t want;
    } rows[] = {{WWM_SOFTAP, 1}, {WWM_STATION, 2}, {WWM_SOFTAP, 1}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.mode);
        // Passes through h_mode_set, so the scripted radio and the mode kept for the reachability
        // change together and the poll after the loop finds them equal.
        ASSERT_EQ(wf_wk_mode_set(r.mode), 0);
        EXPECT_EQ(get_gw_nw_status(), r.want);
    }
    gw_nw_stat_poll();  // the poll reads what the radio says
    EXPECT_EQ(get_gw_nw_status(), 1);
    g_mode = WWM_STATION;  // behind its back
    EXPECT_EQ(get_gw_nw_status(), 1) << "until the next poll";
    gw_nw_stat_poll();
    EXPECT_EQ(get_gw_nw_status(), 2);
    EXPECT_EQ(g_mode_reads.load(), polled + 2) << "only the polls read the mode";
}

// A drop of the router link is recorded in the "router" sequence, whose
// error goes to the online log service's handler.
TEST_F(GwCntl, RouterDropReachesTheLogServiceHandler) {
    set_gw_ext_stat(GW_EXT_NORMAL);
    get_gw_cntl()->gw_wsm.nc_tp = 6;
    uint8_t s = 0;
    g_mode = 2;
    g_station = 6;
    fake_iot::mqtt_online = 1;
    ASSERT_EQ(get_wf_gw_nw_status(&s), 0);
    // The drop is recorded on the way from 7, so the linked status has to be seen first; a 5 with
    // nothing before it would not test that step.
    ASSERT_EQ(s, 7);
    const int before = fake_iot::router_errors.load();
    g_station = 0;
    ASSERT_EQ(get_wf_gw_nw_status(&s), 0);
    EXPECT_EQ(s, 5);
    EXPECT_EQ(fake_iot::router_errors.load(), before + 1) << "the error handler ran";
}

// The timer wakes the poll's own thread every period; the first status is
// reported, then changes only.
TEST_F(GwCntl, PollReportsFirstThenChangesOnly) {
    set_gw_ext_stat(GW_EXT_NORMAL);
    get_gw_cntl()->gw_wsm.nc_tp = 6;
    fake_iot::mqtt_online = 0;
    // The period is in seconds; the 5 given here is the 5000 ms the clock is moved by in each step
    // below.
    ASSERT_EQ(kova_iot_reg_get_wf_nw_stat_cb_params(nw_cb, 5), 0);
    uint32_t polls = 0;
    // One period on the clock: one poll more, which has ended.
    auto period = [&] {
        ASSERT_TRUE(platform_test::timer_advance(5000));
        ++polls;
        // The timer only wakes the poll's thread. Without waiting for the finished count the test
        // could read the reports before the poll has added its own.
        ASSERT_TRUE(platform_test::wait_until([&] { return gw_nw_stat_polls_for_test() == polls; }));
    };
    period();
    EXPECT_EQ(nw_cbs(), std::vector<int>{6});
    period();
    EXPECT_EQ(nw_cbs(), std::vector<int>{6}) << "unchanged: not reported";
    fake_iot::mqtt_online = 1;
    gw_mqtt_stat_notify(1);
    period();
    // 11 is reported by the notification itself and 7 by the poll after it. The later drop gives
    // 12 the same way, and as the link is back by then, the poll sees 7 again and reports nothing
    // more.
    EXPECT_EQ(nw_cbs(), (std::vector<int>{6, 11, 7}));
    fake_iot::mqtt_online = 0;
    gw_mqtt_stat_notify(0);
    fake_iot::mqtt_online = 1;  // back before the next poll: 7 stays the remembered value
    period();
    EXPECT_EQ(nw_cbs(), (std::vector<int>{6, 11, 7, 12}));
    EXPECT_EQ(gw_nw_stat_polls_for_test(), polls);
}

// The poll, direct status reads and the MQTT reports from three threads.
TEST_F(GwCntl, StatusFromThreeThreads) {
    set_gw_ext_stat(GW_EXT_NORMAL);
    get_gw_cntl()->gw_wsm.nc_tp = 6;
    // Set directly instead of being registered with a period, so no timer wakes a further poll
    // beside the loop in this test.
    get_gw_cntl()->nw_stat_cb = nw_cb;
    std::atomic<bool> stop{false};
    std::thread poll([&] {
        while (!stop) gw_nw_stat_poll();
    });
    std::thread mqtt([&] {
        // Remainders by 2 and by 3 take the six combinations of link and address in turn, so the
        // other two threads meet the status while it changes.
        for (int i = 0; i < 300; ++i) {
            fake_iot::mqtt_online = i % 2;
            g_station = (i % 3) ? WSS_GOT_IP : 0;
            gw_mqtt_stat_notify(i % 2);
        }
    });
    for (int i = 0; i < 300; ++i) {
        uint8_t s;
        get_wf_gw_nw_status(&s);
        get_gw_nw_status();
    }
    // The poll goes on until the MQTT thread is done. Which statuses are reported depends on how
    // the threads interleave, so the last check asks only that there was a report.
    mqtt.join();
    stop = true;
    poll.join();
    EXPECT_FALSE(nw_cbs().empty());
}

int h_get_ip(int, WifiIpInfo *ip) { return std::strcpy(ip->ip, "198.18.0.9"), 0; }
int h_rssi(int8_t *r) { return *r = 42, 0; }

TEST_F(GwCntl, AddressAndSignalThroughTheWifiInterface) {
    // Replaces the fixture's table and adds the address and signal hooks; TearDown removes it like
    // the other one.
    HwlWfOps ops{};
    ops.wk_mode_get = h_mode_get;
    ops.get_station_status = h_status;
    ops.get_ip = h_get_ip;
    ops.get_conn_ap_rssi = h_rssi;
    wf_set_hwl_ops(&ops);
    WifiIpInfo ip{};
    ASSERT_EQ(gw_get_ip(&ip), 0);
    EXPECT_STREQ(ip.ip, "198.18.0.9");
    int8_t rssi = 0;
    ASSERT_EQ(gw_get_rssi(&rssi), 0);
    EXPECT_EQ(rssi, 42);
    EXPECT_EQ(gw_get_ip(nullptr), -2);
    EXPECT_EQ(gw_get_rssi(nullptr), -2);
}

// The database key is fixed per build target: a start of the same build
// opens what the last one stored.
TEST_F(GwCntl, InitParamsOpensTheDatabaseWithTheTargetsKey) {
    // Closes the fixture's database, as this test opens another one in a directory of its own. The
    // same build target is used for both openings, so the second can read the "JP" record the
    // first wrote.
    kvs_uninit();
    root_.write("/DeviceInfo/kova2/.keep", "");
    kova_iot_init_param p{};
    std::strcpy(p.build_target, "door_host");
    EXPECT_EQ(kova_iot_init_params(nullptr, nullptr), -2);
    ASSERT_EQ(kova_iot_init_params("/DeviceInfo/kova2/", &p), 0);
    store_identity("JP");
    kvs_uninit();
    ASSERT_EQ(kova_iot_init_params("/DeviceInfo/kova2/", &p), 0);
    gw_bi bi{};
    EXPECT_EQ(wd_gw_base_if_read(&bi), 0);
    EXPECT_STREQ(bi.country_code, "JP");
    kvs_uninit();
    // Opens the fixture's own database again, so that TearDown finds the store as SetUp left it.
    ASSERT_EQ(ws_db_init("/DeviceInfo/kova/", kKey, 16), 0);
}

TEST_F(GwCntl, UnactiveWithAStartMode) {
    // No uint8_t type can give -1, so finding it unchanged after the refused mode 4 proves
    // gw_unactive was not called. Modes 3 and 2 then become start_mode 1 and 0.
    fake_iot::unactive_type = -1;
    EXPECT_EQ(iot_wf_gw_unactive_custom_mode(4), -1);
    EXPECT_EQ(fake_iot::unactive_type.load(), -1);
    EXPECT_EQ(iot_wf_gw_unactive_custom_mode(3), 0);
    EXPECT_EQ(get_gw_cntl()->start_mode, 1);
    EXPECT_EQ(fake_iot::unactive_type.load(), 0);
    EXPECT_EQ(iot_wf_gw_unactive_custom_mode(2), 0);
    EXPECT_EQ(get_gw_cntl()->start_mode, 0);
    EXPECT_EQ(kova_iot_mqc_prot_data_rept_seq(5, "{}"), -916);
}

// The values come from the stored activation through init: the id "dev0", the state 2 and a
// checksum over a local key that is present. The checksum is tested for being non-zero and not for
// a fixed number.
TEST_F(GwCntl, LocalKeyCrcAndIds) {
    store_identity();
    store_activated();
    ASSERT_EQ(init(), 0);
    uint32_t crc = 0;
    ASSERT_EQ(gw_local_key_crc(&crc), 0);
    EXPECT_NE(crc, 0u);
    EXPECT_STREQ(kova_iot_get_gw_id(), "dev0");
    EXPECT_EQ(kova_iot_get_gw_active(), 2);
    EXPECT_EQ(gw_is_fk(), 0u);
    EXPECT_EQ(gw_local_key_crc(nullptr), -2);
}

}  // namespace
