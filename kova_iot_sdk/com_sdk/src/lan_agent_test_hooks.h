/* Test-only hooks of the LAN agent. */
#ifndef KOVA_LAN_AGENT_TEST_HOOKS_H
#define KOVA_LAN_AGENT_TEST_HOOKS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Makes the task run one round now (as a select time-out would). */
void lan_agent_wake_for_test(void);
/* One discovery round, as the 5-s timer runs it. */
void lan_agent_disc_round_for_test(void);
/* Clients in the table, faulty ones included. */
int lan_agent_client_count_for_test(void);
/* Stops the task, closes every socket and frees the agent, so that a test
 * can start another. */
void lan_agent_uninit_for_test(void);

#ifdef __cplusplus
}
#endif

#endif
