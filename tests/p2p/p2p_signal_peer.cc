// One transport in its own process, driven over standard input and output,
// for tests that pair two transports through real servers.
//
//   p2p_signal_peer --id LOCAL_ID (--connect REMOTE_ID TOKEN | --listen) [--seconds N] [--media CLIP]
//
// With --media, a browser session gets the H.264 Annex-B clip at 25 frames a
// second and a PCMU tone, and its talk-back is read (peer_media.h).
//
// Input lines: a JSON text is incoming signalling (kova_p2p_rtc_set_signaling);
//   "send CH N"  sends N pattern bytes on channel CH (in order, one sender);
//   "counters"   prints the counters line;
//   "online ID"  kova_p2p_rtc_set_remote_online(ID);
//   "quit"       closes the session and ends.
// Output lines, one JSON object each:
//   {"out":"mqtt"|"lan"|"moto","to":ID,"text":SIGNALLING}  each outgoing text;
//   {"event":"connect"|"listen","handle":H}                the call's result;
//   {"event":"counters","handle":H,"check":R,"rx":[..],"bad":[..],"tx":[..],
//    "video_frames":N,"audio_frames":N,"push_errors":N,"talkback_bytes":N,"talkback_loud":N}
// Received bytes are checked against the pattern of their channel: byte k
// of channel c is (k * 131 + c * 17 + (k >> 8)) mod 256.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <cjson/cJSON.h>
#include <poll.h>
#include <unistd.h>

#include "kova_p2p_rtc.h"
#include "peer_media.h"

