/* Test-only hooks of the LAN agent. */
#ifndef KOVA_LAN_AGENT_TEST_HOOKS_H
#define KOVA_LAN_AGENT_TEST_HOOKS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The TCP port, the discovery broadcast's port and the provisioning
 * listener's port from the next start on (tests running side by side
 * use ports of their own). */
void lan_agent_set_ports_for_test(uint16_t tcp, uint16_t disc, uint16_t ap);
/* Makes the task run one round now (as a select time-out would). */
void lan_agent_wake_for_test(void);
/* One discovery round on the caller's thread, as the 5-s timer's worker runs it. */
void lan_agent_disc_round_for_test(void);
/* Clients in the table, faulty ones included. */
int lan_agent_client_count_for_test(void);
/* Writes of the replay record since the agent started. */
uint32_t lan_agent_record_writes_for_test(void);
/* 1 while the replay memory holds back something to write. */
int lan_agent_record_held_for_test(void);
/* The power goes in the middle of the next write of the replay record,
 * between its two writes: nothing more is written until the agent stops. */
void lan_agent_cut_power_in_record_write_for_test(void);
/* Stops the task, closes every socket and frees the agent, so that a test
 * can start another. */
void lan_agent_uninit_for_test(void);

#ifdef __cplusplus
}
#endif

#endif
