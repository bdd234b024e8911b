/* What the LAN agent remembers against replayed, reflected and spliced
 * frames, per local key: the commands (and the station's own reports) of
 * the last minutes, each as a digest of its text with its time and the
 * cipher blocks that carry the time; and durably, in the key-value store,
 * the newest command time taken (a few seconds ahead) and the setting
 * frames taken. */
#ifndef KOVA_LAN_GUARD_H
#define KOVA_LAN_GUARD_H

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <deque>
#include <mutex>

#include "lan_replay_codec.h"

namespace lan_replay {

using Block = std::array<uint8_t, 16>;

/* One text under the local key: a command or query of an app, or a report
 * the station sent (conn 0). */
struct Stamp {
    Digest text{};
    uint32_t time = 0;
    uint32_t conn = 0;
    size_t nblocks = 0;
    std::array<Block, 4> blocks{};  // the cipher blocks that hold the time's digits
};

/* Fills s from an envelope's cipher text and its plain text: false when the
 * time's digits cannot be found in the text. */
bool stamp_of(const uint8_t *cipher, size_t cipher_len, const char *text, uint32_t time, uint32_t conn, Stamp &s);

class Guard {
public:
    // Commands remembered at most; beyond it the oldest are forgotten and
    // nothing stamped at or before them is taken.
    static constexpr size_t kBound = 1024;
    // A command's own time may differ from the station's set clock by this.
    static constexpr uint32_t kSkewS = 300;
    // The newest command time is stored this far ahead of the command.
    static constexpr uint32_t kStoreAheadS = 10;

    std::mutex mu;  // everything below; the agent's thread and the report thread

    /* The memory of a local key (16 characters or empty): another key than
     * the last starts afresh from what the store keeps for it. */
    void bind(const char *lckey);
    /* Why a command must not be carried out, or null; *replay tells a
     * replay (a time too old or far, a text taken or sent before) from a
     * text whose time may be borrowed. */
    const char *judge_cmd(const Stamp &s, bool *replay) const;
    /* Why a query cannot show the key, or null (the same text again on its
     * own connection is no replay). */
    const char *judge_query(const Stamp &s, bool *replay) const;
    /* Remembers a text taken or sent; a command's time is kept durably when
     * it is the newest. */
    void take(const Stamp &s, bool command);
    bool setting_taken(const Digest &d) const;
    void take_setting(const Digest &d);

private:
    const char *judge_time(uint32_t t) const;
    const char *judge_text(const Stamp &s, bool query, bool *replay) const;
    void forget_front();
    void store();

    bool bound_ = false;
    std::array<uint8_t, kTagLen> tag_{};
    Record rec_;               // as stored
    bool have_boot_ = false;   // the newest command time taken before this start
    uint32_t boot_ = 0;
    bool have_floor_ = false;  // the newest time among the commands forgotten
    uint32_t floor_ = 0;
    std::deque<Stamp> seen_;
};

}  // namespace lan_replay

#endif
