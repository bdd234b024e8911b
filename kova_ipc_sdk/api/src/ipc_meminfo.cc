// The kernel's memory summary, read by key so that the line order of the
// kernel in use does not matter (current kernels put "MemAvailable:" third).
#include "ipc_meminfo.h"

#include <string>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// The number after "<key>:" on a line, in kB; false when the line is not
// that key or carries no number.
bool keyed_value(std::string_view line, std::string_view key, uint64_t *out) {
    if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != ':') return false;
    std::string number(line.substr(key.size() + 1));
    unsigned long long v = 0;
    if (std::sscanf(number.c_str(), "%llu", &v) != 1) return false;
    *out = v;
    return true;
}

op_ret parse_keyed(std::string_view text, ipc_meminfo *out) {
    while (!text.empty()) {
        const size_t eol = text.find('\n');
        const std::string_view line = text.substr(0, eol);
        keyed_value(line, "MemTotal", &out->total_kb);
        keyed_value(line, "MemFree", &out->free_kb);
        keyed_value(line, "Cached", &out->cached_kb);
        if (eol == std::string_view::npos) break;
        text.remove_prefix(eol + 1);
    }
    return OPRT_OK;
}

// The 2.4 kernel's table: a heading line, then "Mem:" with total, used,
// free, shared, buffers and cached in bytes.
op_ret parse_table(std::string_view text, ipc_meminfo *out) {
    const size_t eol = text.find('\n');
    if (eol == std::string_view::npos) return OPRT_COM_ERROR;
    const std::string second(text.substr(eol + 1, text.find('\n', eol + 1) - (eol + 1)));
    unsigned long long total, used, free_b, shared, buffers, cached;
    if (std::sscanf(second.c_str(), "Mem: %llu %llu %llu %llu %llu %llu", &total, &used, &free_b, &shared, &buffers,
                    &cached) != 6)
        return OPRT_COM_ERROR;
    out->total_kb = total / 1024;
    out->free_kb = free_b / 1024;
    out->cached_kb = cached / 1024;
    return OPRT_OK;
}

}  // namespace

op_ret ipc_meminfo_parse(const char *text, ipc_meminfo *out) {
    if (text == nullptr || out == nullptr) return OPRT_INVALID_PARM;
    std::memset(out, 0, sizeof *out);
    const std::string_view t(text);
    if (t.compare(0, 9, "MemTotal:") == 0) return parse_keyed(t, out);
    return parse_table(t, out);
}
