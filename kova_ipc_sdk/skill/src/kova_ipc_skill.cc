// The skills table the media components fill at start-up, and its upload.
#include "kova_ipc_skill.h"

#include <cstring>
#include <mutex>
#include <string>

#include "cloud_api.h"
#include "kova_ring_buffer.h"
#include "skill_report.h"
#include "skill_test_hooks.h"
#include "uni_log.h"

namespace {

// Guards g_table. Upload holds it only while copying the table, so building the report and the
// cloud request never block a component that is enabling its skill.
std::mutex g_mu;
ipc_skill_table g_table;

}  // namespace

void ipc_skill_test_reset(void) {
    std::lock_guard<std::mutex> lk(g_mu);
    std::memset(&g_table, 0, sizeof g_table);
}

extern "C" op_ret kova_ipc_skill_enable(int kind, const void *value) {
    if (kind < 0 || kind >= IPC_SKILL_KIND_NUM) {
        PR_ERR("unknown skill(%d)", kind);
        return OPRT_OK;
    }
    if (value == nullptr) {
        PR_ERR("skill(%d) without a value", kind);
        return OPRT_OK;
    }
    std::lock_guard<std::mutex> lk(g_mu);
    if (kind == IPC_SKILL_EXTRA) {
        const char *text = static_cast<const char *>(value);
        // The scan stops after 513 characters: a length of 512 is accepted, while 513 means too
        // long, however much text follows.
        const size_t n = strnlen(text, IPC_SKILL_EXTRA_MAX + 1);
        // Clearing first keeps the tail of an earlier, longer text from surviving; a refused text
        // leaves the field empty, and a later one that fits lifts the flag again.
        std::memset(g_table.extra, 0, sizeof g_table.extra);
        g_table.extra_too_long = n > IPC_SKILL_EXTRA_MAX;
        if (g_table.extra_too_long) {
            PR_ERR("skill extra text longer than %d", IPC_SKILL_EXTRA_MAX);
            return OPRT_OK;
        }
        std::memcpy(g_table.extra, text, n);
        return OPRT_OK;
    }
    // Copies four bytes, so value must point to a full u32 but need not be aligned.
    std::memcpy(&g_table.value[kind], value, sizeof(uint32_t));
    return OPRT_OK;
}

extern "C" op_ret kova_ipc_upload_skills(void) {
    ipc_skill_table table;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        table = g_table;
    }
    const int video_num = kova_ipc_ring_buffer_get_video_num();
    char text[IPC_SKILL_BUF_SIZE];
    // A negative video count is passed as 0 rather than wrapping to a huge unsigned number.
    op_ret r = ipc_skill_build(&table, video_num > 0 ? static_cast<uint32_t>(video_num) : 0u, text, sizeof text);
    if (r != OPRT_OK) return r;
    PR_NOTICE("upload data: %s", text);
    // The report is written for insertion into a JSON string; the cloud
    // request escapes its text itself, so the plain form goes.
    std::string plain;
    // Drops a backslash only when a quote follows, so \"p2p\" becomes "p2p"; at the last character
    // p[1] is the terminator.
    for (const char *p = text; *p; ++p)
        if (!(p[0] == '\\' && p[1] == '"')) plain.push_back(*p);
    r = http_dev_update_skill(nullptr, plain.c_str());
    if (r != OPRT_OK) PR_ERR("skill upload fail %d", r);
    return r;
}
