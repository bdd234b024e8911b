// The AAC decoder (FAAD2) of the ring tones, and the queue of AAC frames
// with its decoder thread AACDecodeThread (built, though nothing in the
// station starts it).
#include "app_audio.h"
#include "app_log.h"
#include "board/board.h"

#include <neaacdec.h>
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Decodes AAC frames to 16-bit mono PCM through one shared FAAD2 handle, either directly for a
// caller or on a thread fed by a System V message queue. AACDecoderInit must open the handle
// before AACDecoderDeInit primes it from a first frame and, if asked, starts the thread.
// PostAacFrame then queues heap copies, which the thread decodes, plays through SendFrameToAo and
// frees. g_mu covers the decoder and g_thread_mu the thread's start and stop; neither is held
// while the other is taken.
constexpr long kAacMsgType = 1248;
constexpr int kAacQueueKey = 1248;
// IPC_CREAT | 0666, as the queue has always been opened.
constexpr int kAacQueueFlags = 950;
constexpr size_t kThreadPcmBytes = 16 * 1024;

// One queued frame: a heap copy the receiver frees.
struct AacFrameMsg {
    // msgsnd and msgrcv need a leading long, and their size argument counts only body.
    long mtype;
    struct {
        // Only the pointer travels through the queue, so sender and receiver must share one
        // address space.
        uint8_t *frame;
        uint32_t len;
        uint32_t spare[2];
    } body;
};

std::mutex g_mu;  // the decoder handle and its flags
NeAACDecHandle g_decoder = nullptr;
bool g_ready = false;

// -1 while no queue is open, which makes PostAacFrame refuse.
std::atomic<int> g_queue_id{-1};
std::atomic<bool> g_thread_run{false};
std::mutex g_thread_mu;
bool g_thread_started = false;
pthread_t g_thread;

int open_queue() { return msgget(board_msg_key(kAacQueueKey), kAacQueueFlags); }

// Frees every queued frame; how many there were.
int drain(int id) {
    int n = 0;
    AacFrameMsg m;
    // Type 0 takes the oldest message of whatever type; IPC_NOWAIT makes the call fail on an empty
    // queue, which ends the loop.
    while (msgrcv(id, &m, sizeof m.body, 0, IPC_NOWAIT | MSG_NOERROR) >= 0) {
        std::free(m.body.frame);
        ++n;
    }
    return n;
}

void *AACDecodeThread(void *arg) {
    auto *run = static_cast<std::atomic<bool> *>(arg);
    AppThreadStart("AACDecodeThread");
    int id = open_queue();
    if (id < 0) {
        APP_ERR("create msg error %s", std::strerror(errno));
        return nullptr;
    }
    g_queue_id.store(id);
    drain(id);
    static uint8_t pcm[kThreadPcmBytes];
    while (run->load()) {
        AacFrameMsg m;
        // The frame pointer is looked at only after a successful receive, since m is otherwise
        // unset.
        if (msgrcv(id, &m, sizeof m.body, 0, IPC_NOWAIT | MSG_NOERROR) < 0 || !m.body.frame) {
            board_sleep_ms(60);
            continue;
        }
        uint16_t out_len = 0;
        // The decoder call takes a 16-bit length; a bare cast would turn 65537 into 1, so longer
        // frames are capped at 65535.
        const uint16_t len = m.body.len > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(m.body.len);
        int r = AACDecodeOneFrameSync(m.body.frame, len, pcm, sizeof pcm, &out_len);
        // The thread owns the copy and frees it whether or not it decoded.
        std::free(m.body.frame);
        if (r == 0) SendFrameToAo(pcm, out_len);
        board_sleep_ms(10);
    }
    return nullptr;
}

}  // namespace

extern "C" void AACDecoderInit(void) {
    std::lock_guard<std::mutex> lk(g_mu);
    if (g_decoder) return;
    g_decoder = NeAACDecOpen();
    if (!g_decoder) {
        APP_ERR("NeAACDecOpen failed");
        return;
    }
    NeAACDecConfigurationPtr c = NeAACDecGetCurrentConfiguration(g_decoder);
    c->defObjectType = LC;
    c->defSampleRate = 48000;
    // AACDecodeOneFrameSync reads the decoder's output as int16_t, so this format must not change
    // alone.
    c->outputFormat = FAAD_FMT_16BIT;
    c->dontUpSampleImplicitSBR = 1;
    NeAACDecSetConfiguration(g_decoder, c);
}

