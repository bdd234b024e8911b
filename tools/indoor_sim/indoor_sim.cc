// indoor_sim: plays the indoor monitor unit on the station's serial line.
//
//   indoor_sim encode CMD V1 V2 V3 V4 V5 V6 V7 V8
//       prints the 12 frame bytes in hex
//   indoor_sim decode B0 B1 ... B11
//       prints the command and values, or why the frame is refused
//   indoor_sim run [--root DIR] [--device /dev/ttyS2 | --port PATH]
//                  [--send "CMD V1 .. V8"]... [--script FILE|-]
//                  [--exit-after-script] [--seconds N] [--gap MS]
//       holds the far end of the line: on the host board it creates the
//       pseudo-terminal and links it at <root><device> (so start it before
//       the station); with --port it opens an existing serial device
//       instead. Every frame received is decoded and printed; commands come
//       from --send options and then from the script.
//
// Script lines ('#' starts a comment):
//   CMD [V1 .. V8]        send a frame (missing values are 0); "send" may
//                         precede it
//   raw B0 B1 ...         send bytes as they are (hex), for bad-input tests
//   sleep MS              wait
//   expect CMD [MS]       wait (default 5000 ms) for a frame with this
//                         command that has not matched an earlier expect
//   quit                  end
// A script that is a named pipe is read for as long as the simulator runs,
// so commands can be written to it at any time.
#include "app_indoor_frame.h"
#include "board/board.h"
#include "board/board_host.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Encoding, decoding and the live line all go through the shared frame codec; the rest is a small
// single-threaded event loop around it. In run mode, script text becomes lines in one queue, the
// queue is worked until a line has to wait, and poll then collects serial bytes and further script
// text. Received bytes pass one at a time through the receiver state machine, and the command of
// each good frame is appended to a list that expect lines search. Because one thread does both
// jobs, nothing in the script may block: sleeps, gaps and expects are stored as times and flags
// that each pass checks again.
constexpr int kDefaultExpectMs = 5000;
// The station takes at most one frame per loop pass and holds ten in its
// ring; a short gap between frames keeps a script from flooding it.
constexpr int kDefaultGapMs = 20;

// Monotonic time, so setting the wall clock can't stretch or cut short a sleep, a gap or an expect
// deadline. Values only make sense as differences.
uint64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

std::string hex_bytes(const uint8_t *b, size_t n) {
    std::string s;
    // Exactly fits the longest piece: a space, two hex digits and the terminating zero.
    char buf[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(buf, sizeof buf, i ? " %02X" : "%02X", b[i]);
        s += buf;
    }
    return s;
}

// Strict wrapper round strtoul: the whole string must be a number no greater than max, and out is
// written only on success. The caller picks the base, 10 for values and times, 16 for raw bytes.
bool parse_uint(const std::string &s, int base, unsigned long max, unsigned long &out) {
    if (s.empty()) return false;
    char *end = nullptr;
    // strtoul reports overflow only through errno and never clears it, so an old error would
    // otherwise make a good number fail.
    errno = 0;
    unsigned long v = std::strtoul(s.c_str(), &end, base);
    // The sign test is needed because strtoul accepts "-1" and wraps it to a huge value instead of
    // failing.
    if (errno || *end || v > max || s[0] == '-' || s[0] == '+') return false;
    out = v;
    return true;
}

// Parses "CMD [V1..V8]" into nine values 0..239.
bool parse_values(const std::vector<std::string> &words, size_t first, uint8_t v[INDOOR_FRAME_VALUES],
                  std::string &err) {
    // The subtraction is unsigned, so first must not exceed words.size(). A lone "send" (first =
    // 1) gives n = 0 and is refused below.
    size_t n = words.size() - first;
    if (n < 1 || n > INDOOR_FRAME_VALUES) {
        err = "expected a command and at most eight values";
        return false;
    }
    // Clearing first is what makes missing values zero: "27 55 6" fills v[0..2] and leaves v[3..8]
    // at 0.
    std::memset(v, 0, INDOOR_FRAME_VALUES);
    for (size_t i = 0; i < n; ++i) {
        unsigned long x;
        if (!parse_uint(words[first + i], 10, INDOOR_VALUE_MAX, x)) {
            err = "'" + words[first + i] + "' is not a value 0.." + std::to_string(INDOOR_VALUE_MAX);
            return false;
        }
        v[i] = static_cast<uint8_t>(x);
    }
    return true;
}

