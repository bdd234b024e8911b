/* What the LAN agent remembers against replayed, reflected and spliced
 * frames, per local key. Every text the station took or sent, before a
 * restart too, is known to a listener on the home network: the guard keeps
 * each (a command or query of an app, a report of the station) as a digest
 * of its text with its time and the cipher blocks that carry the time, in
 * memory and, the newest of them, durably in the key-value store, with the
 * newest time taken or sent and the setting frames taken. */
#ifndef KOVA_LAN_GUARD_H
#define KOVA_LAN_GUARD_H

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <mutex>

#include "lan_replay_codec.h"

namespace lan_replay {

/* Fills s from an envelope's cipher text and its plain text: false when the
 * time's digits cannot be found in the text. */
bool stamp_of(const uint8_t *cipher, size_t cipher_len, const char *text, uint32_t time, uint32_t conn, Stamp &s);

class Guard {
public:
    // Texts remembered at most; beyond it those of the oldest times are
    // forgotten and nothing stamped at or before them is taken.
    static constexpr size_t kBound = 1024;
    // A command's own time may differ from the station's set clock by this.
    static constexpr uint32_t kSkewS = 300;
    // Tries of a write of the record (the next text taken tries again).
    static constexpr int kStoreTries = 3;

    std::mutex mu;  // everything below; the agent's thread and the report thread

    /* The agent starts: "before this start" counts from now. */
    void started();
    /* The memory of a local key (16 characters or empty): another key than
     * the last starts afresh from what the store keeps for it. */
    void bind(const char *lckey);
    /* Why a command must not be carried out, or null; *replay tells a
     * replay (a time too old or far, a text taken or sent before) from a
     * text whose time may be borrowed. */
    const char *judge_cmd(const Stamp &s, bool *replay);
    /* Why a query cannot show the key, or null (the same text again on its
     * own connection is no replay). */
    const char *judge_query(const Stamp &s, bool *replay);
    /* Remembers a text taken or sent, durably: at once, or (later) at the
     * next flush(). */
    void take(const Stamp &s, bool later = false);
    /* True when the text is remembered (taken or sent before). */
    bool knows(const Stamp &s) const;
    /* Remembers a command carried out, durably at once; one whose time's
     * blocks other texts of other times hold is remembered by its text,
     * and true is returned: its time may have been pieced. */
    bool take_cmd(const Stamp &s);
    // The record is written at most once in this time for what was
    // refused: a listener's old frames wait in memory and do not wear the
    // store. A text carried out is written at the next flush whatever the
    // gap (a power cut must not let it be taken again), as are settings.
    static constexpr uint64_t kStoreGapMs = 3000;
    // Writes for what was refused alone: kHeldBurst at once, then one more
    // each kHeldRefillMs (at most 56 a day, whatever a listener sends).
    // What waits longer is written with the next text taken, or stays in
    // memory.
    static constexpr uint32_t kHeldBurst = 8;
    static constexpr uint64_t kHeldRefillMs = 30 * 60 * 1000;
    /* Stores what waits, if anything and once the gap has passed. */
    void flush();
    /* Milliseconds until what waits is due (0: now), or UINT64_MAX. */
    uint64_t flush_in_ms() const;
    /* Tests: the power goes between the two writes of the next write of
     * the record (after the first); nothing more is written after it. */
    void cut_power_in_next_write() { cut_at_mark_ = true; }
    /* Writes of the record so far (tests count them). */
    uint32_t writes() const { return writes_; }
    /* Why a setting frame (its digest) must not be carried out, or null. */
    const char *judge_setting(const Digest &d) const;
    void take_setting(const Digest &d);
    /* Forgets a setting taken (one the station could not carry out), durably. */
    void forget_setting(const Digest &d);

    // A router change the station could not join is tried again only after
    // a pause that doubles with each failure, from kRouterPauseMs up to
    // kRouterPauseMaxMs (counted from the start after a restart).
    static constexpr uint64_t kRouterPauseMs = 5 * 60 * 1000;
    static constexpr uint64_t kRouterPauseMaxMs = 60 * 60 * 1000;
    /* Why a router change that failed before must wait, or null; *failed
     * tells whether it failed before (it is then tried only while its
     * network is seen). */
    const char *router_pause(const Digest &d, bool *failed);
    // A router change on trial whose outcome has not come within this is
    // no longer on trial (it stays taken): another may be tried.
    static constexpr uint64_t kRouterTrialMs = 5 * 60 * 1000;
    /* Why a router change must wait for the one on trial, or null: one
     * trial at a time, so that each outcome is its own. */
    const char *router_busy();
    /* Takes a router change, durably on trial: a restart before its outcome
     * finds it cut short and forgets it. */
    void take_router(const Digest &d);
    /* The outcome of the router change on trial (none: nothing). Joined, it
     * stays taken; not joined, it is forgotten and its failures counted. */
    void router_result(bool joined);
    /* A router change taken that was not tried after all. */
    void router_not_tried(const Digest &d);

private:
    uint32_t start_time(uint32_t now) const;
    const char *judge_time(uint32_t t, bool *replay) const;
    const char *judge(const Stamp &s, bool query, bool *replay);
    void add(const Stamp &s, bool later, bool raise, bool floor = true);
    const char *judge_text(const Stamp &s, bool query, bool *replay) const;
    void forget_oldest();
    void lose(uint32_t t, bool room);
    void store();
    void write_record();
    void store_trial();
    void load_record();
    void load_trial();

    bool bound_ = false;
    std::array<uint8_t, kTagLen> tag_{};
    Record rec_;               // as stored, but for its texts: those are seen_'s newest
    bool have_boot_ = false;   // the newest time taken or sent before this start
    uint32_t boot_ = 0;
    // No readable record at the start: nothing is carried out before the
    // clock is set, and then nothing stamped before the start.
    bool blind_ = false;
    uint64_t start_ms_ = 0;    // of the agent's start, on the monotonic clock
    bool have_start_ = false;
    bool dirty_ = false;       // taken later and not stored yet
    bool urgent_ = false;      // of that, a text carried out: stored without waiting for the gap
    uint64_t gen_ = 0;         // of the last record written or read (or of the mark)
    bool cut_at_mark_ = false; // tests: the power goes between the mark's write and the record's
    bool cut_ = false;         // it went: nothing more is written
    bool written_ = false;     // last_write_ms_ holds
    uint64_t last_write_ms_ = 0;
    uint32_t writes_ = 0;
    uint32_t held_tokens_ = kHeldBurst;  // writes for what was refused, left
    uint64_t held_tokens_ms_ = 0;        // of the last token counted
    void refill(uint64_t now);
    uint64_t token_in_ms() const;
    std::deque<Stamp> seen_;
    // The time blocks of texts no longer remembered (aged out of the window
    // or forgotten for room), with their times, the newest kGoneBlocks: a
    // command pieced with such a block is still seen as pieced.
    struct GoneBlock {
        Block block;
        uint32_t time;
    };
    static constexpr size_t kGoneBlocks = 1024;
    std::deque<GoneBlock> gone_;
    void forget_text(const Stamp &s);
    Trial trial_;
    uint64_t trial_ms_ = 0;                       // of the trial pending, monotonic
    std::array<uint64_t, kFailed> failed_ms_{};  // of each failure, monotonic
};

}  // namespace lan_replay

#endif
