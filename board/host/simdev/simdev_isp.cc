// Host board: the image signal processor's event nodes. "/dev/isp_fe"
// carries one 4-byte channel mask per sensor frame (bit n: video-processing
// channel n has a new frame); "/dev/ispmid_cusapi" carries API events, of
// which the board raises none, and takes back the words the reader echoes.
// Each open descriptor is one end of a socket pair; the board keeps the
// other.
#include "simdev_video.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace simdev {

namespace {

class IspEventModule : public Module {
public:
    IspEventModule(const char *node, bool frames) : node_(node), frames_(frames) {}
    ~IspEventModule() override {
        for (auto &kv : peers_) ::close(kv.second);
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
        ::close(it->second);
        peers_.erase(it);
    }
    int serve(Core &, Request &) override {
        errno = ENOTTY;
        return -1;
    }
    void tick(Core &core, uint64_t now) override {
        // Words echoed back by readers are taken and dropped.
        for (auto &kv : peers_) {
            uint32_t w;
            while (::read(kv.second, &w, sizeof w) > 0) {
            }
        }
        if (!frames_ || peers_.empty()) return;
        const uint64_t period = 1000000000ull / kSensorFps;
        if (now > next_ns_ + 1000000000ull) next_ns_ = now;
        while (next_ns_ <= now) {
            uint32_t mask = vpe_started_mask(core);
            if (mask)
                for (auto &kv : peers_) (void)!::write(kv.second, &mask, sizeof mask);
            next_ns_ += period;
        }
    }

private:
    static constexpr uint64_t kSensorFps = 25;
    const char *node_;
    bool frames_;
    std::map<int, int> peers_;  // reader's descriptor -> board's end
    uint64_t next_ns_ = 0;
};

}  // namespace

std::unique_ptr<Module> make_isp_fe_module() { return std::make_unique<IspEventModule>("/dev/isp_fe", true); }
std::unique_ptr<Module> make_isp_api_module() {
    return std::make_unique<IspEventModule>("/dev/ispmid_cusapi", false);
}

}  // namespace simdev
