// The data-point table: 45 rows, each applying a command's entry and
// reporting the resulting value. A query calls the same rows without an
// entry: setting and status rows answer their current value, and no row
// acts on a query (no format, unlock, move or frame).
#include "app_channel.h"
#include "app_device_state.h"
#include "app_log.h"
#include "app_osd.h"
#include "app_sdk_dp.h"
#include "app_sdk_storage.h"
#include "app_settings.h"
#include "app_talk_loop.h"
#include "app_time_task.h"
#include "board/board.h"

#include <cstdio>
#include <cstring>

namespace {

// Turns incoming data-point records and queries into settings, commands for the indoor unit and
// reports. DpCmdDispatch and DpQueryDispatch look up each id with find_row and call that row's
// handler, with the record for a command and with null for a query, so a handler must test the
// pointer before using it. Setting handlers write the new value first and then report what a fresh
// read returns, so the answer shows what is stored. Handlers run one after another on the caller's
// thread, and one that waits delays the records behind it.
struct Row;
using Handler = void (*)(const Row &, const AppDpRec *);
// One handler can serve many ids because what differs between them, the id, settings key and print
// format, comes from the row.
struct Row {
    uint8_t dpid;
    Handler handler;
    const char *key;    // settings file, or null
    const char *print;  // the row's print with the value, or null
};

// Commands for the indoor unit.
enum : uint8_t { kCmdDoorUnlock = 6, kCmdGateUnlock = 8, kCmdAlarm = 45 };
enum { kItemLock = 0, kItemGate = 2 };
enum : uint32_t { kSdNone = 0, kSdUsable = 1, kSdNoDevice = 5 };
// How long the gate is shown as open before gate_lock reports it closed again.
constexpr uint32_t kGateReportMs = 1000;

std::string enum_text(uint32_t v) { return std::to_string(v); }

// Needs a record, so handlers test for a query first. A record of another type is printed and
// refused, and the handler then returns without a report.
bool is_enum(const AppDpRec *e) {
    if (e->type == DP_TYPE_ENUM) return true;
    printf("Error!! type invalid %d \r\n", e->type);
    return false;
}

// Also checks the text pointer, so a handler may print or pass on the text once this returns true.
bool is_string(const AppDpRec *e) {
    if (e->type == DP_TYPE_STRING && e->text) return true;
    printf("Error!! type invalid %d \r\n", e->type);
    return false;
}

// Accepts bools as well as numbers, since both carry their content in the value field.
bool is_number(const AppDpRec *e) {
    if (e->type == DP_TYPE_VALUE || e->type == DP_TYPE_BOOL) return true;
    printf("Error!! type invalid %d \r\n", e->type);
    return false;
}

// The row must have a key. A refused record or a failed write ends without a report; otherwise the
// value is read back, and any non-zero number is reported as 1.
void bool_setting(const Row &r, const AppDpRec *e) {
    if (e) {
        int v = DpParseBool(e);
        if (v < 0) return;
        if (r.print) printf(r.print, v);
        if (SettingWriteNumber(r.key, v) != 0) return;
    }
    ReportDpBool(r.dpid, SettingReadNumber(r.key) ? 1 : 0);
}

void alarm_setting(const Row &r, const AppDpRec *e) {
    // Checked here as well because bool_setting returns nothing: without this test a refused
    // record would still post an alarm command below.
    if (e && DpParseBool(e) < 0) return;
    bool_setting(r, e);
    const uint8_t on = SettingReadNumber(r.key) ? 1 : 0;
    // Brings the state in memory in line with the file, on a query too. IndoorStatusByte takes its
    // alarm bit from this state, not from the file.
    DeviceState.alarm_on.store(on);
    // Posted for commands only, so a query does not disturb the indoor unit.
    if (e) PostIndoorCmd(kCmdAlarm, on, 0, 0);
}

void sd_record_switch(const Row &r, const AppDpRec *e) {
    if (e) {
        int v = DpParseBool(e);
        if (v < 0) return;
        printf(r.print, v);
        if (SettingWriteNumber(r.key, v) != 0) return;
    }
    // SdRecordSwitch reads a fixed key of its own, which has to stay the same as the key in this
    // row or the report would not follow the write.
    ReportDpBool(r.dpid, SdRecordSwitch() ? 1 : 0);
}

void report_stored_enum(const Row &r) {
    // SettingReadEnum leaves the value alone when it fails, so a missing or unreadable setting is
    // reported as "0".
    uint32_t v = 0;
    SettingReadEnum(r.key, &v);
    ReportDpEnum(r.dpid, enum_text(v).c_str());
}

void enum_setting(const Row &r, const AppDpRec *e) {
    if (e) {
        if (!is_enum(e)) return;
        // Stored as decimal text, the form SettingReadEnum tries first: 11 is written as "11".
        if (SettingWriteText(r.key, enum_text(e->value).c_str()) != 0) return;
    }
    report_stored_enum(r);
}

void sd_record_mode(const Row &r, const AppDpRec *e) {
    if (e) {
        if (!is_enum(e)) return;
        printf("set sd_record_mode:%d \r\n", static_cast<int>(e->value));
        // The recorder counts its modes from 1 where the data point counts from 0: 0 becomes mode
        // 1 and 1 becomes mode 2. The setting keeps the data point's own number, so the report
        // needs no conversion back.
        int mode = 2;
        if (e->value == 0)
            mode = 1;
        else if (e->value != 1)
            printf("Error, should not happen\r\n");
        AppSsSetWriteMode(mode);
        if (SettingWriteNumber(r.key, static_cast<int>(e->value)) != 0) return;
    }
    ReportDpEnum(r.dpid, enum_text(static_cast<uint32_t>(SettingReadNumber(r.key))).c_str());
}

void alarm_zone(const Row &r, const AppDpRec *) {
    // No zones are kept: the text is empty.
    const char *zones = "";
    printf("[%s][%d] alarm zone[%s]\n", "IPC_APP_get_alarm_zone_draw", 390, zones);
    ReportDpString(r.dpid, zones);
}

void sd_status(const Row &r, const AppDpRec *) {
    const uint32_t state = DeviceState.sd_state.load();
    // The states for no card and no device both become 5; every other state is reported as 1.
    const uint32_t status = (state == kSdNone || state == kSdNoDevice) ? 5 : 1;
    printf("curr sd_status:%d \r\n", static_cast<int>(status));
    ReportDpValue(r.dpid, status);
}

void sd_capacity(const Row &r, const AppDpRec *) {
    char text[100];
    SdCapacityText(text, sizeof text);
    ReportDpString(r.dpid, text);
}

void sd_unmount(const Row &r, const AppDpRec *e) {
    if (e) printf("unmount result:%d \r\n", 1);
    ReportDpBool(r.dpid, 1);
}

// A query must not reach SdFormatStart, so it is answered first with whether a format is running.
// A command reports 1 when the start returned 0, which says that the format began, not that it
// finished; sd_progress reports how far it is.
void sd_format(const Row &r, const AppDpRec *e) {
    if (!e) {
        ReportDpBool(r.dpid, SdFormatRunning() ? 1 : 0);
        return;
    }
    ReportDpBool(r.dpid, SdFormatStart() == 0 ? 1 : 0);
}

void sd_progress(const Row &r, const AppDpRec *) { ReportDpValue(r.dpid, SdFormatProgress()); }

void ptz_move(const Row &r, const AppDpRec *e) {
    // The reported direction is one higher than the requested one and wraps at the end: 0 gives 1,
    // 3 gives 4 and 7 gives 0.
    static const uint8_t kDirection[8] = {1, 2, 3, 4, 5, 6, 7, 0};
    if (!e || !is_enum(e)) return;
    // Must come before the table is indexed, which has entries for 0 to 7 only.
    if (e->value >= 8) {
        APP_ERR("direction %u refused: 0..7 only", e->value);
        return;
    }
    const std::string text = enum_text(kDirection[e->value]);
    printf("ptz start move:%s \r\n", text.c_str());
    ReportDpEnum(r.dpid, text.c_str());
}

void fixed_true(const Row &r, const AppDpRec *e) {
    // Printed through "%s" because this handler's row texts take no value, unlike the formats used
    // by echo_bool and echo_enum.
    if (e && r.print) printf("%s", r.print);
    ReportDpBool(r.dpid, 1);
}

// The value is sent back but not stored, so a query has nothing to answer and returns silently.
// The row must have a print format, as it is used without a test.
void echo_bool(const Row &r, const AppDpRec *e) {
    if (!e) return;
    int v = DpParseBool(e);
    if (v < 0) return;
    printf(r.print, v);
    ReportDpBool(r.dpid, static_cast<uint32_t>(v));
}

void echo_enum(const Row &r, const AppDpRec *e) {
    if (!e || !is_enum(e)) return;
    printf(r.print, static_cast<int>(e->value));
    ReportDpEnum(r.dpid, enum_text(e->value).c_str());
}

void patrol_text(const Row &, const AppDpRec *e) {
    if (!e || !is_string(e)) return;
    printf("---%s---\n", e->text);
}

void patrol_state(const Row &r, const AppDpRec *) {
    printf("---get_patrol_state:%d\n", 0);
    ReportDpEnum(r.dpid, "0");
}

// Keeps the id known to the table while leaving both commands and queries unanswered.
void no_action(const Row &, const AppDpRec *) {}

void doorbell_refused(const Row &r, const AppDpRec *e) {
    if (e) printf("error! door bell can only trigged by IPC side.\r\n");
    ReportDpString(r.dpid, "-1");
}

void not_implemented(const Row &, const AppDpRec *e) {
    if (e) printf("error! not implememt yet.\r\n");
}

void battery(const Row &r, const AppDpRec *) {
    printf("current battery percent:%d\r\n", 80);
    ReportDpValue(r.dpid, 80);
}

void power_mode(const Row &r, const AppDpRec *) {
    printf("current power mode:%s\r\n", "1");
    ReportDpEnum(r.dpid, "1");
}

// A bool record is answered as a number too, because the report's type is fixed here and not taken
// from the record.
void echo_value(const Row &r, const AppDpRec *e) {
    if (!e || !is_number(e)) return;
    ReportDpValue(r.dpid, e->value);
}

void door_lock(const Row &r, const AppDpRec *e) {
    if (!e) {
        ReportDpBool(r.dpid, 0);  // nothing is being opened
        return;
    }
    int v = DpParseBool(e);
    if (v < 0) return;
    // Read once, so that the unlock command and the state report name the same door even if
    // another call changes the calling door in between.
    const uint8_t door = g_calling_door.load();
    PostIndoorCmd(kCmdDoorUnlock, door, 0, 0);
    // This goes out under the door's own id, 241 or 242, in addition to the answer for this row's
    // id below.
    ReportUnlockState(door, 1);
    ShowBitmapItem(kItemLock, 50, 400);
    printf("DP LOCK %d.\r\n", v);
    ReportDpBool(r.dpid, 1);
}

// Plays the whole opening in one call: reports 1, posts the command, shows the item, waits and
// reports 0. No timer or later event is needed to bring the reported state back.
void gate_lock(const Row &r, const AppDpRec *e) {
    if (!e) {
        ReportDpBool(r.dpid, 0);
        return;
    }
    int v = DpParseBool(e);
    if (v < 0) return;
    ReportDpBool(r.dpid, 1);
    PostIndoorCmd(kCmdGateUnlock, g_calling_door.load(), 0, 0);
    ShowBitmapItem(kItemGate, 50, 400);
    // Blocks the dispatching thread for a second, so later records of the same command wait too.
    // Without it the 1 and the 0 would follow each other at once.
    board_sleep_ms(kGateReportMs);
    printf("DP GATE_LOCK %d.\r\n", v);
    ReportDpBool(r.dpid, 0);
}

void channel(const Row &, const AppDpRec *e) {
    if (!e) {
        // Doors count from 0 but this argument counts from 1: door 0 passes 1 and door 1 passes 2.
        // ReportInitialDps passes 0, which no door gives here.
        ReportChannelNames(g_calling_door.load() + 1);
        return;
    }
    // ChannelCommand gets the text only after this check, so it is handed a string record whose
    // pointer is not null.
    if (!is_string(e)) return;
    printf("DP SWITCH_CHANNEL %s.\r\n", e->text);
    ChannelCommand(e->text);
}

void door_unlock(const Row &r, const AppDpRec *e) {
    // The cloud knows 241 and 242 as bools (the unlock-state report sends
    // them so): a number report of them would be refused, a query's too.
    if (!e) {
        ReportDpBool(r.dpid, 0);
        return;
    }
    if (!is_number(e)) return;
    // Only true (or a non-zero number) opens: false is the state the
    // station itself reports when an unlock time ends.
    if (!e->value) {
        ReportDpBool(r.dpid, 0);
        return;
    }
    // The door comes from the id, not from the calling door as in door_lock, so either door can be
    // opened without a call: 241 is door 0 and 242 is door 1.
    const uint8_t door = r.dpid == 241 ? 0 : 1;
    PostIndoorCmd(kCmdDoorUnlock, door, 0, 0);
    printf(r.print, static_cast<int>(e->value));
    // The value is non-zero at this point, so a number such as 5 is reported as 1, in the bool
    // form.
    ReportDpBool(r.dpid, e->value ? 1 : 0);
}

// The id finds the row, so the order is free but each id may appear only once. A key is required
// by the handlers that read or write settings through the row. A print format has to match its
// handler: one %d where the handler passes an int, no placeholder for fixed_true.
const Row kRows[] = {
    {105, bool_setting, "kova_sleep_mode", nullptr},
    {101, bool_setting, "kova_light_onoff", nullptr},
    {103, bool_setting, "kova_flip_onoff", "set flip_on_off:%d \r\n"},
    {104, bool_setting, "kova_watermark_onoff", "set watermark_on_off:%d \r\n"},
    {107, bool_setting, "kova_wdr_onoff", "set wdr_on_off:%d \r\n"},
    {108, enum_setting, "kova_night_mode", nullptr},
    {134, alarm_setting, "kova_alarm_on_off", "set alarm_on_off:%d \r\n"},
    {106, enum_setting, "kova_alarm_sen", nullptr},
    {168, bool_setting, "alarm_zone_on_off", "set alarm_zone_onoff:%d \r\n"},
    {169, alarm_zone, nullptr, nullptr},
    {110, sd_status, nullptr, nullptr},
    {109, sd_capacity, nullptr, nullptr},
    {150, sd_record_switch, "kova_sd_record_on_off", "set sd_record_on_off:%d \r\n"},
    {151, sd_record_mode, "kova_sd_record_mode", nullptr},
    {112, sd_unmount, nullptr, nullptr},
    {111, sd_format, nullptr, nullptr},
    {117, sd_progress, nullptr, nullptr},
    {119, ptz_move, nullptr, nullptr},
    {116, fixed_true, nullptr, "ptz stop move \r\n"},
    {132, fixed_true, nullptr, "ptz check \r\n"},
    {161, echo_bool, nullptr, "track_enable %d\r\n"},
    {170, echo_bool, nullptr, "filter_enable %d\r\n"},
    {175, echo_enum, nullptr, "patrol_mode %d\r\n"},
    {174, echo_bool, nullptr, "patrol_switch %d\r\n"},
    {176, echo_enum, nullptr, "patrol_tmode %d\r\n"},
    {177, patrol_text, nullptr, nullptr},
    {179, patrol_state, nullptr, nullptr},
    {178, no_action, nullptr, nullptr},
    {190, echo_enum, nullptr, "IPC_APP_set_bind_move:%d \r\n"},
    {199, echo_enum, nullptr, "IPC_APP_set_bind_pos:%d \r\n"},
    {136, doorbell_refused, nullptr, nullptr},
    {138, bool_setting, "kova_blub_on_off", "set blub_on_off:%d \r\n"},
    {139, not_implemented, nullptr, nullptr},
    {140, not_implemented, nullptr, nullptr},
    {141, not_implemented, nullptr, nullptr},
    {142, not_implemented, nullptr, nullptr},
    {143, not_implemented, nullptr, nullptr},
    {145, battery, nullptr, nullptr},
    {146, power_mode, nullptr, nullptr},
    {147, echo_value, nullptr, nullptr},
    {148, door_lock, nullptr, nullptr},
    {232, gate_lock, nullptr, nullptr},
    {231, channel, nullptr, nullptr},
    {241, door_unlock, nullptr, "DP handle_DP_DOOR1_UNLOCK %d.\r\n"},
    {242, door_unlock, nullptr, "DP handle_DP_DOOR2_UNLOCK %d.\r\n"},
};
// Adding or removing a row means changing this number too, which catches a row dropped by accident
// at build time.
static_assert(sizeof kRows / sizeof kRows[0] == 45, "the table has 45 rows");

// Returns null for an id that is not in the table, and both dispatchers then skip that entry and
// go on with the next.
const Row *find_row(uint8_t dpid) {
    for (const Row &r : kRows)
        if (r.dpid == dpid) return &r;
    return nullptr;
}

}  // namespace

