// The LAN agent's memory against replay (see lan_guard.h).
#include "lan_guard.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <cstring>
#include <memory>
#include <vector>

#include "board/board.h"
#include "digest_md5.h"
#include "kova/op_ret.h"
#include "kv_storage.h"
#include "uni_log.h"
#include "uni_time.h"
#include "ws_db.h"

namespace lan_replay {

namespace {

constexpr char kStoreKey[] = "lan_replay";
constexpr char kTrialKey[] = "lan_trial";
// Beside the store, outside it: the tag of the key under which the record
// was written last, and that record's generation. A store that went back to
// an older copy holds no record or an older one, and this file tells that a
// newer one was written.
constexpr char kMarkPath[] = "/DeviceInfo/kova/lan_replay.tag";

// The mark: false when there is none (or it cannot be read).
struct Mark {
    std::array<uint8_t, kTagLen> tag{};
    bool have_gen = false;
    uint64_t gen = 0;
    size_t n = 0;
    std::array<Digest, kFrames> frames{};
};

bool read_mark(Mark &m) {
    FILE *f = board_fopen(kMarkPath, "rb");
    if (!f) return false;
    uint8_t b[kMarkMax + 1];
    const size_t n = std::fread(b, 1, sizeof b, f);
    std::fclose(f);
    return decode_mark(b, n, m.tag, &m.have_gen, &m.gen, m.frames.data(), &m.n);
}

bool write_mark(const std::array<uint8_t, kTagLen> &tag, uint64_t gen, const Record &r) {
    uint8_t b[kMarkMax];
    const size_t n = encode_mark(tag, gen, b, sizeof b, r.frames.data(), r.n);
    if (!n) return false;
    const std::string tmp = std::string(kMarkPath) + ".new";
    const int fd = board_open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = write(fd, b, n) == static_cast<ssize_t>(n) && fsync(fd) == 0;
    close(fd);
    if (!ok || board_rename(tmp.c_str(), kMarkPath) != 0) return false;
    // The rename itself is kept only once its folder is synced: without that,
    // a power cut could leave the older mark beside a newer record.
    const std::string dir = std::string(kMarkPath, std::strrchr(kMarkPath, '/'));
    const int dfd = board_open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return false;
    const bool synced = fsync(dfd) == 0;
    close(dfd);
    return synced;
}

// Times compare on their circle (a time is printed signed and wraps so in
// 2038): b - a, signed.
int32_t ahead(uint32_t a, uint32_t b) { return static_cast<int32_t>(b - a); }

bool clock_set(uint32_t &now) {
    if (uni_time_check_sync() != OPRT_OK) return false;
    now = uni_time_get_posix();
    return true;
}

// A text no longer remembered: its time raises the floor that holds while
// the clock is unset, and, forgotten for want of room (room), joins the
// span of times refused while the clock is set.
void lose_in(Record &r, uint32_t t, bool room);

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

void Guard::started() {
    start_ms_ = board_monotonic_ms();
    have_start_ = true;
    held_tokens_ = kHeldBurst;
    held_tokens_ms_ = start_ms_;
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
    gone_.clear();
    dirty_ = false;
    have_boot_ = false;
    blind_ = false;
    if (!have_start_) started();
    rec_ = Record{};
    rec_.tag = tag;
    load_record();
    load_trial();
    if (trial_.pending) {
        PR_NOTICE("router change cut short by a restart: the same change may be sent again");
        const Digest cut = trial_.digest;
        router_not_tried(cut);
    }
}

void Guard::load_record() {
    uint8_t *v = nullptr;
    uint32_t len = 0;
    const op_ret rr = wd_common_read(kStoreKey, &v, &len);
    auto mk = std::make_unique<Mark>();
    const bool marked = read_mark(*mk) && mk->tag == tag_;
    const bool mark_gen_known = marked && mk->have_gen;
    const uint64_t mark_gen = mark_gen_known ? mk->gen : 0;
    gen_ = mark_gen;
    // The setting frames taken carry no time: whatever the store lost, those
    // the mark names stay refused.
    if (marked) {
        rec_.n = mk->n;
        rec_.frames = mk->frames;
    }
    if (rr == OPRT_KVS_KEY_ABSENT && marked) {
        // Written once and gone: the store lost it (an older copy, or a
        // fresh start). What was taken before is unknown: fail closed.
        PR_ERR("lan replay record missing from a store that held one: no LAN command until the clock is set");
        blind_ = true;
        return;
    }
    if (rr == OPRT_KVS_KEY_ABSENT) return;  // nothing taken under this key yet
    auto held = std::make_unique<Record>();
    Record &r = *held;
    const bool ok = rr == OPRT_OK && v && decode(v, len, r);
    if (v) wd_common_free_data(v);
    if (!ok) {
        // What was taken before is unknown: fail closed.
        PR_ERR("lan replay record unreadable (%d, len %u): no LAN command until the clock is set", rr, len);
        blind_ = true;
        return;
    }
    if (r.tag != tag_ && marked) {
        // Another key's record where this key's was written last: the
        // store went back to an older copy.
        PR_ERR("lan replay record of another key where this key's was written: no LAN command until the clock is set");
        blind_ = true;
        return;
    }
    if (r.tag != tag_) return;  // another key's: nothing of it counts now
    // The mark is written before the record: a record older than the mark
    // is one the store went back to (or a write the power cut), and what
    // was taken since is unknown. A record of the older format has no
    // generation, and is older than any mark that has one.
    if (marked && mark_gen_known && (!r.have_gen || r.gen < mark_gen)) {
        PR_ERR("lan replay record older than the last one written (%llu < %llu): no LAN command until the clock is set",
               static_cast<unsigned long long>(r.gen), static_cast<unsigned long long>(mark_gen));
        blind_ = true;
        return;
    }
    if (r.have_gen && r.gen > gen_) gen_ = r.gen;
    rec_ = r;
    have_boot_ = r.have_newest;
    boot_ = r.newest;
    for (size_t i = 0; i < r.m; ++i) {
        seen_.push_back(r.stamps[i]);
        seen_.back().conn = 0;  // connections are numbered afresh
    }
}

// This start's time on the set clock now shows.
uint32_t Guard::start_time(uint32_t now) const {
    return now - static_cast<uint32_t>((board_monotonic_ms() - start_ms_) / 1000);
}

const char *Guard::judge_time(uint32_t t, bool *replay) const {
    *replay = true;
    uint32_t now = 0;
    if (clock_set(now)) {
        // The window and the memory judge: no floor that one phone's clock
        // has raised keeps another phone out.
        const int32_t skew = ahead(now, t);
        if (skew > static_cast<int32_t>(kSkewS) || skew < -static_cast<int32_t>(kSkewS))
            return "time far from the station's";
        if (blind_) {
            const uint32_t start = start_time(now);
            if (ahead(start, t) <= 0) return "time before this start, whose memory is unreadable";
        }
        // Of the texts forgotten, only those forgotten for want of room can
        // still be within the window: a time among theirs is refused. A
        // phone's time outside them passes, however far another phone's
        // clock is, however many texts came before.
        if (rec_.have_span && ahead(rec_.span_lo, t) >= 0 && ahead(t, rec_.span_hi) >= 0)
            return "time among the texts forgotten for want of room";
        return nullptr;
    } else {
        if (blind_) {
            *replay = false;  // the phone's own commands are refused too: its connection stays
            return "no readable replay memory and no clock";
        }
        // Before the clock is set, nothing newer than the station's last
        // word before this start is known: a text must be newer.
        if (have_boot_ && ahead(boot_, t) <= 0) return "time not after the newest text taken or sent before the restart";
    }
    if (rec_.have_lost && ahead(rec_.lost, t) <= 0) return "time not after the texts forgotten";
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
            return e.conn == 0 ? "a text sent or taken before" : "taken before";
        }
        // Cipher blocks that carry a time, borrowed from a text taken or
        // sent, give a spliced text that time. A genuine text of the same
        // second may end alike: it is refused too, as no replay.
        if (!own && share_block(e, s)) {
            if (e.time == s.time) borrowed = "time borrowed from another text";
            // A query that carries blocks of another text's time under a
            // time of its own may be pieced from recorded texts: it does
            // nothing, so it is answered, but it shows no key and is not
            // remembered (pieces kept would refuse the phone's own
            // commands of the times they make up).
            else if (query && !borrowed) borrowed = "time pieced from blocks of other texts";
        }
    }
    return borrowed;
}