namespace {

constexpr uint32_t kChannels = 4;

// Held for a whole line, so that JSON lines printed from different threads do not mix on standard
// output.
std::mutex g_out_mutex;
std::atomic<bool> g_quit{false};
// Stays 0 until connect or listen returns a positive handle; a failed call leaves it at 0. The
// reader threads poll it to learn when they may start.
std::atomic<int> g_handle{0};
// Besides being counters, g_rx and g_tx are the stream positions k of the pattern. One reader
// thread advances g_rx for its channel and the single sender thread advances g_tx, so a position
// has one writer.
std::atomic<uint64_t> g_rx[kChannels], g_bad[kChannels], g_tx[kChannels];

// The cast keeps the sum mod 256: channel 1, byte 2 gives 262 + 17 + 0 = 279, so 23. The k >> 8
// term changes the value from one 256-byte block to the next (on channel 1, byte 0 is 17 and byte
// 256 is 18). Without it the pattern would repeat every 256 bytes, and a lost block of that size
// would go unnoticed.
uint8_t pattern(uint32_t ch, uint64_t k) { return (uint8_t)(k * 131 + ch * 17 + (k >> 8)); }

// Takes ownership of j and frees it with the text. The flush sends each line out at once, which a
// driver reading through a pipe depends on.
void print_json(cJSON *j) {
    char *t = cJSON_PrintUnformatted(j);
    {
        std::lock_guard<std::mutex> l(g_out_mutex);
        fputs(t, stdout);
        fputc('\n', stdout);
        fflush(stdout);
    }
    cJSON_free(t);
    cJSON_Delete(j);
}

// The text comes with a length, so it is copied into a string to get the terminator cJSON needs. A
// null pointer or a length of zero or less prints nothing and returns -1.
int print_out(const char *path, const char *to, const char *json, int len) {
    if (!to || !json || len <= 0) return -1;
    cJSON *j = cJSON_CreateObject();
    cJSON_AddStringToObject(j, "out", path);
    cJSON_AddStringToObject(j, "to", to);
    cJSON_AddStringToObject(j, "text", std::string(json, (size_t)len).c_str());
    print_json(j);
    return 0;
}
int on_mqtt(const char *to, const char *json, int len) { return print_out("mqtt", to, json, len); }
int on_lan(const char *to, const char *json, int len) { return print_out("lan", to, json, len); }
int on_moto(const char *moto, const char *json, int len) { return print_out("moto", moto, json, len); }
int on_auth(const char *, int, const char *, int) { return 0; }

void print_event(const char *name, int handle) {
    cJSON *j = cJSON_CreateObject();
    cJSON_AddStringToObject(j, "event", name);
    cJSON_AddNumberToObject(j, "handle", handle);
    print_json(j);
}

void print_counters() {
    cJSON *j = cJSON_CreateObject();
    cJSON_AddStringToObject(j, "event", "counters");
    // Read once, so that the handle and check fields speak of the same session even if the call
    // thread stores the handle meanwhile.
    int h = g_handle;
    cJSON_AddNumberToObject(j, "handle", h);
    cJSON_AddNumberToObject(j, "check", h > 0 ? kova_p2p_rtc_check_session(h) : -1);
    const char *names[] = {"rx", "bad", "tx"};
    std::atomic<uint64_t> *arrays[] = {g_rx, g_bad, g_tx};
    for (int a = 0; a < 3; ++a) {
        cJSON *arr = cJSON_AddArrayToObject(j, names[a]);
        for (uint32_t c = 0; c < kChannels; ++c) cJSON_AddItemToArray(arr, cJSON_CreateNumber((double)arrays[a][c]));
    }
    kova_test::PeerMediaCounters m = kova_test::peer_media_counters();
    cJSON_AddNumberToObject(j, "video_frames", (double)m.video_frames);
    cJSON_AddNumberToObject(j, "audio_frames", (double)m.audio_frames);
    cJSON_AddNumberToObject(j, "push_errors", (double)m.push_errors);
    cJSON_AddNumberToObject(j, "talkback_bytes", (double)m.talkback_bytes);
    cJSON_AddNumberToObject(j, "talkback_loud", (double)m.talkback_loud);
    print_json(j);
}

/* Reads a channel for the whole run, checking every byte. */
void reader(uint32_t ch) {
    std::vector<char> buf(65536);
    while (!g_quit) {
        int h = g_handle;
        if (h <= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // Goes in as the room in buf and comes back as the number of bytes received. The short
        // wait in the call lets the loop look at g_quit again.
        int len = (int)buf.size();
        int r = kova_p2p_rtc_recv(h, ch, buf.data(), &len, 100);
        if (r == -EACCES) return;
        if (r != 0) continue;
        // The bytes before this block give its place in the pattern: with 1000 received and 500
        // arriving, they are compared with positions 1000 to 1499, and g_rx then becomes 1500.
        uint64_t base = g_rx[ch];
        uint64_t bad = 0;
        for (int i = 0; i < len; ++i) bad += (uint8_t)buf[(size_t)i] != pattern(ch, base + (uint64_t)i);
        // Raised before g_rx, while print_counters reads rx before bad, so a block already counted
        // in rx has its bad bytes counted too.
        g_bad[ch] += bad;
        g_rx[ch] += (uint64_t)len;
    }
}

struct SendJob {
    uint32_t ch;
    uint64_t n;
};
std::mutex g_jobs_mutex;
std::condition_variable g_jobs_cond;
std::deque<SendJob> g_jobs;

// One thread takes the jobs in order, which keeps the pattern on a channel unbroken across jobs.
// Quitting drops what is still queued.
void sender() {
    for (;;) {
        SendJob job;
        {
            std::unique_lock<std::mutex> l(g_jobs_mutex);
            g_jobs_cond.wait(l, [] { return g_quit || !g_jobs.empty(); });
            if (g_quit) return;
            // Copied and removed under the lock, which is then released, so command() can queue
            // more jobs during a long send.
            job = g_jobs.front();
            g_jobs.pop_front();
        }
        std::vector<char> data(16384);
        uint64_t sent = 0;
        while (sent < job.n && !g_quit) {
            // Taken afresh on each pass because a send may accept only part of a piece. If 10000
            // of 16384 bytes go out, the next piece is built from position 10000 on. A result of
            // zero or less, other than -EACCES, moves nothing and the same bytes are tried again.
            uint64_t base = g_tx[job.ch];
            size_t piece = (size_t)std::min<uint64_t>(data.size(), job.n - sent);
            for (size_t i = 0; i < piece; ++i) data[i] = (char)pattern(job.ch, base + i);
            int w = kova_p2p_rtc_send(g_handle, job.ch, data.data(), (int)piece, 1000);
            if (w == -EACCES) return;
            if (w > 0) {
                g_tx[job.ch] += (uint64_t)w;
                sent += (uint64_t)w;
            }
        }
    }
}

// Runs on the main thread for one line without its line end. A leading brace marks signalling; a
// line that matches no command is ignored.
void command(const std::string &line) {
    if (!line.empty() && line[0] == '{') {
        kova_p2p_rtc_set_signaling(0, line.data(), (int)line.size());
    } else if (line.rfind("send ", 0) == 0) {
        unsigned ch = 0;
        unsigned long long n = 0;
        // Both numbers must parse, and the channel must be below kChannels because it later
        // indexes g_tx.
        if (sscanf(line.c_str() + 5, "%u %llu", &ch, &n) == 2 && ch < kChannels) {
            std::lock_guard<std::mutex> l(g_jobs_mutex);
            g_jobs.push_back({ch, n});
            g_jobs_cond.notify_one();
        }
    } else if (line == "counters") {
        print_counters();
    } else if (line.rfind("online ", 0) == 0) {
        kova_p2p_rtc_set_remote_online(line.c_str() + 7);
    } else if (line == "quit") {
        g_quit = true;
    }
}

}  // namespace

int main(int argc, char **argv) {
    std::string id = "peer", remote, token, media;
    bool listen = false;
    int seconds = 60;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // An option without its value fails the count test and falls through to the usage text, as
        // an unknown option does.
        if (a == "--id" && i + 1 < argc) id = argv[++i];
        else if (a == "--connect" && i + 2 < argc) {
            remote = argv[++i];
            token = argv[++i];
        } else if (a == "--listen") listen = true;
        else if (a == "--seconds" && i + 1 < argc) seconds = atoi(argv[++i]);
        else if (a == "--media" && i + 1 < argc) media = argv[++i];
        else {
            fprintf(stderr,
                    "usage: p2p_signal_peer --id ID (--connect REMOTE TOKEN | --listen) [--seconds N] [--media CLIP]\n");
            return 2;
        }
    }
    // The two sides are equal when both modes were given or neither was, and both cases are
    // refused. An empty REMOTE counts as not given.
    if (listen == !remote.empty()) {
        fprintf(stderr, "give one of --connect and --listen\n");
        return 2;
    }
    kova_p2p_rtc_options_t o{};
    snprintf(o.local_id, sizeof o.local_id, "%s", id.c_str());
    o.cb.signaling = on_mqtt;
    o.cb.lan_signaling = on_lan;
    o.cb.moto_signaling = on_moto;
    o.cb.auth = on_auth;
    o.max_channel_number = kChannels;
    o.max_session_number = 4;
    o.video_bitrate_kbps = 1000;
    if (kova_p2p_rtc_init(&o) != 0) return 3;

