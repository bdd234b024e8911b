// The durable-file steps over the host board's files, with the power cut at
// a chosen step. Written data stays in memory until its file is synced (as
// a flash file system holds it back), and a rename lasts only once its
// folder is synced; a power cut then decides what the storage keeps.
#ifndef TESTS_APP_POWER_CUT_FILES_H
#define TESTS_APP_POWER_CUT_FILES_H

#include <string>
#include <vector>

namespace power_cut {

// Installs the steps: the cut_at-th step (1-based) and every later one
// fail as in a process whose power went; 0 never cuts.
void install(int cut_at);
// Puts the real steps back.
void uninstall();
// Steps taken since install.
int steps();
// The power goes: data written but not synced is lost (a file created but
// never synced stays empty), and renames whose folder was not synced are
// kept (keep_renames) or undone. Then uninstall().
void power_off(bool keep_renames);
// The steps as text ("open P", "write P", "sync P", "close P",
// "rename A B", "sync_dir D", "unlink P").
std::vector<std::string> trace();

}  // namespace power_cut

#endif