// A text refused for its time is known to a listener too, and its time may
// pass later (the clock moves on, is set or unset by a restart): it is
// remembered, raising no floor, so that it stays refused. One older than
// the window of a set clock is refused by its time alone, now and after
// a restart (the clock unset, the floor of the texts taken before refuses
// it): it is not remembered and costs no write, however often it comes;
// its time only raises the floor of the texts forgotten, as a remembered
// text's does when it ages out of the window.
const char *Guard::judge(const Stamp &s, bool query, bool *replay) {
    if (const char *why = judge_time(s.time, replay)) {
        uint32_t now = 0;
        if (clock_set(now) && ahead(s.time, now - kSkewS) > 0) {
            lose(s.time, false);
            return why;
        }
        const bool known = std::any_of(seen_.begin(), seen_.end(), [&](const Stamp &e) { return e.text == s.text; });
        if (!known) add(s, true, false);
        return why;
    }
    *replay = false;
    return judge_text(s, query, replay);
}

const char *Guard::judge_cmd(const Stamp &s, bool *replay) { return judge(s, false, replay); }

const char *Guard::judge_query(const Stamp &s, bool *replay) { return judge(s, true, replay); }

namespace {
void lose_in(Record &r, uint32_t t, bool room) {
    if (!r.have_lost || ahead(r.lost, t) > 0) r.lost = t;
    r.have_lost = true;
    if (!room) return;
    uint32_t now = 0;
    if (clock_set(now)) {
        // Outside the window the clock refuses it; a span the window has
        // left behind holds nothing that could pass.
        const int32_t skew = ahead(now, t);
        if (skew > static_cast<int32_t>(Guard::kSkewS) || skew < -static_cast<int32_t>(Guard::kSkewS)) return;
        if (r.have_span && ahead(r.span_hi, now) > static_cast<int32_t>(Guard::kSkewS)) r.have_span = false;
    }
    if (!r.have_span) r.span_lo = r.span_hi = t;
    if (ahead(r.span_lo, t) < 0) r.span_lo = t;
    if (ahead(r.span_hi, t) > 0) r.span_hi = t;
    r.have_span = true;
}
}  // namespace