std::vector<std::string> split(const std::string &line) {
    std::vector<std::string> w;
    std::istringstream is(line);
    std::string s;
    while (is >> s) w.push_back(s);
    return w;
}

// Names of the commands the station sends, for people reading the output.
const char *station_cmd_name(uint8_t cmd) {
    switch (cmd) {
    case 1: return "status";
    case 3: return "reset";
    case 5: return "call answer";
    case 6: return "door unlock";
    case 8: return "gate unlock";
    case 10: return "talk start";
    case 13: return "busy answer";
    case 14: return "hello";
    case 16: return "talk end";
    case 18: return "live start";
    case 22: return "cloud offline";
    case 25: return "snapshot answer";
    case 27: return "time";
    case 30: return "no card";
    case 31: return "card answer";
    case 32: return "card in/out";
    case 35: return "recording";
    case 37: return "recording stopped";
    case 39: return "picture answer";
    case 45: return "alarm";
    case 47: return "format done";
    case 49: return "upgrade";
    case 51: return "card test failed";
    case 55: return "access-point name";
    default: return "";
    }
}

// Builds the readable form used by both decode and the live receive log. The numbers come first
// for every command; time and access-point frames get their meaning appended.
std::string describe(const IndoorFrame &f) {
    IndoorCommand c;
    IndoorCommandFromFrame(&f, &c);
    char buf[160];
    snprintf(buf, sizeof buf, "cmd %u values %u %u %u %u %u %u %u %u", c.cmd, c.a1, c.a2, c.v[3], c.v[4], c.v[5],
             c.v[6], c.v[7], c.v[8]);
    std::string s = buf;
    const char *name = station_cmd_name(c.cmd);
    if (*name) s += std::string(" (") + name + ")";
    if (c.cmd == INDOOR_CMD_TIME) {
        // The year travels as an offset from 1970, so a first value of 55 prints as 2025. Month,
        // day and time are printed as received, with no range check.
        snprintf(buf, sizeof buf, " %04u-%02u-%02u %02u:%02u:%02u", 1970u + c.a1, c.a2, c.v[3], c.v[4], c.v[5],
                 c.v[6]);
        s += buf;
    } else if (c.cmd == INDOOR_CMD_AP_NAME) {
        // Each of the first four values supplies one hex digit from its low four bits: 10, 11, 12,
        // 13 print as ABCD.
        snprintf(buf, sizeof buf, " Velmorise-%X%X%X%X", c.a1 & 15, c.a2 & 15, c.v[3] & 15, c.v[4] & 15);
        s += buf;
    }
    return s;
}

int cmd_encode(int argc, char **argv) {
    // main() has already checked that argc is at least 2, so this range is valid and merely empty
    // when no values follow.
    std::vector<std::string> w(argv + 2, argv + argc);
    // All nine numbers are required here, unlike in a script line, where missing ones become 0.
    if (w.size() != INDOOR_FRAME_VALUES) {
        fprintf(stderr, "usage: indoor_sim encode CMD V1 V2 V3 V4 V5 V6 V7 V8\n");
        return 2;
    }
    uint8_t v[INDOOR_FRAME_VALUES];
    std::string err;
    if (!parse_values(w, 0, v, err)) {
        fprintf(stderr, "indoor_sim: %s\n", err.c_str());
        return 2;
    }
    uint8_t f[INDOOR_FRAME_SIZE];
    IndoorFrameEncode(v, f);
    printf("%s\n", hex_bytes(f, sizeof f).c_str());
    return 0;
}

int cmd_decode(int argc, char **argv) {
    if (argc - 2 != INDOOR_FRAME_SIZE) {
        fprintf(stderr, "usage: indoor_sim decode B0 B1 ... B11 (12 hex bytes)\n");
        return 2;
    }
    uint8_t b[INDOOR_FRAME_SIZE];
    for (int i = 0; i < INDOOR_FRAME_SIZE; ++i) {
        unsigned long x;
        if (!parse_uint(argv[2 + i], 16, 0xFF, x)) {
            fprintf(stderr, "indoor_sim: '%s' is not a hex byte\n", argv[2 + i]);
            return 2;
        }
        b[i] = static_cast<uint8_t>(x);
    }
    IndoorFrame f;
    IndoorFrameResult r = IndoorFrameDecode(b, &f);
    if (r != INDOOR_FRAME_OK) {
        // A refused frame exits with 1, while bad arguments exit with 2, so a caller can tell the
        // two apart.
        printf("refused: %s\n", IndoorFrameResultText(r));
        return 1;
    }
    printf("%s\n", describe(f).c_str());
    return 0;
}

