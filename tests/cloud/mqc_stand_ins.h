// What the stand-ins of mqc_stand_ins.cc were handed.
#ifndef KOVA_TEST_MQC_STAND_INS_H
#define KOVA_TEST_MQC_STAND_INS_H

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace stand_in {
extern std::mutex mu;
// "<source> <data JSON>" per command the DP engine's queue took.
extern std::vector<std::string> dp_cmds;
// One line per call of the other stand-ins ("unactive 1", "summer [[1,2]]"...).
extern std::vector<std::string> calls;
extern std::atomic<int> delete_status_asked;
// The deletion status the cloud answers; -1: the question fails.
extern std::atomic<int> delete_status;
// Called (when set) each time the deletion status is asked.
extern std::function<void()> on_delete_status;
// What asking for the upgrade information gives (0: the check is posted;
// else the request stays the caller's).
extern std::atomic<int> upgrade_info_result;
void record(const std::string &call);
std::vector<std::string> recorded();
std::vector<std::string> commands();
void clear();
}  // namespace stand_in

#endif