extern "C" void DpCmdDispatch(const AppDpCmd *cmd) {
    // A count of zero with a null array is accepted and does nothing; a null array with a count is
    // refused before the loop could read it.
    if (!cmd || (cmd->cnt && !cmd->dps)) return;
    for (uint32_t i = 0; i < cmd->cnt; ++i) {
        const Row *r = find_row(cmd->dps[i].dpid);
        if (r) r->handler(*r, &cmd->dps[i]);
    }
}

extern "C" void DpQueryDispatch(const AppDpQuery *query) {
    if (!query || (query->cnt && !query->dpid)) return;
    for (uint32_t i = 0; i < query->cnt; ++i) {
        const Row *r = find_row(query->dpid[i]);
        // The null record is what marks a query for the handler.
        if (r) r->handler(*r, nullptr);
    }
}

// Gives the cloud a known starting state: both doorbells normal, both doors closed, the stored
// alarm switch, and 5 for the card, the number sd_status uses for no card. The report functions
// drop their values while the device is offline, so this has effect only once it is online.
extern "C" void ReportInitialDps(void) {
    ReportChannelNames(0);
    ResponedDoorbell(0, 1);
    ResponedDoorbell(1, 1);
    ReportUnlockState(0, 0);
    ReportUnlockState(1, 0);
    ReportDpBool(134, SettingReadNumber("kova_alarm_on_off") ? 1 : 0);
    IPC_APP_report_sd_status_changed(5);
}
