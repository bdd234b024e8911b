// Live view on one machine: the station side (the P2P session server on its
// real transport, a ring buffer fed at 2 Mbit/s and 25 fps with H.264 and
// PCM audio) in this process, phones (p2p_phone) as processes of their own,
// everything on 127.0.0.1 (signalling through the cloud emulator's MQTT
// broker, STUN from coturn). It prints, each beside a baseline measured in
// the same run and its target:
//   - the time from the live request to the first frame that decodes, for
//     the first viewer and for three more joining while it watches; the
//     baseline is the answer to the same request on the same session (the
//     transport's round trip): the picture cannot come sooner;
//   - the station side's CPU per viewer (ms of CPU per second, from this
//     process's rusage with 0, 1 and 4 viewers); the baseline is what
//     AES-128-CBC, HMAC-SHA1 and UDP sends on loopback of the same bytes
//     per second cost a thread of this process, and the target is twice it;
//   - the station side's RSS with 0, 1 and 4 viewers, and per added viewer;
//   - the station side's wake-ups per viewer (voluntary context switches of
//     its threads, with 1 and 4 viewers); the baseline is the frames the
//     feed appends per second;
//   - the idle station (ring fed, no viewer): the CPU of the station's own
//     threads (the benchmark's feed and signalling threads excluded) and
//     the wake-ups of its busiest thread; the baseline is the feed's CPU.
// Build (RelWithDebInfo, as for the other benchmarks; needs GoogleTest's
// library for the shared test fixtures it includes):
//   scripts/build-release --target live_view_bench
//   build/release/bench/live_view/live_view_bench [--seconds S] [--keep]
// --seconds: length of each measuring window (default 8); --keep: keep the
// scratch folder (clip, the phones' Annex-B files, the station's log).
// A run takes about a minute and ends every process it started by its pid
// (a stop signal ends it early the same way). Exit status 0 when every
// figure was measured and the phones received the stream whole (PASS or
// OVER is in the report), 1 otherwise.
#include <mbedtls/aes.h>
#include <mbedtls/md.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_phone.h"
#include "bench_station.h"
#include "test_process.h"

