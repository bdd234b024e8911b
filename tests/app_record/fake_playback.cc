// The session's playback calls, recorded for the tests. The frame calls are
// the SDK's own: the tests link with --wrap so that the application's calls
// come here instead.
#include "fake_playback.h"

#include "kova_ipc_p2p.h"

#include <mutex>

namespace {

// One mutex guards the frame list and the finish count, because the playback thread adds to them
// while a test polls. The two send functions turn the caller's struct into a Frame and append it
// to one list, so pictures and sound keep the order they were sent in. A test calls clear() before
// a playback and reads copies afterwards, so later sends don't change what it holds.
std::mutex g_mu;
std::vector<fake_pb::Frame> g_frames;
size_t g_finishes = 0;

}  // namespace

namespace fake_pb {

std::vector<Frame> frames() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_frames;
}

size_t count() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_frames.size();
}

void clear() {
    std::lock_guard<std::mutex> lk(g_mu);
    g_frames.clear();
    g_finishes = 0;
}

size_t finishes() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_finishes;
}

}  // namespace fake_pb

extern "C" int __wrap_kova_ipc_playback_send_video_frame(int client, const P2pVideoFrame *f) {
    fake_pb::Frame r;
    r.video = true;
    r.client = client;
    r.codec = f->codec;
    r.frame_type = f->frame_type;
    r.pts = f->pts;
    r.timestamp = f->timestamp;
    // The bytes are copied, so the record outlives the caller's buffer. This is done before the
    // lock is taken, which then covers just the append.
    r.data.assign(f->data, f->data + f->size);
    std::lock_guard<std::mutex> lk(g_mu);
    g_frames.push_back(std::move(r));
    return 0;
}

extern "C" int __wrap_kova_ipc_playback_send_audio_frame(int client, const P2pAudioFrame *f) {
    fake_pb::Frame r;
    r.client = client;
    r.codec = f->codec;
    r.sample_rate = f->sample_rate;
    r.data_bits = f->data_bits;
    r.channels = f->channels;
    r.pts = f->pts;
    r.timestamp = f->timestamp;
    r.data.assign(f->data, f->data + f->size);
    std::lock_guard<std::mutex> lk(g_mu);
    g_frames.push_back(std::move(r));
    return 0;
}

extern "C" int kova_ipc_playback_send_finish(int) {
    std::lock_guard<std::mutex> lk(g_mu);
    ++g_finishes;
    return 0;
}
