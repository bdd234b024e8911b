// Cloud calls of the activation chain and its periodic steps, off "cmmod".
// "cmmod" runs the timer tick and every DP command (timers', the phone's,
// the cloud's): a call that waits for the cloud runs on the work queue, and
// what follows it runs on "cmmod" again once the answer is there, as a
// message, in the order the steps had.
#pragma once

#include <cjson/cJSON.h>

#include <functional>
#include <string>

#include "kova/op_ret.h"

// The steps that call the cloud; one call of a step runs at a time.
enum CloudCallStep {
    kCallChain,  // the cloud URL and the activation
    kCallSync,   // versions and skill
    kCallRstLog,
    kCallDynCfg,
    kCallDynAck,
    kCallSilentUg,
    kCallUpgrdIf,   // the firmware check the application asks for
    kCallLogUpload, // the log the cloud asks for
    kCallSteps
};

// Runs on the work queue: the call, with the answer it brought (or null).
using CloudCallWork = std::function<op_ret(cJSON **res)>;
// Runs on "cmmod" with the call's result; it owns the answer.
using CloudCallDone = std::function<void(op_ret r, cJSON *res)>;

// On "cmmod": hands the call to the work queue, done follows on "cmmod".
// False when a call of the step is under way (its own result goes on with
// the step). Without a work queue the call runs here, as it did.
bool cloud_call_start(CloudCallStep step, CloudCallWork work, CloudCallDone done);
// Calls asked for while one of the step is under way that wait for it, at
// most (one per key).
constexpr unsigned kCallWaitMax = 16;
// On "cmmod": as cloud_call_start, but a call asked for while one of the
// step is under way is not refused: it waits and starts once the one under
// way has had its done, in the order asked. A waiting call of the same key
// asks the same and takes the later one's work and done; false when
// kCallWaitMax keys already wait or the calls are released.
// A call that is dropped instead (a release, or its answer not handed
// back to "cmmod") has its dropped, if given, on the thread that drops it.
using CloudCallDropped = std::function<void()>;
bool cloud_call_queue(CloudCallStep step, const std::string &key, CloudCallWork work, CloudCallDone done,
                      CloudCallDropped dropped = {});
// Waits for the calls under way (each bounded by its exchange's own
// time-out) and drops their results and the calls that wait; a later start
// begins afresh.
void cloud_calls_release();