    // Connect and listen block, so they run in their own thread while the main loop goes on
    // passing them incoming signalling from standard input.
    std::thread call([&] {
        int h = listen ? kova_p2p_rtc_listen()
                       : kova_p2p_rtc_connect(remote.c_str(), token.data(), (int)token.size(), "trace", 0, 30000);
        // Stored before the event is printed, so a driver that sees the event and then asks for
        // counters gets this handle.
        if (h > 0) g_handle = h;
        print_event(listen ? "listen" : "connect", h);
        if (h > 0 && !media.empty() && kova_test::peer_media_start(h, media) != 0)
            fprintf(stderr, "media: cannot read %s\n", media.c_str());
    });
    std::vector<std::thread> readers;
    for (uint32_t c = 0; c < kChannels; ++c) readers.emplace_back(reader, c);
    std::thread send_thread(sender);

    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::string pending;
    while (!g_quit && std::chrono::steady_clock::now() < end) {
        pollfd p{0, POLLIN, 0};
        // Waits at most 100 ms, so the quit flag and the time limit are checked even when no input
        // comes.
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[65536];
        ssize_t n = read(0, buf, sizeof buf);
        // End of input or a read error ends the run just as "quit" does.
        if (n <= 0) break;
        pending.append(buf, (size_t)n);
        // A read may end inside a line or hold several. After "coun" and then "ters\nqu", the
        // command "counters" runs and "qu" stays in pending for the next read.
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            command(line);
        }
    }
    g_quit = true;
    kova_test::peer_media_stop();
    {
        // Taking the lock after g_quit is set keeps the wake-up from falling between the sender's
        // test of the flag and its wait, where it would be lost and the join would hang.
        std::lock_guard<std::mutex> l(g_jobs_mutex);
        g_jobs_cond.notify_all();
    }
    if (g_handle > 0) kova_p2p_rtc_close(g_handle, 4);
    // With no handle stored, the call thread may still be waiting inside listen or connect, so
    // that call is broken off before the join.
    if (listen && g_handle <= 0) kova_p2p_rtc_break_listen();
    if (!listen && g_handle <= 0) kova_p2p_rtc_break_connect();
    call.join();
    send_thread.join();
    for (auto &t : readers) t.join();
    // Comes after all the joins, so none of these threads is still using the transport when it is
    // taken down.
    kova_p2p_rtc_deinit();
    return 0;
}