// Releases nothing: it primes the open decoder with the stream's rate and channels. Without an
// open decoder or a first frame that step is skipped, yet the thread can still be started.
extern "C" void AACDecoderDeInit(const uint8_t *first_frame, uint16_t len, uint8_t start_thread) {
    {
        std::lock_guard<std::mutex> lk(g_mu);
        if (g_decoder && first_frame) {
            unsigned long rate = 0;
            unsigned char channels = 0;
            long r = NeAACDecInit(g_decoder, const_cast<unsigned char *>(first_frame), len, &rate, &channels);
            if (r < 0) APP_ERR("NeAACDecInit failed on a frame of %u bytes", len);
            APP_INFO("samplerate %d, channels %d", static_cast<int>(rate), static_cast<int>(channels));
        }
        g_ready = true;
    }
    if (!start_thread) return;
    std::lock_guard<std::mutex> lk(g_thread_mu);
    if (g_thread_started) return;
    // Set before the thread exists, because its loop tests the flag at once and would end if it
    // were still false.
    g_thread_run.store(true);
    int r = pthread_create(&g_thread, nullptr, AACDecodeThread, &g_thread_run);
    if (r != 0) {
        g_thread_run.store(false);
        APP_ERR("AACDecodeThread not started: %s", std::strerror(r));
        return;
    }
    g_thread_started = true;
}

extern "C" void AACDecoderClose(void) {
    {
        // g_mu is dropped before the join below: the thread takes it in AACDecodeOneFrameSync, so
        // holding it there would deadlock. Until it stops, the thread's decodes return -1 on the
        // null handle.
        std::lock_guard<std::mutex> lk(g_mu);
        if (g_decoder) NeAACDecClose(g_decoder);
        g_decoder = nullptr;
        g_ready = false;
    }
    std::lock_guard<std::mutex> lk(g_thread_mu);
    if (!g_thread_started) return;
    g_thread_run.store(false);
    pthread_join(g_thread, nullptr);
    g_thread_started = false;
    // With the id back at -1, later PostAacFrame calls refuse. The drain must come before
    // IPC_RMID, which would discard the only pointers to the queued copies.
    int id = g_queue_id.exchange(-1);
    if (id >= 0) {
        drain(id);
        msgctl(id, IPC_RMID, nullptr);
    }
}

extern "C" int AACDecodeOneFrameSync(const uint8_t *frame, uint16_t len, uint8_t *out, uint32_t out_size,
                                     uint16_t *out_len) {
    // Held through the copy loop as well, because the samples lie in the decoder's own buffer,
    // which the next decode overwrites.
    std::lock_guard<std::mutex> lk(g_mu);
    if (!g_decoder || !frame || !out || !out_len) return -1;
    NeAACDecFrameInfo info;
    std::memset(&info, 0, sizeof info);
    auto *samples = static_cast<const int16_t *>(
        NeAACDecDecode(g_decoder, &info, const_cast<unsigned char *>(frame), len));
    if (info.error) {
        APP_ERR("%s", NeAACDecGetErrorMessage(info.error));
        return -1;
    }
    if (!samples || info.samples == 0) return -1;
    // Two channels: the left sample of each pair; otherwise every sample.
    const bool stereo = info.channels == 2;
    // info.samples counts both channels together: a stereo frame of 2048 gives 1024 values, or
    // 2048 output bytes.
    const size_t values = stereo ? info.samples / 2 : info.samples;
    // The second bound keeps the byte count within the 16-bit *out_len.
    if (values * 2 > out_size || values * 2 > 0xFFFF) {
        APP_ERR("%zu samples do not fit the %u-byte output", values, out_size);
        return -1;
    }
    int16_t v;
    for (size_t i = 0; i < values; ++i) {
        v = samples[stereo ? 2 * i : i];
        // Copied bytewise because out need not be aligned for int16_t.
        std::memcpy(out + 2 * i, &v, 2);
    }
    *out_len = static_cast<uint16_t>(values * 2);
    if (!stereo) APP_INFO("%d  %d", static_cast<int>(info.samples), static_cast<int>(*out_len));
    return 0;
}

extern "C" int PostAacFrame(const uint8_t *frame, uint32_t len) {
    const int id = g_queue_id.load();
    if (id < 0 || !frame || len == 0) return -1;
    AacFrameMsg m;
    std::memset(&m, 0, sizeof m);
    m.mtype = kAacMsgType;
    m.body.frame = static_cast<uint8_t *>(std::malloc(len));
    if (!m.body.frame) return -1;
    std::memcpy(m.body.frame, frame, len);
    m.body.len = len;
    // Never blocks: a full queue fails the call, and the copy, still owned here, is freed. After
    // success it belongs to the receiver.
    if (msgsnd(id, &m, sizeof m.body, IPC_NOWAIT) != 0) {
        APP_ERR("AAC frame of %u bytes not queued: %s", len, std::strerror(errno));
        std::free(m.body.frame);
        return -1;
    }
    return 0;
}
