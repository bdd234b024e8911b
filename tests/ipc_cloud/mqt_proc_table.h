// The camera MQTT messages of the handler tests: the "data" object of a
// message of one protocol (999: the Wi-Fi migrate parser, registered under
// no number), whether the callbacks are installed, the handler's result and
// the one callback made with its arguments ("" for none).
#pragma once

#include <cstdint>

// Pairs each input message with the result code and callback text it must produce, as plain data
// without test logic. The table test wraps data in an envelope with the protocol number, installs
// or clears the callbacks by slots, calls the handler and compares ret and call. Callbacks and
// recorded calls are set up anew for each row. The rows are also the raw material for the mutated
// and truncated messages, so a new row widens that test too.
struct mqt_row {
    const char *name;
    // Goes into the message text and also selects the handler, so a new number needs a matching
    // case in the test's handle().
    uint32_t protocol;
    // Pasted unquoted after the "data" key, so it must be one valid JSON value; a row that does
    // not parse stops the table test.
    const char *data;
    // Installs all callbacks or none. For 304, add without faceIds expects -2 with callbacks but 0
    // without them.
    bool slots;
    // 0 does not imply a callback: an unknown action for 300 expects 0 and no call. Malformed data
    // expects -2, and 307 without callbacks expects -2005.
    int ret;
    // Must match the recorder's text exactly: strings in quotes with inner quotes left unescaped,
    // a null pointer as bare null, migrate fields without quotes. The 47 in the signalling row is
    // the length of its JSON text without a terminator.
    const char *call;
};

// Defaults are pinned here: store without storeMode expects "max", and abort expects "max" even
// though its message says "event". ai without mode expects "pic", aiAbort an empty string.
inline const mqt_row kMqtRows[] = {
    // Storage orders.
    {"store without mode", 300, R"({"action":"store"})", true, 0, R"(order("store","max"))"},
    {"store with mode", 300, R"({"action":"store","storeMode":"event"})", true, 0, R"(order("store","event"))"},
    {"abort", 300, R"({"action":"abort","storeMode":"event"})", true, 0, R"(order("abort","max"))"},
    {"ai without mode", 300, R"({"action":"ai"})", true, 0, R"(ai("ai","pic"))"},
    {"ai with mode", 300, R"({"action":"ai","mode":"video"})", true, 0, R"(ai("ai","video"))"},
    {"aiAbort without mode", 300, R"({"action":"aiAbort"})", true, 0, R"(ai("aiAbort",""))"},
    {"unknown action", 300, R"({"action":"pause"})", true, 0, ""},
    {"action of a number", 300, R"({"action":1})", true, -2, ""},
    {"no action", 300, R"({"storeMode":"event"})", true, -2, ""},
    {"store mode of a number", 300, R"({"action":"store","storeMode":3})", true, -2, ""},
    {"store without callback", 300, R"({"action":"store"})", false, 0, ""},
    // External streaming.
    {"echo show", 301, R"({"protocol":"EchoShow","url":"rtsp://h/1"})", true, 0, R"(echo("rtsp://h/1"))"},
    {"chromecast", 301, R"({"protocol":"ChromeCast","url":"rtmp://h/2"})", true, 0, R"(cast("rtmp://h/2"))"},
    {"other streaming protocol", 301, R"({"protocol":"Roku","url":"x"})", true, -2, ""},
    {"streaming without url", 301, R"({"protocol":"EchoShow"})", true, -2, ""},
    {"echo show without callback", 301, R"({"protocol":"EchoShow","url":"rtsp://h/1"})", false, 0, ""},
    // Recording events.
    {"event before cloud storage", 307, R"({"action":"record","duration":30,"ext":{"a":1}})", false, -2005, ""},
    {"event", 307, R"({"action":"record","duration":30,"ext":{"a":1}})", true, 0, R"(event("record",30,"{"a":1}"))"},
    {"event without ext", 307, R"({"action":"pic","duration":10})", true, -2, ""},
    {"event duration of a text", 307, R"({"action":"pic","duration":"10","ext":{}})", true, -2, ""},
    {"event duration out of range", 307, R"({"action":"pic","duration":1e12,"ext":{}})", true, -2, ""},
    {"event action of a number", 307, R"({"action":2,"duration":10,"ext":{}})", true, -2, ""},
    // Face data.
    {"face update", 304, R"({"action":"update"})", true, 0, R"(sync("update",null))"},
    {"face add", 304, R"({"action":"add","faceIds":[11,12]})", true, 0, R"(sync("add","[11,12]"))"},
    {"face delete", 304, R"({"action":"delete","faceIds":["a"]})", true, 0, R"(sync("delete","["a"]"))"},
    {"face add without ids", 304, R"({"action":"add"})", true, -2, ""},
    {"face other action", 304, R"({"action":"move","faceIds":[1]})", true, -2, ""},
    {"face add without callback", 304, R"({"action":"add"})", false, 0, ""},
    // Doorbell status.
    {"doorbell accept", 308, R"({"type":"ac_doorbell","data":{"event":"accept"}})", true, 0,
     R"(doorbell("accept","{"type":"ac_doorbell","data":{"event":"accept"}}"))"},
    {"doorbell other type", 308, R"({"type":"ac_other","data":{"event":"accept"}})", true, 0, ""},
    {"doorbell without inner data", 308, R"({"type":"ac_doorbell"})", true, -2, ""},
    {"doorbell event of a number", 308, R"({"type":"ac_doorbell","data":{"event":5}})", true, -2, ""},
    {"doorbell without type", 308, R"({"data":{"event":"accept"}})", true, -2, ""},
    {"doorbell without callback", 308, R"({"type":"ac_doorbell","data":{"event":"accept"}})", false, 0, ""},
    // Signalling and module bus.
    {"signalling", 302, R"({"header":{"type":"offer"},"msg":{"sdp":"v=0"}})", true, 0,
     R"(rtc("kvdev0000000000001","{"header":{"type":"offer"},"msg":{"sdp":"v=0"}}",47))"},
    {"signalling without callback", 302, R"({"header":{}})", false, 0, ""},
    {"module bus", 312, R"({"msg":{"mode":"webrtc","cmdValue":1}})", true, 0,
     R"(moto({"msg":{"mode":"webrtc","cmdValue":1}}))"},
    {"module bus without callback", 312, R"({"msg":{}})", false, 0, ""},
    // Wi-Fi migrate (parser only).
    {"migrate connect", 999,
     R"({"reqType":"wifiConnect","tId":"t1","data":{"devId":"d1","ssid":"s1","pwd":"p1","iv":"i1"}})", true, 0,
     "migrate(1,d1,s1,p1,t1,i1)"},
    {"migrate list", 999, R"({"reqType":"wifiList","tId":"t2","data":{"devId":"d2"}})", true, 0, "migrate(2,d2,,,t2,)"},
    {"migrate connect without password", 999,
     R"({"reqType":"wifiConnect","tId":"t1","data":{"devId":"d1","ssid":"s1","iv":"i1"}})", true, -2, ""},
    {"migrate without callback", 999, R"({"reqType":"wifiList","tId":"t2","data":{"devId":"d2"}})", false, -2, ""},
};
