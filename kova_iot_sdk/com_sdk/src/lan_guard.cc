// The LAN agent's memory against replay (see lan_guard.h).
#include "lan_guard.h"

#include <cstring>

#include "digest_md5.h"
#include "kova/op_ret.h"
#include "uni_log.h"
#include "uni_time.h"
#include "ws_db.h"

namespace lan_replay {

namespace {

constexpr char kStoreKey[] = "lan_replay";

// Times compare on their circle (a time is printed signed and wraps so in
// 2038): b - a, signed.
int32_t ahead(uint32_t a, uint32_t b) { return static_cast<int32_t>(b - a); }

bool clock_set(uint32_t &now) {
    if (uni_time_check_sync() != OPRT_OK) return false;
    now = uni_time_get_posix();
    return true;
}

bool share_block(const Stamp &a, const Stamp &b) {
    for (size_t i = 0; i < a.nblocks; ++i)
        for (size_t k = 0; k < b.nblocks; ++k)
            if (a.blocks[i] == b.blocks[k]) return true;
    return false;
}

}  // namespace

bool stamp_of(const uint8_t *cipher, size_t cipher_len, const char *text, uint32_t time, uint32_t conn, Stamp &s) {
    s = Stamp{};
    s.time = time;
    s.conn = conn;
    const size_t len = std::strlen(text);
    uni_md5_ctx c;
    uni_md5_init(&c);
    uni_md5_update(&c, reinterpret_cast<const uint8_t *>(text), static_cast<uint32_t>(len));
    uni_md5_final(&c, s.text.data());
    // A time written as a negative number is the same time on the circle.
    size_t b[2], e[2];
    size_t n = time_spans(text, len, static_cast<int32_t>(time), b, e, 2);
    if (n == 0) n = time_spans(text, len, time, b, e, 2);
    if (n == 0) return false;
    // In ECB every 16 bytes of the text are one cipher block, at the same
    // place: the blocks that hold the time's digits are those of the
    // cipher text at the digits' places.
    for (size_t i = 0; i < n; ++i) {
        for (size_t blk = b[i] / 16; blk <= (e[i] - 1) / 16 && s.nblocks < s.blocks.size(); ++blk) {
            if ((blk + 1) * 16 > cipher_len) return false;
            std::memcpy(s.blocks[s.nblocks++].data(), cipher + blk * 16, 16);
        }
    }
    return true;
}

void Guard::bind(const char *lckey) {
    uni_md5_ctx c;
    uni_md5_init(&c);
    uni_md5_update(&c, reinterpret_cast<const uint8_t *>(lckey), static_cast<uint32_t>(strnlen(lckey, 16)));
    uint8_t d[16];
    uni_md5_final(&c, d);
    std::array<uint8_t, kTagLen> tag{};
    std::memcpy(tag.data(), d, kTagLen);
    if (bound_ && tag == tag_) return;
    bound_ = true;
    tag_ = tag;
    seen_.clear();
    have_floor_ = false;
    have_boot_ = false;
    rec_ = Record{};
    rec_.tag = tag;
    uint8_t *v = nullptr;
    uint32_t len = 0;
    if (wd_common_read(kStoreKey, &v, &len) != OPRT_OK || !v) return;
    Record r;
    const bool ok = decode(v, len, r);
    wd_common_free_data(v);
    if (!ok) {
        PR_ERR("lan replay record unreadable, len %u", len);
        return;
    }
    if (r.tag != tag) return;  // another key's: nothing of it counts now
    rec_ = r;
    have_boot_ = r.have_newest;
    boot_ = r.newest;
}

const char *Guard::judge_time(uint32_t t) const {
    uint32_t now = 0;
    if (clock_set(now)) {
        const int32_t skew = ahead(now, t);
        if (skew > static_cast<int32_t>(kSkewS) || skew < -static_cast<int32_t>(kSkewS))
            return "time far from the station's";
    }
    // Before the clock is set, this is all that judges a time.
    if (have_boot_ && ahead(boot_, t) <= 0) return "time not after the newest command taken before the restart";
    if (have_floor_ && ahead(floor_, t) <= 0) return "time not after the commands forgotten";
    return nullptr;
}

const char *Guard::judge_text(const Stamp &s, bool query, bool *replay) const {
    const char *borrowed = nullptr;
    for (const Stamp &e : seen_) {
        // Nobody else sends on an app's connection: what it sent before
        // there is no source of a splice, and a query may repeat itself.
        const bool own = e.conn != 0 && e.conn == s.conn;
        if (e.text == s.text && !(query && own)) {
            *replay = true;
            return e.conn == 0 ? "a text the station sent" : "taken before";
        }
        // Cipher blocks that carry a time, borrowed from a text taken or
        // sent, give a spliced text that time. A genuine text of the same
        // second may end alike: it is refused too, as no replay.
        if (!own && e.time == s.time && share_block(e, s)) borrowed = "time borrowed from another text";
    }
    return borrowed;
}

const char *Guard::judge_cmd(const Stamp &s, bool *replay) const {
    *replay = true;
    if (const char *why = judge_time(s.time)) return why;
    *replay = false;
    return judge_text(s, false, replay);
}

const char *Guard::judge_query(const Stamp &s, bool *replay) const {
    *replay = true;
    if (const char *why = judge_time(s.time)) return why;
    *replay = false;
    return judge_text(s, true, replay);
}

void Guard::forget_front() {
    const uint32_t old = seen_.front().time;
    if (!have_floor_ || ahead(floor_, old) > 0) floor_ = old;
    have_floor_ = true;
    seen_.pop_front();
}

void Guard::take(const Stamp &s, bool command) {
    // Texts older than the skew allows are refused by their time while the
    // clock is set; they go, and their times only raise a floor below
    // anything the clock takes.
    uint32_t now = 0;
    if (clock_set(now)) {
        const uint32_t oldest = now - kSkewS;
        while (!seen_.empty() && ahead(seen_.front().time, oldest) > 0) forget_front();
    }
    if (seen_.size() >= kBound) forget_front();
    seen_.push_back(s);
    // The stored time runs a little ahead of the newest command, so that a
    // burst of commands (a slider) writes the store once, not each time;
    // the station takes longer than that to start again.
    if (command && (!rec_.have_newest || ahead(rec_.newest, s.time) > 0)) {
        rec_.have_newest = true;
        rec_.newest = s.time + kStoreAheadS;
        store();
    }
}

bool Guard::setting_taken(const Digest &d) const {
    for (size_t i = 0; i < rec_.n; ++i)
        if (rec_.frames[i] == d) return true;
    return false;
}

void Guard::take_setting(const Digest &d) {
    if (rec_.n == kFrames) {
        for (size_t i = 1; i < kFrames; ++i) rec_.frames[i - 1] = rec_.frames[i];
        --rec_.n;
    }
    rec_.frames[rec_.n++] = d;
    store();
}

void Guard::store() {
    uint8_t buf[kRecordMax];
    const size_t n = encode(rec_, buf, sizeof buf);
    const op_ret r = n ? wd_common_write(kStoreKey, buf, static_cast<uint32_t>(n)) : OPRT_COM_ERROR;
    if (r != OPRT_OK) PR_ERR("lan replay record not stored: %d", r);
}

}  // namespace lan_replay
