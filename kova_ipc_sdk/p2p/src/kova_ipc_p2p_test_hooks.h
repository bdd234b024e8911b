// Test-only access to the P2P session server.
#pragma once

#include <cstdint>

#include "kova_p2p_rtc.h"

// Runs one watchdog pass now (the thread's own passes are held while
// p2p_test_hold_watchdog(true)).
void p2p_test_watchdog_pass();
void p2p_test_hold_watchdog(bool hold);
// The AES table handed to the transport's cipher callbacks (nullptr: the
// platform's).
#include "aes_codec.h"
void p2p_test_set_aes_ops(const aes_hw_ops *ops);
// The four cipher wrappers as the transport gets them.
kova_p2p_rtc_aes_cb_t p2p_test_aes_callbacks();
// Module values.
uint32_t p2p_test_slot_count();
uint32_t p2p_test_default_quality();
uint32_t p2p_test_slot_quality(uint32_t slot);
uint32_t p2p_test_slot_state(uint32_t slot);
int p2p_test_slot_handle(uint32_t slot);
uint32_t p2p_test_online();
void p2p_test_av_info(uint32_t video_codec[8], uint32_t *audio_codec, uint32_t *sample, uint32_t *bits,
                      uint32_t *channel);
void p2p_test_speaker_codes(uint32_t *codec, uint32_t *sample, uint32_t *bits, uint32_t *channel);
int p2p_test_transport_started();
// Sets a slot's flags and key-frame count as the senders would.
void p2p_test_set_slot_media(uint32_t slot, uint32_t flags, uint32_t iframes, uint32_t dl_state);
// Marks a free slot taken without a session (the transport admits as many
// sessions as there are slots, so a full table needs a slot held apart), or
// frees it again.
void p2p_test_occupy_slot(uint32_t slot, bool busy);
// Holds every session's end at its start (its slot stays taken, as on a
// busy machine) until released; how many are held now.
void p2p_test_hold_session_end(bool hold);
uint32_t p2p_test_session_ends_held();
// Holds the thread that hands freed slots to waiting sessions until
// released; from the return on it hands no slot on.
void p2p_test_hold_slot_waiter(bool hold);
// Runs fn (nullptr: nothing) each time a slot has been looked at and found
// taken, while a free slot is sought or the slots that can be handed on are
// counted: a test ends a session in that moment.
void p2p_test_on_slot_looked(void (*fn)(uint32_t slot));

// ---- Live sending ----
// The transport calls of the media send path; a test puts a recording
// stand-in here (nullptr: the transport).
struct P2pLiveTransport {
    int (*check_buffer)(int handle, uint32_t channel, int *send_q, int *recv_q);
    int (*send)(int handle, uint32_t channel, const void *data, int len, int timeout_ms);
    int (*close)(int handle, int reason);
};
void p2p_test_set_live_transport(const P2pLiveTransport *t);
// Runs one phone command on a slot as its command thread does (the words
// are the command's body).
int p2p_test_command(uint32_t slot, uint32_t cmd, uint32_t req_id, const uint32_t *words, uint32_t count);
// A signalling text from the LAN client fd, as the LAN agent hands it over.
void p2p_test_lan_signaling(int fd, const char *text);
// Hands the LAN agent's signalling frames and client closes to the module
// as its start-up with a transport does (off: takes them back).
void p2p_test_lan_attach(bool on);
// The send of the command answers on channel 0 (nullptr: the transport's).
void p2p_test_set_answer_send(int (*send)(int handle, uint32_t channel, const void *data, int len, int timeout_ms));
// Command 6 on a slot, as the command thread runs it (the answer goes
// nowhere without a transport session).
int p2p_test_live_command(uint32_t slot, uint32_t req_id, uint32_t w0, uint32_t op);
// Gives a slot a session handle without a transport session and the state
// (1 connected, 2 streaming); ends it again (no-op when not initialised).
void p2p_test_open_slot(uint32_t slot, int handle, uint32_t state);
void p2p_test_close_slot(uint32_t slot);
// Starts the slot's video thread (ended by p2p_test_close_slot).
void p2p_test_start_video_thread(uint32_t slot);