// ---- The line -------------------------------------------------------------------

struct Options {
    std::string root;
    std::string device = "/dev/ttyS2";
    // When set, this replaces both root and device: no pseudo-terminal is created.
    std::string port;
    std::vector<std::string> sends;
    std::string script;
    bool exit_after_script = false;
    // 0 means no time limit.
    int seconds = 0;
    int gap_ms = kDefaultGapMs;
};

int open_port(const std::string &path) {
    // O_NOCTTY keeps the serial device from becoming the controlling terminal. O_NONBLOCK lets the
    // event loop go on when the line is idle or its output is full.
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct termios t;
    // A path that is not a terminal fails tcgetattr and is used with no line settings.
    if (tcgetattr(fd, &t) == 0) {
        // Raw mode matters because frames are binary: the terminal layer would otherwise echo,
        // translate or swallow some byte values. CLOCAL ignores the modem control lines and CREAD
        // turns the receiver on.
        cfmakeraw(&t);
        t.c_cflag |= CLOCAL | CREAD;
        cfsetispeed(&t, B115200);
        cfsetospeed(&t, B115200);
        tcsetattr(fd, TCSANOW, &t);
    }
    return fd;
}

// Owns the state of one run. Each pass of run() first lets step_script() do whatever is due, then
// tests the exit conditions, then waits in wait_io(), the only place where input is read.
class Sim {
public:
    explicit Sim(const Options &o) : opt_(o) {}

