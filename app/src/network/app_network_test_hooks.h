/*
 * Test-only access to the network state of app_network.cc. Only tests
 * include this.
 */
#ifndef APP_NETWORK_TEST_HOOKS_H
#define APP_NETWORK_TEST_HOOKS_H

#include <cstdint>
#include <string>

/* Sets the network state: wired mode, remembered Wi-Fi mode. */
void NetTestSetState(int wired, uint32_t remembered_mode);
uint32_t NetTestRememberedMode();
/* The MAC file step of the bring-up; returns the text used. */
std::string NetTestMacFileSetup();
/* Runs the watcher: the first wait, then at most `passes` checks (each
 * after its 2 s wait); calls on_pass(n) before check n (1-based). */
void NetTestRunWatcher(int passes, void (*on_pass)(int));
/* Sniffer threads started since the process began. */
int NetTestSnifferThreadsStarted();
/* Stored station SSID and the configuration-pending flag. */
std::string NetTestStationSsid();
uint32_t NetTestConfigPending();
/* A lease retry runs (the station joined no network and keeps asking). */
bool NetTestLeaseRetrying();
/* Stops a lease retry and waits for it to end. */
void NetTestStopLeaseRetry();

#endif /* APP_NETWORK_TEST_HOOKS_H */
