// Test-only hooks of the skills report.
#ifndef KOVA_SKILL_TEST_HOOKS_H
#define KOVA_SKILL_TEST_HOOKS_H

/* Clears every enabled skill and the extra text. */
void ipc_skill_test_reset(void);

#endif