    int run() {
        if (!open_line()) return 1;
        // Queued before the script is opened, so --send frames go out ahead of the script's own
        // lines.
        for (auto &s : opt_.sends) queue_.push_back("send " + s);
        if (!open_script()) return 1;
        uint64_t end = opt_.seconds > 0 ? now_ms() + static_cast<uint64_t>(opt_.seconds) * 1000u : 0;
        while (!quit_) {
            step_script();
            // Leaves before another poll, so quit takes effect at once.
            if (quit_) break;
            // This is tested before waiting for input, so replies to a script's last command are
            // read only if the script ends with an expect or a sleep.
            if (script_done() && opt_.exit_after_script) break;
            if (end && now_ms() >= end) break;
            wait_io();
        }
        // One failed or malformed expect makes the whole run exit with 1, even if later ones
        // match.
        if (expect_failed_) return 1;
        return 0;
    }

private:
    bool open_line() {
        if (!opt_.port.empty()) {
            line_ = open_port(opt_.port);
            if (line_ < 0) {
                fprintf(stderr, "indoor_sim: cannot open %s: %s\n", opt_.port.c_str(), strerror(errno));
                return false;
            }
            say("line %s", opt_.port.c_str());
            return true;
        }
        // The root has to be set before the device is created, since the link is placed beneath
        // it.
        if (!opt_.root.empty()) board_set_root(opt_.root.c_str());
        line_ = board_host_serial_create(opt_.device.c_str());
        if (line_ < 0) {
            fprintf(stderr, "indoor_sim: cannot create the line %s under %s: %s\n", opt_.device.c_str(),
                    board_root(), strerror(errno));
            return false;
        }
        int fl = fcntl(line_, F_GETFL);
        // write_line() and read_line_bytes() rely on calls that return instead of blocking; a full
        // line would otherwise stall the script and the time limit.
        fcntl(line_, F_SETFL, fl | O_NONBLOCK);
        // Holding the station's end open as well keeps the line up while
        // the station closes and reopens its end (or is not started yet);
        // this end is never read, so every byte goes to the station.
        hold_ = board_open(opt_.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        say("line %s%s ready", board_root(), opt_.device.c_str());
        return true;
    }

    bool open_script() {
        if (opt_.script.empty()) return true;
        if (opt_.script == "-") {
            // stdin stays in its normal blocking mode; read_script() is called only after poll
            // reports something to read.
            script_ = STDIN_FILENO;
            streaming_ = true;
            return true;
        }
        struct stat st;
        if (stat(opt_.script.c_str(), &st) != 0) {
            fprintf(stderr, "indoor_sim: no script %s\n", opt_.script.c_str());
            return false;
        }
        if (S_ISFIFO(st.st_mode)) {
            // Opened for writing as well, so the pipe never reads as ended
            // between two writers.
            script_ = ::open(opt_.script.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            streaming_ = true;
            return script_ >= 0;
        }
        // A plain file is loaded whole into the queue, so streaming_ stays false and the script
        // counts as done once the queue has drained.
        FILE *f = fopen(opt_.script.c_str(), "r");
        if (!f) return false;
        char buf[512];
        while (fgets(buf, sizeof buf, f)) queue_.push_back(buf);
        fclose(f);
        return true;
    }

    bool script_done() const {
        // A streaming source may still deliver lines, so it is never done while open: stdin counts
        // as done after its end, a named pipe not at all. The time test keeps a final sleep from
        // being cut short.
        return !streaming_ && queue_.empty() && !expecting_ && now_ms() >= resume_at_;
    }

    // Flushes after each line so that a program reading the output through a pipe sees events as
    // they happen. The format attribute counts the hidden this pointer, hence 2 and 3.
    void say(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, fmt);
        vprintf(fmt, ap);
        va_end(ap);
        printf("\n");
        fflush(stdout);
    }

    // Runs script lines until one has to wait.
    void step_script() {
        uint64_t now = now_ms();
        if (expecting_) {
            // The match is tried before the deadline is tested, so a frame already received still
            // counts when this pass runs late.
            if (match_expect()) {
                expecting_ = false;
            } else if (now >= expect_deadline_) {
                say("expect %d: timeout", expect_cmd_);
                // A timeout is recorded but does not stop the script; the following lines still
                // run.
                expect_failed_ = true;
                expecting_ = false;
            } else {
                return;
            }
        }
        while (!queue_.empty() && now >= resume_at_ && !expecting_ && !quit_) {
            // The line is only looked at here and stays queued until its gap has passed, because
            // returning early must not lose it.
            std::string line = queue_.front();
            size_t hash = line.find('#');
            if (hash != std::string::npos) line.erase(hash);
            auto w = split(line);
            if (w.empty()) {
                queue_.pop_front();
                continue;
            }
            // A bare command number is a send too, so all three forms respect the gap. The cast is
            // needed because isdigit is undefined for negative char values.
            if ((w[0] == "send" || w[0] == "raw" || std::isdigit(static_cast<unsigned char>(w[0][0]))) &&
                now < last_send_ + static_cast<uint64_t>(opt_.gap_ms)) {
                // With a gap of 20, a last send at 1000 and now at 1005, the line stays queued and
                // is tried again from 1020.
                resume_at_ = last_send_ + static_cast<uint64_t>(opt_.gap_ms);
                return;
            }
            queue_.pop_front();
            run_line(w);
            // The line may have set resume_at_ or spent time writing, so the loop condition needs
            // a fresh time.
            now = now_ms();
        }
    }

    // Runs one line that step_script() has split; w is never empty. A bad send, raw or sleep line
    // is only reported, while a bad expect also fails the run.
    void run_line(const std::vector<std::string> &w) {
        std::string err;
        if (w[0] == "quit") {
            quit_ = true;
        } else if (w[0] == "sleep") {
            unsigned long ms;
            if (w.size() != 2 || !parse_uint(w[1], 10, 3600000, ms))
                say("script: bad sleep line");
            else
                resume_at_ = now_ms() + ms;
        } else if (w[0] == "expect") {
            unsigned long cmd, ms = kDefaultExpectMs;
            if (w.size() < 2 || w.size() > 3 || !parse_uint(w[1], 10, 255, cmd) ||
                (w.size() == 3 && !parse_uint(w[2], 10, 3600000, ms))) {
                say("script: bad expect line");
                expect_failed_ = true;
                return;
            }
            expecting_ = true;
            expect_cmd_ = static_cast<int>(cmd);
            expect_deadline_ = now_ms() + ms;
            // The frame may have arrived before the script reached this line, so the frames
            // already received are searched at once.
            if (match_expect()) expecting_ = false;
        } else if (w[0] == "raw") {
            // The bytes are all parsed before any is written, so a typo in a raw line sends
            // nothing rather than half a test pattern.
            std::vector<uint8_t> bytes;
            for (size_t i = 1; i < w.size(); ++i) {
                unsigned long x;
                if (!parse_uint(w[i], 16, 0xFF, x)) {
                    say("script: '%s' is not a hex byte", w[i].c_str());
                    return;
                }
                bytes.push_back(static_cast<uint8_t>(x));
            }
            write_line(bytes.data(), bytes.size());
            say("tx raw %s", hex_bytes(bytes.data(), bytes.size()).c_str());
        } else {
            size_t first = w[0] == "send" ? 1 : 0;
            uint8_t v[INDOOR_FRAME_VALUES];
            if (!parse_values(w, first, v, err)) {
                say("script: %s", err.c_str());
                return;
            }
            uint8_t f[INDOOR_FRAME_SIZE];
            IndoorFrameEncode(v, f);
            write_line(f, sizeof f);
            say("tx cmd %u values %u %u %u %u %u %u %u %u [%s]", v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7],
                v[8], hex_bytes(f, sizeof f).c_str());
        }
    }