void Guard::lose(uint32_t t, bool room) { lose_in(rec_, t, room); }

// The text of the oldest time goes (a phone whose clock runs ahead keeps
// its texts longest; the floor rises only to the oldest time).
void Guard::forget_oldest() {
    auto old = seen_.begin();
    for (auto it = seen_.begin(); it != seen_.end(); ++it)
        if (ahead(it->time, old->time) > 0) old = it;
    lose(old->time, true);
    forget_text(*old);
    seen_.erase(old);
}

void Guard::take(const Stamp &s, bool later) { add(s, later, true); }

bool Guard::knows(const Stamp &s) const {
    return std::any_of(seen_.begin(), seen_.end(), [&](const Stamp &e) { return e.text == s.text; });
}

void Guard::forget_text(const Stamp &s) {
    for (size_t i = 0; i < s.nblocks; ++i) {
        if (gone_.size() >= kGoneBlocks) gone_.pop_front();
        gone_.push_back(GoneBlock{s.blocks[i], s.time});
    }
}

// Every cipher block that carries the command's time is held by a text of
// another time (remembered, or of the blocks of texts forgotten lately):
// the time may have been pieced from other texts' blocks (a
// phone's command can look so too, and is carried out alike). Its blocks
// are then not its own: it is remembered by its text alone, so that they do
// not make the owner's own command of that second look borrowed from it.
// A splice of its blocks still gives only times that the texts holding
// them give too.
bool Guard::take_cmd(const Stamp &s) {
    bool pieced = s.nblocks > 0;
    for (size_t i = 0; pieced && i < s.nblocks; ++i)
        pieced = std::any_of(seen_.begin(), seen_.end(),
                             [&](const Stamp &e) {
                                 if (e.time == s.time) return false;
                                 for (size_t k = 0; k < e.nblocks; ++k)
                                     if (e.blocks[k] == s.blocks[i]) return true;
                                 return false;
                             }) ||
                 std::any_of(gone_.begin(), gone_.end(),
                             [&](const GoneBlock &g) { return g.time != s.time && g.block == s.blocks[i]; });
    if (!pieced) {
        add(s, false, true);
        return false;
    }
    // Nor does its time raise the floor that holds after a restart while
    // the clock is unset: a piece's time may run up to a hundred seconds
    // ahead of the phone's, and would refuse the phone's commands until its
    // clock passed it. Its text stays refused.
    Stamp own = s;
    own.nblocks = 0;
    own.blocks = {};
    add(own, false, true, false);
    return true;
}