namespace {

using live_view::Clock;
using live_view::num;
using live_view::Phone;
using live_view::Station;

// Targets.
constexpr double kFirstFrameMs = 300;
constexpr double kCpuPerViewerTimesFloor = 2;  // the same run's cipher, digest and sends of the same bytes
constexpr double kRssPerViewerKib = 1024;
constexpr double kWakesPerViewer = 120;      // per second: 25 fps video, audio and the transport's due work
constexpr double kIdleStationCpuMs = 10;     // ms of CPU per second, the station's own threads
constexpr double kIdleThreadWakes = 100;     // per second, any one thread of the idle station

FILE *g_out = stdout;  // the report; the product's own output goes to the log

double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// A stop asked for by a signal (SIGINT, SIGTERM, SIGHUP): the run ends after
// the step in progress (each is bounded) and stops what it started, by pid.
volatile sig_atomic_t g_stop = 0;
int g_wake[2] = {-1, -1};

void on_stop_signal(int) {
    g_stop = 1;
    const char c = 1;
    (void)!::write(g_wake[1], &c, 1);
}

bool install_stop_signals() {
    if (::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        if (::sigaction(sig, &sa, nullptr) != 0) return false;
    return true;
}

// Waits the time, or less when a stop signal came; false after a stop.
bool pause_for(double seconds) {
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (!g_stop) {
        const double left = ms_between(Clock::now(), end);
        if (left <= 0) break;
        pollfd p{g_wake[0], POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left) + 1);
    }
    return !g_stop;
}


double cpu_ms(int who) {
    rusage u{};
    getrusage(who, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

long rss_kib() {
    std::ifstream f("/proc/self/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

std::string load_average() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

// CPU time (ns) and voluntary context switches (the times a thread went to
// sleep and was woken) of this process's threads, summed by thread name.
struct ThreadUse {
    double ns = 0, wakes = 0;
};

std::map<std::string, ThreadUse> thread_use() {
    std::map<std::string, ThreadUse> by_name;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(e.path() / "comm"), sched(e.path() / "schedstat"), status(e.path() / "status");
        std::string name;
        double ns = 0;
        if (!std::getline(comm, name) || !(sched >> ns)) continue;
        by_name[name].ns += ns;
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) by_name[name].wakes += std::atof(line.c_str() + 24);
    }
    return by_name;
}

// The process's CPU per second of wall time over a window, by thread name
// too (CPU ms/s and wake-ups/s), and its RSS at the end.
struct Window {
    double cpu_ms_per_s = 0;
    long rss = 0;
    std::map<std::string, ThreadUse> by_thread;  // per second
    double wakes_per_s = 0;
};

Window measure(double seconds) {
    const auto n0 = thread_use();
    const double c0 = cpu_ms(RUSAGE_SELF);
    const auto t0 = Clock::now();
    pause_for(seconds);
    const double c1 = cpu_ms(RUSAGE_SELF);
    const auto t1 = Clock::now();
    const auto n1 = thread_use();
    const double secs = ms_between(t0, t1) / 1e3;
    Window w{(c1 - c0) / secs, rss_kib(), {}, 0};
    // Threads that ended in the window are missing from n1: their time
    // stays in the total only.
    for (const auto &t : n1) {
        const auto before = n0.find(t.first);
        const ThreadUse b = before == n0.end() ? ThreadUse{} : before->second;
        ThreadUse &u = w.by_thread[t.first];
        u.ns = (t.second.ns - b.ns) / 1e6 / secs;
        u.wakes = (t.second.wakes - b.wakes) / secs;
        w.wakes_per_s += u.wakes;
    }
    return w;
}

// The name of this process's threads that the benchmark itself runs (feed
// and signalling keep the program's name).
std::string own_thread_name() {
    std::ifstream f("/proc/self/comm");
    std::string name;
    std::getline(f, name);
    return name;
}

// The idle station: CPU ms/s of the station's own threads, and the thread
// that woke most often (its name and wake-ups per second).
struct IdleUse {
    double station_ms = 0, feed_ms = 0, top_wakes = 0;
    std::string top;
};

IdleUse idle_use(const Window &w0) {
    IdleUse u;
    const std::string own = own_thread_name();
    for (const auto &t : w0.by_thread) {
        if (t.first == own) {
            u.feed_ms += t.second.ns;
            continue;
        }
        u.station_ms += t.second.ns;
        if (t.second.wakes > u.top_wakes) {
            u.top_wakes = t.second.wakes;
            u.top = t.first;
        }
    }
    return u;
}

// One line per thread name that used at least 0.5 ms/s in a window: CPU
// ms/s and wake-ups/s with 0, 1 and 4 viewers.
std::string thread_table(const Window &w0, const Window &w1, const Window &w4) {
    std::string out;
    for (const auto &t : w4.by_thread) {
        auto get = [&](const Window &w) {
            const auto it = w.by_thread.find(t.first);
            return it == w.by_thread.end() ? ThreadUse{} : it->second;
        };
        const ThreadUse a = get(w0), b = get(w1), c = get(w4);
        if (std::max({a.ns, b.ns, c.ns}) < 0.5) continue;
        char line[128];
        std::snprintf(line, sizeof line, "  %-16s %6.1f %6.1f %6.1f   %6.0f %6.0f %6.0f\n", t.first.c_str(), a.ns, b.ns,
                      c.ns, a.wakes, b.wakes, c.wakes);
        out += line;
    }
    return out;
}

// What one wake-up costs a thread of this process on this machine: a
// thread that sleeps 10 ms at a time (as the station's pollers do), its CPU
// per wake-up in microseconds.
double wakeup_cost_us(double seconds) {
    double used = 0;
    int wakes = 0;
    std::thread t([&] {
        const double c0 = cpu_ms(RUSAGE_THREAD);
        const auto t0 = Clock::now();
        while (ms_between(t0, Clock::now()) < seconds * 1e3) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ++wakes;
        }
        used = cpu_ms(RUSAGE_THREAD) - c0;
    });
    t.join();
    return wakes ? used * 1e3 / wakes : -1;
}

// What a phone received on the media channels: RTP bytes plus the private
// header of every record (36 bytes with the extension, 28 without).
double received_bytes(cJSON *stats) {
    cJSON *v = cJSON_GetObjectItem(stats, "video"), *a = cJSON_GetObjectItem(stats, "audio");
    const double vrec = num(v, "records"), vkey = num(v, "key_records");
    return num(v, "bytes") + vkey * 36 + (vrec - vkey) * 28 + num(a, "bytes") + num(a, "records") * 36;
}

struct Health {
    bool ok = true;
    std::string what;
};

Health check_stats(cJSON *stats) {
    Health h;
    for (const char *ch : {"video", "audio"}) {
        cJSON *c = cJSON_GetObjectItem(stats, ch);
        if (!c || cJSON_IsTrue(cJSON_GetObjectItem(c, "broken")) || num(c, "refused") > 0 || num(c, "lost") > 0) {
            h.ok = false;
            h.what += std::string(ch) + " broken/refused/lost; ";
        }
    }
    return h;
}

// A line telling where the run is (for a profiler to attach in a window).
void progress(const char *what) {
    static const auto start = Clock::now();
    std::fprintf(g_out, "# %5.1f s %s\n", ms_between(start, Clock::now()) / 1e3, what);
}

// ---- First decoded frame ------------------------------------------------------

struct FirstFrame {
    double answer_ms = -1;  // the live request's answer at the phone
    double frame_ms = -1;   // the first frame that decodes, whole at the phone
    std::string note;
};

// The end (byte offset) of the first frame ffprobe decodes in an Annex-B
// file; -1 when none decodes.
long first_decoded_frame_end(const std::string &file) {
    const std::string out = kova_test::run("/usr/bin/ffprobe -v error -f h264 -show_entries frame=pkt_pos,pkt_size "
                                           "-of csv=p=0 " + file);
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        long pos = -1, size = -1;
        if (std::sscanf(line.c_str(), "%ld,%ld", &pos, &size) == 2 && pos >= 0 && size > 0) return pos + size;
    }
    return -1;
}

// Starts live video (main stream) and audio on a logged-in phone; the video
// file's growth is sampled every millisecond from the request on, and the
// first decoded frame's end is looked up in it afterwards.
FirstFrame start_live(Phone *p, const std::string &video, const std::string &audio, int req) {
    FirstFrame r;
    p->send("media " + video + " " + audio);
    // The phone reads its input in order: once the stats line is back, the
    // files are open and the readers run.
    if (!p->stats()) {
        r.note = "the phone did not answer";
        return r;
    }
    std::vector<std::pair<double, long>> growth;
    const size_t m = p->mark();
    const auto t0 = Clock::now();
    p->send("cmd " + std::to_string(req) + " 6 0 4 0");
    long last = 0;
    constexpr long kEnough = 400 * 1024;  // several pictures past the first key frame
    while (last < kEnough && ms_between(t0, Clock::now()) < 5000) {
        struct stat st {};
        if (::stat(video.c_str(), &st) == 0 && st.st_size != last) {
            last = st.st_size;
            growth.emplace_back(ms_between(t0, Clock::now()), last);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (const Phone::Line *a = p->wait("answer", m, 5000)) r.answer_ms = ms_between(t0, a->at);
    p->send("cmd " + std::to_string(req + 1) + " 6 0 0 4");
    // A snapshot of the beginning: the phone goes on writing.
    const std::string snap = video + ".first";
    {
        std::ifstream in(video, std::ios::binary);
        std::ofstream out(snap, std::ios::binary | std::ios::trunc);
        std::vector<char> buf(static_cast<size_t>(std::max(last, 0L)));
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        out.write(buf.data(), in.gcount());
    }
    const long end = first_decoded_frame_end(snap);
    if (end < 0) {
        r.note = "no frame decoded in the first " + std::to_string(last) + " bytes";
        return r;
    }
    for (const auto &g : growth)
        if (g.second >= end) {
            r.frame_ms = g.first;
            break;
        }
    return r;
}

// ---- Baseline: the cipher, the digest and the sends alone ------------------------

// AES-128-CBC of 1312-byte pieces (the transport's piece size), HMAC-SHA1
// over IV and ciphertext, one UDP datagram each to a socket on 127.0.0.1
// that another thread drains; bytes_per_s in 25 bursts per second, as the
// frames come. The sending thread's CPU per second.
double crypto_udp_baseline(double bytes_per_s, double seconds, std::string *error) {
    constexpr size_t kPiece = 1312;
    int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    if (rx < 0 || tx < 0 || ::bind(rx, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::getsockname(rx, reinterpret_cast<sockaddr *>(&a), &alen) != 0) {
        *error = "baseline socket";
        if (rx >= 0) ::close(rx);
        if (tx >= 0) ::close(tx);
        return -1;
    }
    timeval tv{0, 100000};
    ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::atomic<bool> stop{false};
    std::thread drain([&] {
        char buf[2048];
        while (!stop) (void)::recv(rx, buf, sizeof buf, 0);
    });

    mbedtls_aes_context aes;
    mbedtls_aes_init(&aes);
    mbedtls_md_context_t md;
    mbedtls_md_init(&md);
    const uint8_t key[16] = {0x8f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x69, 0x78,
                             0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
    mbedtls_aes_setkey_enc(&aes, key, 128);
    mbedtls_md_setup(&md, mbedtls_md_info_from_type(MBEDTLS_MD_SHA1), 1);
    std::vector<uint8_t> plain(kPiece, 0x5a), dgram(16 + kPiece + 20);
    const size_t burst = static_cast<size_t>(bytes_per_s / 25);
    uint64_t counter = 0;
    const double c0 = cpu_ms(RUSAGE_THREAD);
    const auto t0 = Clock::now();
    auto next = t0;
    while (ms_between(t0, Clock::now()) < seconds * 1e3) {
        for (size_t done = 0; done < burst; done += kPiece) {
            uint8_t iv[16] = {};
            std::memcpy(iv, &++counter, sizeof counter);
            std::memcpy(dgram.data(), iv, 16);
            mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_ENCRYPT, kPiece, iv, plain.data(), dgram.data() + 16);
            mbedtls_md_hmac_starts(&md, key, 16);
            mbedtls_md_hmac_update(&md, dgram.data(), 16 + kPiece);
            mbedtls_md_hmac_finish(&md, dgram.data() + 16 + kPiece);
            (void)::sendto(tx, dgram.data(), dgram.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
        }
        next += std::chrono::milliseconds(40);
        std::this_thread::sleep_until(next);
    }
    const double used = cpu_ms(RUSAGE_THREAD) - c0;
    const double wall = ms_between(t0, Clock::now()) / 1e3;
    stop = true;
    drain.join();
    mbedtls_md_free(&md);
    mbedtls_aes_free(&aes);
    ::close(rx);
    ::close(tx);
    return used / wall;
}

// ---- Report ----------------------------------------------------------------------

// One figure: measured, its baseline, its target (an upper bound) and
// PASS, OVER, or FAILED when it could not be measured.
void row(const char *what, double measured, const std::string &baseline, double target) {
    char m[32] = "-";
    if (measured >= 0) std::snprintf(m, sizeof m, "%.1f", measured);
    std::fprintf(g_out, "%-44s %10s  %-28s <= %7.1f  %s\n", what, m, baseline.c_str(), target,
                 measured < 0 ? "FAILED" : measured <= target ? "PASS" : "OVER");
}

std::string fmt(const char *f, double v) {
    char b[64];
    std::snprintf(b, sizeof b, f, v);
    return b;
}

struct Options {
    double seconds = 8;
    bool keep = false;
    std::string phone = P2P_PHONE;
};

bool parse(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) o->seconds = std::atof(argv[++i]);
        else if (a == "--keep") o->keep = true;
        else if (a == "--phone" && i + 1 < argc) o->phone = argv[++i];
        else return false;
    }
    return o->seconds >= 1 && o->seconds <= 30;
}

// The product writes its log lines to standard output and error: both go to
// the log file; the report keeps the original standard output.
bool split_output(const std::string &log) {
    const int report = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (report < 0 || fd < 0) return false;
    std::fflush(stdout);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(fd);
    g_out = ::fdopen(report, "w");
    if (!g_out) return false;
    std::setvbuf(g_out, nullptr, _IOLBF, 0);
    return true;
}

int interrupted() {
    std::fprintf(g_out, "stopped by a signal\n");
    return 4;
}

int run_bench(const Options &o, const std::string &dir) {
    std::fprintf(g_out, "live_view: station side in this process (pid %d), phones as p2p_phone processes, "
                        "all on 127.0.0.1\n", static_cast<int>(::getpid()));
    std::fprintf(g_out, "load average at start: %s (%u cores)\n", load_average().c_str(),
                 std::thread::hardware_concurrency());
    Station st(o.phone, dir);
    std::string error;
    const bool started = st.start(&error);
    if (g_stop) return interrupted();
    if (!started) {
        std::fprintf(g_out, "station did not start: %s\n", error.c_str());
        return 1;
    }
    const live_view::FeedInfo &f = st.feed();
    std::fprintf(g_out, "feed: H.264 %ux%u %u fps, key frame every %u, %.0f kbit/s (clip of %u pictures, repeated); "
                        "PCM 8 kHz 16-bit %.0f kbit/s\n",
                 f.width, f.height, f.fps, f.gop, f.video_kbps, f.frames, f.audio_kbps);

    // The ring fills and the start-up's work settles.
    if (!pause_for(2)) return interrupted();
    progress("measuring: 0 viewers");
    const Window w0 = measure(o.seconds);
    if (g_stop) return interrupted();
    progress("viewer 1 connects");

    Phone *first = st.add_phone(&error);
    if (g_stop) return interrupted();
    if (!first) {
        std::fprintf(g_out, "%s\n", error.c_str());
        return 1;
    }
    const FirstFrame ff1 = start_live(first, dir + "/phone-1.h264", dir + "/phone-1.pcm", 21);
    if (!pause_for(1)) return interrupted();
    cJSON *s = first->stats();
    const double got0 = s ? received_bytes(s) : 0;
    const auto r0 = Clock::now();
    progress("measuring: 1 viewer");
    const Window w1 = measure(o.seconds);
    if (g_stop) return interrupted();
    progress("viewers 2-4 connect");
    s = first->stats();
    const double per_viewer_bps = s ? (received_bytes(s) - got0) / (ms_between(r0, Clock::now()) / 1e3) : 0;
    const Health h1 = s ? check_stats(s) : Health{false, "no stats"};

    std::vector<Phone *> more;
    std::vector<FirstFrame> ffs;
    for (int i = 2; i <= 4; ++i) {
        Phone *p = st.add_phone(&error);
        if (!p) {
            std::fprintf(g_out, "%s\n", error.c_str());
            return 1;
        }
        const std::string base = dir + "/phone-" + std::to_string(i);
        ffs.push_back(start_live(p, base + ".h264", base + ".pcm", 21));
        more.push_back(p);
        if (g_stop) return interrupted();
    }
    if (!pause_for(1)) return interrupted();
    std::vector<double> before;
    more.insert(more.begin(), first);
    for (Phone *p : more) before.push_back((s = p->stats()) ? received_bytes(s) : 0);
    const auto r4 = Clock::now();
    progress("measuring: 4 viewers");
    const Window w4 = measure(o.seconds);
    if (g_stop) return interrupted();
    progress("baseline");
    const double r4s = ms_between(r4, Clock::now()) / 1e3;
    std::string rates;
    Health h4;
    for (size_t i = 0; i < more.size(); ++i) {
        s = more[i]->stats();
        rates += fmt(" %.0f", s ? (received_bytes(s) - before[i]) * 8 / r4s / 1000 : 0);
        const Health h = s ? check_stats(s) : Health{false, "no stats"};
        if (!h.ok) h4 = {false, h4.what + "phone " + std::to_string(i + 1) + ": " + h.what};
    }
    st.drop_phones();

    const double base_cpu = crypto_udp_baseline(per_viewer_bps, std::min(o.seconds, 5.0), &error);
    const double wake_us = wakeup_cost_us(2);

    std::fprintf(g_out, "\nreceived per viewer: %.0f kbit/s with 1 viewer; with 4:%s kbit/s%s%s\n",
                 per_viewer_bps * 8 / 1000, rates.c_str(), h1.ok && h4.ok ? "" : "; FAULTS: ",
                 (h1.what + h4.what).c_str());
    std::fprintf(g_out, "station CPU: %.1f ms/s idle (ring fed, no viewer), %.1f with 1 viewer, %.1f with 4\n",
                 w0.cpu_ms_per_s, w1.cpu_ms_per_s, w4.cpu_ms_per_s);
    std::fprintf(g_out, "station threads by name: CPU ms/s and wake-ups/s with 0, 1 and 4 viewers (the benchmark's "
                        "own threads, feed and signalling, are live_view_bench):\n%s",
                 thread_table(w0, w1, w4).c_str());
    // The per-viewer CPU beside what its wake-ups would cost at the price
    // measured above: a station side that polls pays for its sleeps.
    const double wakes1 = w1.wakes_per_s - w0.wakes_per_s, wakes4 = (w4.wakes_per_s - w0.wakes_per_s) / 4;
    const double cpu1 = w1.cpu_ms_per_s - w0.cpu_ms_per_s, cpu4 = (w4.cpu_ms_per_s - w0.cpu_ms_per_s) / 4;
    std::fprintf(g_out, "one wake-up of a sleeping thread costs %.1f us of CPU on this machine; per viewer the station "
                        "wakes %.0f times/s with 1 viewer (x %.1f us = %.1f ms/s; measured %.1f), %.0f with 4 "
                        "(%.1f ms/s; measured %.1f)\n",
                 wake_us, wakes1, wake_us, wakes1 * wake_us / 1e3, cpu1, wakes4, wakes4 * wake_us / 1e3, cpu4);
    std::fprintf(g_out, "station RSS: %ld KiB with 0 viewers, %ld with 1, %ld with 4\n\n", w0.rss, w1.rss, w4.rss);
    std::fprintf(g_out, "%-44s %10s  %-28s    %7s  %s\n", "figure", "measured", "baseline (same run)", "target",
                 "result");
    row("first decoded frame, viewer 1 (ms)", ff1.frame_ms, fmt("%.1f ms answer to request", ff1.answer_ms),
        kFirstFrameMs);
    double worst = -1, worst_answer = -1;
    for (const FirstFrame &x : ffs) {
        if (x.frame_ms < 0) {
            worst = -1;
            break;
        }
        worst = std::max(worst, x.frame_ms);
        worst_answer = std::max(worst_answer, x.answer_ms);
    }
    row("first decoded frame, viewers 2-4, worst (ms)", worst, fmt("%.1f ms answer, worst", worst_answer),
        kFirstFrameMs);
    const std::string cbase = base_cpu >= 0 ? fmt("%.1f ms/s aes+hmac+udp", base_cpu) : error;
    const double cpu_target = base_cpu >= 0 ? kCpuPerViewerTimesFloor * base_cpu : 0;
    row("station CPU per viewer, 1 viewer (ms/s)", cpu1, cbase, cpu_target);
    row("station CPU per viewer, 4 viewers (ms/s)", cpu4, cbase, cpu_target);
    const std::string rbase = fmt("%.0f KiB with 0 viewers", static_cast<double>(w0.rss));
    const double rss1 = static_cast<double>(w1.rss - w0.rss), rss4 = static_cast<double>(w4.rss - w0.rss) / 4;
    row("station RSS per added viewer, 1 viewer (KiB)", rss1, rbase, kRssPerViewerKib);
    row("station RSS per added viewer, 4 viewers (KiB)", rss4, rbase, kRssPerViewerKib);
    const std::string wbase = fmt("%.0f frames/s appended", static_cast<double>(f.fps + f.audio_fps));
    row("station wake-ups per viewer, 1 viewer (/s)", wakes1, wbase, kWakesPerViewer);
    row("station wake-ups per viewer, 4 viewers (/s)", wakes4, wbase, kWakesPerViewer);
    const IdleUse idle = idle_use(w0);
    row("idle station CPU, own threads (ms/s)", idle.station_ms, fmt("%.1f ms/s the feed itself", idle.feed_ms),
        kIdleStationCpuMs);
    row("idle station, busiest thread (wake-ups/s)", idle.top_wakes, "thread " + idle.top, kIdleThreadWakes);
    ffs.insert(ffs.begin(), ff1);
    for (const FirstFrame &x : ffs)
        if (!x.note.empty()) std::fprintf(g_out, "note: %s\n", x.note.c_str());
    std::fprintf(g_out, "load average at end: %s\n", load_average().c_str());
    st.stop();
    const bool measured = ff1.frame_ms >= 0 && worst >= 0 && base_cpu >= 0 && wake_us >= 0;
    return h1.ok && h4.ok && measured ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, &o)) {
        std::fprintf(stderr, "usage: live_view_bench [--seconds 1..30] [--keep] [--phone P2P_PHONE]\n");
        return 2;
    }
    char tmpl[] = "/tmp/live_view-XXXXXX";
    const char *d = ::mkdtemp(tmpl);
    if (!d) return 3;
    const std::string dir = d;
    if (!split_output(dir + "/station.log") || !install_stop_signals()) return 3;
    const int rc = run_bench(o, dir);
    if (o.keep || rc != 0) {
        std::fprintf(g_out, "scratch folder kept: %s (station.log, phone-N.err, phone-N.h264)\n", dir.c_str());
    } else {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    return rc;
}