    void write_line(const uint8_t *b, size_t n) {
        size_t done = 0;
        // Handles short writes by continuing at b + done. The limit is 50 attempts with up to 10
        // ms of waiting after each failed one, so a line nobody drains holds the loop for about
        // half a second at most.
        for (int tries = 0; done < n && tries < 50; ++tries) {
            ssize_t w = ::write(line_, b + done, n - done);
            if (w > 0) {
                done += static_cast<size_t>(w);
            } else {
                struct pollfd p = {line_, POLLOUT, 0};
                poll(&p, 1, 10);
            }
        }
        if (done < n) say("tx failed after %zu of %zu bytes", done, n);
        // Taken after the last byte is handed over, so the gap runs from the end of a frame, and
        // is set even when the write failed.
        last_send_ = now_ms();
    }

    // Searches the frames that arrived after the last match. A match also uses up the frames
    // before it: with 14, 1, 27 received, "expect 27" succeeds and a later "expect 14" needs a new
    // frame. A search that finds nothing uses up none.
    bool match_expect() {
        for (size_t i = consumed_; i < received_.size(); ++i) {
            if (received_[i] == expect_cmd_) {
                consumed_ = i + 1;
                say("expect %d: ok", expect_cmd_);
                return true;
            }
        }
        return false;
    }

    void wait_io() {
        struct pollfd p[2];
        int n = 0;
        p[n++] = {line_, POLLIN, 0};
        if (streaming_) p[n++] = {script_, POLLIN, 0};
        uint64_t now = now_ms();
        // The 100 ms ceiling bounds how late --seconds is noticed on a quiet line.
        int timeout = 100;
        // Wakes when a sleep or gap ends: 15 ms left gives a timeout of 15, and a long sleep is
        // taken in steps of 100.
        if (!queue_.empty() && resume_at_ > now) timeout = static_cast<int>(std::min<uint64_t>(resume_at_ - now, 100));
        // A line is ready to run, so poll only checks for input and returns immediately.
        if (!queue_.empty() && resume_at_ <= now && !expecting_) timeout = 0;
        // Shorter steps keep an expect timeout within about 10 ms of its deadline.
        if (expecting_) timeout = std::min(timeout, 10);
        int r = poll(p, static_cast<nfds_t>(n), timeout);
        if (r <= 0) return;
        if (p[0].revents & POLLIN) read_line_bytes();
        // POLLHUP counts as readable because a closed stdin pipe may report only that, and
        // read_script() must see the end to clear streaming_.
        if (n > 1 && (p[1].revents & (POLLIN | POLLHUP))) read_script();
    }

    void read_line_bytes() {
        uint8_t buf[256];
        ssize_t n = ::read(line_, buf, sizeof buf);
        // A failed read gives n = -1 and the loop does nothing. Input beyond 256 bytes stays in
        // the kernel and makes the next poll return at once.
        for (ssize_t i = 0; i < n; ++i) rx_byte(buf[i]);
    }

    void flush_noise() {
        if (!noise_.empty()) say("rx ignored %s", hex_bytes(noise_.data(), noise_.size()).c_str());
        noise_.clear();
    }