void Guard::add(const Stamp &s, bool later, bool raise, bool floor) {
    // Texts older than the skew allows are refused by their time while the
    // clock is set; they go, and their times only raise a floor below
    // anything the clock takes.
    uint32_t now = 0;
    if (clock_set(now)) {
        const uint32_t oldest = now - kSkewS;
        for (auto it = seen_.begin(); it != seen_.end();) {
            if (ahead(it->time, oldest) > 0) {
                lose(it->time, false);
                forget_text(*it);
                it = seen_.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (seen_.size() >= kBound) forget_oldest();
    seen_.push_back(s);
    if (raise && floor && (!rec_.have_newest || ahead(rec_.newest, s.time) > 0)) {
        rec_.have_newest = true;
        rec_.newest = s.time;
    }
    if (later) {
        dirty_ = true;
        // Only a key holder's frame is carried out: what it takes is stored
        // at the next flush, whatever the gap.
        if (raise) urgent_ = true;
    } else if (raise) {
        write_record();
    } else {
        store();
    }
}

void Guard::flush() {
    if (urgent_) write_record();
    else if (dirty_) store();
}

uint64_t Guard::flush_in_ms() const {
    if (!dirty_) return UINT64_MAX;
    if (urgent_) return 0;
    const uint64_t token = token_in_ms();
    if (!written_) return token;
    const uint64_t since = board_monotonic_ms() - last_write_ms_;
    return std::max(token, since >= kStoreGapMs ? 0 : kStoreGapMs - since);
}

void Guard::refill(uint64_t now) {
    if (held_tokens_ >= kHeldBurst) {
        held_tokens_ms_ = now;
        return;
    }
    const uint64_t n = (now - held_tokens_ms_) / kHeldRefillMs;
    held_tokens_ = static_cast<uint32_t>(std::min<uint64_t>(kHeldBurst, held_tokens_ + n));
    held_tokens_ms_ = held_tokens_ >= kHeldBurst ? now : held_tokens_ms_ + n * kHeldRefillMs;
}

// Milliseconds until a write for what was refused alone may be made.
uint64_t Guard::token_in_ms() const {
    if (held_tokens_ > 0) return 0;
    const uint64_t since = board_monotonic_ms() - held_tokens_ms_;
    return since >= kHeldRefillMs ? 0 : kHeldRefillMs - since;
}

const char *Guard::judge_setting(const Digest &d) const {
    uint32_t now = 0;
    if (blind_ && !clock_set(now)) return "no readable replay memory and no clock";
    for (size_t i = 0; i < rec_.n; ++i)
        if (rec_.frames[i] == d) return "the same setting was taken before";
    return nullptr;
}

void Guard::take_setting(const Digest &d) {
    if (rec_.n == kFrames) {
        for (size_t i = 1; i < kFrames; ++i) rec_.frames[i - 1] = rec_.frames[i];
        --rec_.n;
    }
    rec_.frames[rec_.n++] = d;
    write_record();
}

void Guard::forget_setting(const Digest &d) {
    size_t k = 0;
    for (size_t i = 0; i < rec_.n; ++i)
        if (!(rec_.frames[i] == d)) rec_.frames[k++] = rec_.frames[i];
    if (k == rec_.n) return;
    rec_.n = k;
    write_record();
}

// The trial stored under this key: one pending was cut short by a restart
// (the station came back on the network it was on), and is no change taken.
// The failures counted before the restart are kept, their pauses counted
// from this start.
void Guard::load_trial() {
    trial_ = Trial{};
    trial_.tag = tag_;
    failed_ms_.fill(start_ms_);
    uint8_t *v = nullptr;
    uint32_t len = 0;
    const op_ret rr = wd_common_read(kTrialKey, &v, &len);
    Trial t;
    const bool ok = rr == OPRT_OK && v && decode_trial(v, len, t);
    if (v) wd_common_free_data(v);
    if (rr != OPRT_OK && rr != OPRT_KVS_KEY_ABSENT) PR_ERR("lan router trial unreadable (%d)", rr);
    if (!ok || t.tag != tag_) return;
    trial_ = t;
}

const char *Guard::router_pause(const Digest &d, bool *failed) {
    *failed = false;
    for (size_t i = 0; i < trial_.f; ++i) {
        if (!(trial_.failed[i] == d)) continue;
        *failed = true;
        const unsigned k = std::min<unsigned>(trial_.failures[i], 8);
        const uint64_t pause = std::min(kRouterPauseMs << (k - 1), kRouterPauseMaxMs);
        if (board_monotonic_ms() - failed_ms_[i] < pause) return "the same router change failed before: not yet tried again";
        return nullptr;
    }
    return nullptr;
}

const char *Guard::router_busy() {
    if (!trial_.pending) return nullptr;
    if (board_monotonic_ms() - trial_ms_ < kRouterTrialMs) return "another router change is on trial";
    // Its outcome never came: it stays taken, counted as no failure.
    PR_ERR("router change on trial without an outcome for %llu s: another may be tried",
           static_cast<unsigned long long>(kRouterTrialMs / 1000));
    trial_.pending = false;
    trial_.digest = Digest{};
    store_trial();
    return nullptr;
}

void Guard::take_router(const Digest &d) {
    // On trial first: a power cut between the two writes leaves a trial
    // that the next start forgets, never a change taken and not tried.
    trial_.pending = true;
    trial_.digest = d;
    trial_ms_ = board_monotonic_ms();
    store_trial();
    take_setting(d);
}

void Guard::router_result(bool joined) {
    if (!trial_.pending) return;
    const Digest d = trial_.digest;
    trial_.pending = false;
    trial_.digest = Digest{};
    size_t at = trial_.f;
    for (size_t i = 0; i < trial_.f; ++i)
        if (trial_.failed[i] == d) at = i;
    if (joined) {
        if (at < trial_.f) {
            for (size_t i = at; i + 1 < trial_.f; ++i) {
                trial_.failed[i] = trial_.failed[i + 1];
                trial_.failures[i] = trial_.failures[i + 1];
                failed_ms_[i] = failed_ms_[i + 1];
            }
            --trial_.f;
            trial_.failed[trial_.f] = Digest{};
            trial_.failures[trial_.f] = 0;
        }
        store_trial();
        return;
    }
    if (at == trial_.f) {
        if (trial_.f == kFailed) {  // the oldest goes
            for (size_t i = 1; i < kFailed; ++i) {
                trial_.failed[i - 1] = trial_.failed[i];
                trial_.failures[i - 1] = trial_.failures[i];
                failed_ms_[i - 1] = failed_ms_[i];
            }
            --trial_.f;
        }
        at = trial_.f++;
        trial_.failed[at] = d;
        trial_.failures[at] = 0;
    }
    if (trial_.failures[at] < 255) ++trial_.failures[at];
    failed_ms_[at] = board_monotonic_ms();
    store_trial();
    forget_setting(d);
}

void Guard::router_not_tried(const Digest &d) {
    if (trial_.pending && trial_.digest == d) {
        trial_.pending = false;
        trial_.digest = Digest{};
        store_trial();
    }
    forget_setting(d);
}

void Guard::store_trial() {
    uint8_t buf[kTrialMax];
    const size_t n = encode_trial(trial_, buf, sizeof buf);
    op_ret w = OPRT_COM_ERROR;
    for (int i = 0; n && i < kStoreTries && w != OPRT_OK; ++i) w = wd_common_write(kTrialKey, buf, static_cast<uint32_t>(n));
    if (w != OPRT_OK) PR_ERR("lan router trial not stored after %d tries: %d", kStoreTries, w);
}

// The record keeps the texts of the newest times; the newest time among
// those it leaves out is its floor after a restart.
void Guard::store() {
    const uint64_t now = board_monotonic_ms();
    refill(now);
    if ((written_ && now - last_write_ms_ < kStoreGapMs) || held_tokens_ == 0) {
        dirty_ = true;
        return;
    }
    // The token counts from here: the first write after a full bucket
    // starts the refill.
    if (held_tokens_ == kHeldBurst) held_tokens_ms_ = now;
    --held_tokens_;
    write_record();
}

void Guard::write_record() {
    dirty_ = false;
    urgent_ = false;
    if (blind_) {
        // What came before this start is unknown: the damaged record stays
        // until the clock tells the start, and then the record refuses
        // everything stamped before it, after any later restart too.
        uint32_t now = 0;
        if (!clock_set(now)) return;
        // Everything stamped before the start that the window may still
        // hold is refused with the clock set too.
        const uint32_t start = start_time(now);
        lose(start, false);
        if (rec_.have_span && ahead(rec_.span_hi, start) > static_cast<int32_t>(kSkewS)) rec_.have_span = false;
        if (!rec_.have_span || ahead(rec_.span_lo, start - kSkewS) < 0) rec_.span_lo = start - kSkewS;
        if (!rec_.have_span || ahead(rec_.span_hi, start) > 0) rec_.span_hi = start;
        rec_.have_span = true;
    }
    auto held = std::make_unique<Record>(rec_);
    Record &r = *held;
    std::vector<const Stamp *> by_time;
    by_time.reserve(seen_.size());
    for (const Stamp &s : seen_) by_time.push_back(&s);
    // Oldest first: the newest kStamps are kept, those before them are
    // forgotten for want of room (the oldest leave the window first).
    std::stable_sort(by_time.begin(), by_time.end(),
                     [](const Stamp *a, const Stamp *b) { return ahead(a->time, b->time) > 0; });
    const size_t keep = std::min(by_time.size(), kStamps);
    for (size_t i = 0; i < by_time.size() - keep; ++i) lose_in(r, by_time[i]->time, true);
    r.m = keep;
    for (size_t i = 0; i < keep; ++i) r.stamps[i] = *by_time[by_time.size() - keep + i];
    if (cut_) return;
    r.have_gen = true;
    r.gen = ++gen_;
    std::vector<uint8_t> buf(kRecordMax);
    const size_t n = encode(r, buf.data(), buf.size());
    // The mark first: a power cut between the two writes leaves a record
    // older than the mark, which reads as damaged (closed), never a mark
    // older than a record the store may still go back from.
    if (!write_mark(tag_, gen_, r)) PR_ERR("lan replay mark not written: errno %d", errno);
    if (cut_at_mark_) {
        cut_ = true;
        return;
    }
    // A write that fails is tried again; one that still fails is tried
    // with the next text taken or sent.
    op_ret w = OPRT_COM_ERROR;
    for (int i = 0; n && i < kStoreTries && w != OPRT_OK; ++i)
        w = wd_common_write(kStoreKey, buf.data(), static_cast<uint32_t>(n));
    written_ = true;
    last_write_ms_ = board_monotonic_ms();
    ++writes_;
    if (w != OPRT_OK) PR_ERR("lan replay record not stored after %d tries: %d", kStoreTries, w);
}

}  // namespace lan_replay
