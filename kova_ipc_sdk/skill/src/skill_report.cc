// The skills report text. It travels unescaped inside the JSON string of the
// cloud request's "skill" member, so its own quotes are written already
// escaped (\").
#include "skill_report.h"

#include <cstdio>
#include <cstring>

#include "uni_log.h"

namespace {

constexpr const char *kSdkVersion = "4.8.6";

// The members in the order the cloud expects them.
struct Member {
    int kind;
    const char *name;
};
constexpr Member kOrder[] = {
    {IPC_SKILL_AI_DETECT, "aiDetect"},         {IPC_SKILL_CLOUD_GW, "cloudGW"},
    {IPC_SKILL_CLOUD_STORAGE, "cloudStorage"}, {IPC_SKILL_DOORBELL_STORAGE, "doorbellStorage"},
    {IPC_SKILL_LOCAL_STORAGE, "localStorage"}, {IPC_SKILL_LOW_POWER, "lowPower"},
    {IPC_SKILL_WEBRTC, "webrtc"},              {IPC_SKILL_P2P, "p2p"},
    {IPC_SKILL_PX, "px"},
};

class Filler {
public:
    Filler(char *buf, size_t size) : buf_(buf), size_(size < IPC_SKILL_BUF_SIZE ? size : IPC_SKILL_BUF_SIZE) {}

    // Appends a piece; false (and the report abandoned) when the text would
    // reach the buffer's size.
    template <typename... Args>
    bool fill(const char *fmt, Args... args) {
        if (!ok_) return false;
        char piece[IPC_SKILL_BUF_SIZE];
        const int n = std::snprintf(piece, sizeof piece, fmt, args...);
        if (n < 0 || len_ + static_cast<size_t>(n) >= size_) {
            PR_ERR("skill buf is not enough");
            ok_ = false;
            return false;
        }
        std::memcpy(buf_ + len_, piece, static_cast<size_t>(n) + 1);
        len_ += static_cast<size_t>(n);
        return true;
    }

private:
    char *buf_;
    size_t size_;
    size_t len_ = 0;
    bool ok_ = true;
};

}  // namespace

op_ret ipc_skill_build(const ipc_skill_table *t, uint32_t video_num, char *buf, size_t size) {
    if (t == nullptr || buf == nullptr || size == 0) return OPRT_INVALID_PARM;
    buf[0] = '\0';
    if (t->extra_too_long) {
        PR_ERR("skill buf is not enough");
        return OPRT_INVALID_PARM;
    }
    Filler f(buf, size);
    bool ok = f.fill("{\\\"sdk_version\\\":\\\"%s\\\"", kSdkVersion);
    for (const Member &m : kOrder) {
        if (ok && t->value[m.kind] != 0) ok = f.fill(",\\\"%s\\\":%u", m.name, t->value[m.kind]);
    }
    if (ok) ok = f.fill(",\\\"video_num\\\":%u", video_num);
    if (ok && t->extra[0] != '\0') ok = f.fill(",%s", t->extra);
    if (ok) ok = f.fill("%s", "}");
    if (!ok) {
        buf[0] = '\0';
        return OPRT_INVALID_PARM;
    }
    return OPRT_OK;
}