    // Feeds one byte to the receiver and keeps current_ in step with it, so that log lines can
    // show the raw bytes of the frame. Bytes outside any frame collect in noise_ and are printed
    // together when the next frame starts.
    void rx_byte(uint8_t b) {
        IndoorRxEvent e = IndoorRxByte(&rx_, b);
        IndoorFrame f;
        switch (e) {
        case INDOOR_RX_NONE:
            if (b == INDOOR_FRAME_START) {
                // Printed before the new frame begins, so the log keeps the order of arrival.
                flush_noise();
                current_.assign(1, b);
            } else {
                current_.push_back(b);
            }
            break;
        case INDOOR_RX_QUEUED:
            current_.push_back(b);
            // Fetching until the queue is empty leaves the receiver's ring free for the next
            // frame.
            while (IndoorRxFetch(&rx_, &f)) {
                say("rx %s [%s]", describe(f).c_str(), hex_bytes(current_.data(), current_.size()).c_str());
                // Byte 1 of the frame is the command; expect lines compare only this.
                received_.push_back(f.b[1]);
            }
            current_.clear();
            break;
        case INDOOR_RX_NOISE:
        case INDOOR_RX_STRAY_END:
            noise_.push_back(b);
            break;
        case INDOOR_RX_DROP_TRUNCATED:
            // The byte that ended the old frame is the start of a new one, so it is left out of
            // this line and becomes the first byte of current_ below.
            say("rx dropped (%s) [%s]", IndoorRxEventText(e), hex_bytes(current_.data(), current_.size()).c_str());
            flush_noise();
            current_.assign(1, b);
            break;
        default:
            // For the other drops the byte belongs to the refused frame, so it is added before
            // printing.
            current_.push_back(b);
            say("rx dropped (%s) [%s]", IndoorRxEventText(e), hex_bytes(current_.data(), current_.size()).c_str());
            current_.clear();
            break;
        }
    }

    void read_script() {
        char buf[512];
        ssize_t n = ::read(script_, buf, sizeof buf);
        if (n == 0 && script_ == STDIN_FILENO) {
            streaming_ = false;  // stdin ended: the queue is the rest
            return;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                // partial_ carries an unfinished line over to the next read, since a read can end
                // in the middle of one.
                queue_.push_back(partial_);
                partial_.clear();
            } else if (partial_.size() < 512) {
                partial_ += buf[i];
            }
        }
    }

    Options opt_;
    int line_ = -1;
    int hold_ = -1;
    int script_ = -1;
    bool streaming_ = false;
    std::deque<std::string> queue_;
    // Text of a streamed script line whose newline has not arrived yet.
    std::string partial_;
    // No script line runs before this time; both sleep and the send gap set it.
    uint64_t resume_at_ = 0;
    uint64_t last_send_ = 0;
    bool expecting_ = false;
    int expect_cmd_ = 0;
    uint64_t expect_deadline_ = 0;
    bool expect_failed_ = false;
    bool quit_ = false;
    IndoorRxState rx_{};
    std::vector<uint8_t> current_;
    std::vector<uint8_t> noise_;
    std::vector<int> received_;
    // Index in received_ of the first frame an expect may still match; it only moves forward.
    size_t consumed_ = 0;
};

int usage() {
    fprintf(stderr,
            "usage: indoor_sim encode CMD V1 V2 V3 V4 V5 V6 V7 V8\n"
            "       indoor_sim decode B0 B1 ... B11\n"
            "       indoor_sim run [--root DIR] [--device /dev/ttyS2 | --port PATH] [--send \"CMD V..\"]...\n"
            "                      [--script FILE|-] [--exit-after-script] [--seconds N] [--gap MS]\n");
    return 2;
}

int cmd_run(int argc, char **argv) {
    Options o;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the option's value and moves i past it. At the end of the arguments it returns
        // false, so the option falls through to the error below.
        auto next = [&](std::string &out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        unsigned long n;
        if (a == "--root" && next(o.root)) continue;
        if (a == "--device" && next(o.device)) continue;
        if (a == "--port" && next(o.port)) continue;
        if (a == "--script" && next(o.script)) continue;
        if (a == "--send" && next(v)) {
            o.sends.push_back(v);
            continue;
        }
        if (a == "--exit-after-script") {
            o.exit_after_script = true;
            continue;
        }
        // The limit of one year of seconds, 31536000, still fits in an int. A value that doesn't
        // parse falls through and is reported under the option's name.
        if (a == "--seconds" && next(v) && parse_uint(v, 10, 86400 * 365, n)) {
            o.seconds = static_cast<int>(n);
            continue;
        }
        if (a == "--gap" && next(v) && parse_uint(v, 10, 60000, n)) {
            o.gap_ms = static_cast<int>(n);
            continue;
        }
        fprintf(stderr, "indoor_sim: bad option %s\n", a.c_str());
        return usage();
    }
    Sim sim(o);
    return sim.run();
}

}  // namespace

int main(int argc, char **argv) {
    // Has to come before any output. Line buffering keeps whole lines visible even when stdout is
    // a pipe or a file.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2) return usage();
    std::string c = argv[1];
    if (c == "encode") return cmd_encode(argc, argv);
    if (c == "decode") return cmd_decode(argc, argv);
    if (c == "run") return cmd_run(argc, argv);
    return usage();
}
