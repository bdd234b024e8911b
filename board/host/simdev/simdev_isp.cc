// Host board: the image signal processor's event nodes. "/dev/isp_fe"
// carries one 4-byte channel mask per sensor frame (bit n: video-processing
// channel n has a new frame); "/dev/ispmid_cusapi" carries API events, which
// tests raise on demand, and takes back the words the reader echoes. Tests
// can also send a frame event now and hang a node up.
// Each open descriptor is one end of a socket pair; the board keeps the
// other.
#include "simdev_video.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace simdev {

namespace {

class IspEventModule : public Module {
public:
    IspEventModule(const char *node, bool frames) : node_(node), frames_(frames) {}
    ~IspEventModule() override {
        for (auto &kv : peers_)
            if (kv.second >= 0) ::close(kv.second);
    }
    const char *node() const override { return node_; }
    bool encoded() const override { return false; }
    int open_fd(Core &core, int) override {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return -1;
        // The board's end never blocks: a reader that falls behind loses events.
        if (::fcntl(sv[1], F_SETFL, O_NONBLOCK) != 0) {
            ::close(sv[0]);
            ::close(sv[1]);
            return -1;
        }
        peers_[sv[0]] = sv[1];
        next_ns_ = core.now_ns();
        core.start_clock_if_real();
        return sv[0];
    }
    void closed(Core &, int fd) override {
        auto it = peers_.find(fd);
        if (it == peers_.end()) return;
        if (it->second >= 0) ::close(it->second);
        peers_.erase(it);
    }
    int serve(Core &, Request &) override {
        errno = ENOTTY;
        return -1;
    }
    void tick(Core &core, uint64_t now) override {
        take_echoes();
        if (!frames_ || peers_.empty()) return;
        const uint64_t period = 1000000000ull / std::max<uint32_t>(vpe_sensor_fps(core), 1);
        if (now > next_ns_ + 1000000000ull) next_ns_ = now;
        while (next_ns_ <= now) {
            uint32_t mask = vpe_started_mask(core);
            if (mask) send_frame(core, mask);
            next_ns_ += period;
        }
    }

    // A new picture, then the mask to every reader.
    void send_frame(Core &core, uint32_t mask) {
        vpe_isp_new_frame(core);
        send(mask);
    }
    void send(uint32_t word) {
        for (auto &kv : peers_)
            if (kv.second >= 0) (void)!::write(kv.second, &word, sizeof word);
    }
    // Words echoed back by readers are counted.
    void take_echoes() {
        for (auto &kv : peers_) {
            uint32_t w;
            while (kv.second >= 0 && ::read(kv.second, &w, sizeof w) == static_cast<ssize_t>(sizeof w)) {
                ++echoes_;
                last_echo_ = w;
            }
        }
    }
    // The board's ends close: readers see the node hang up.
    void hang_up() {
        for (auto &kv : peers_)
            if (kv.second >= 0) {
                ::close(kv.second);
                kv.second = -1;
            }
    }
    uint64_t echoes_ = 0;
    uint32_t last_echo_ = 0;

private:
    const char *node_;
    bool frames_;
    std::map<int, int> peers_;  // reader's descriptor -> board's end
    uint64_t next_ns_ = 0;
};

}  // namespace

namespace {

IspEventModule *isp_module(Core &c, const char *node) { return dynamic_cast<IspEventModule *>(c.module_for(node)); }

}  // namespace

extern "C" int board_simdev_isp_frame(uint32_t mask) {
    Core &c = Core::get();
    std::lock_guard<std::mutex> lk(c.mu);
    IspEventModule *m = isp_module(c, "/dev/isp_fe");
    if (!m) return -1;
    m->send_frame(c, mask);
    return 0;
}

extern "C" int board_simdev_isp_api_event(uint32_t word) {
    Core &c = Core::get();
    std::lock_guard<std::mutex> lk(c.mu);
    IspEventModule *m = isp_module(c, "/dev/ispmid_cusapi");
    if (!m) return -1;
    m->send(word);
    return 0;
}

extern "C" uint64_t board_simdev_isp_api_echoes(uint32_t *last) {
    Core &c = Core::get();
    std::lock_guard<std::mutex> lk(c.mu);
    IspEventModule *m = isp_module(c, "/dev/ispmid_cusapi");
    if (!m) return 0;
    m->take_echoes();
    if (last) *last = m->last_echo_;
    return m->echoes_;
}

extern "C" int board_simdev_isp_hangup(const char *node) {
    if (!node) return -1;
    Core &c = Core::get();
    std::lock_guard<std::mutex> lk(c.mu);
    IspEventModule *m = isp_module(c, node);
    if (!m) return -1;
    m->hang_up();
    return 0;
}

std::unique_ptr<Module> make_isp_fe_module() { return std::make_unique<IspEventModule>("/dev/isp_fe", true); }
std::unique_ptr<Module> make_isp_api_module() {
    return std::make_unique<IspEventModule>("/dev/ispmid_cusapi", false);
}

}  // namespace simdev
