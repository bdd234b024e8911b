#include "adapter_platform.h"

#include <cjson/cJSON.h>

#include <mutex>

#include "mem_pool.h"
#include "uni_log.h"
#include "uni_network.h"
#include "uni_time.h"

namespace {

// Nothing to prepare on this platform.
op_ret platform_prepare() { return OPRT_OK; }

op_ret run_steps() {
    op_ret ret = platform_prepare();
    if (ret != OPRT_OK) return ret;
    ret = uni_log_init(LOG_LEVEL_DEBUG, 1024, uni_log_output);
    if (ret != OPRT_OK) return ret;
    // The cache's only failure is that it exists already, which is what
    // this step wants.
    unw_dns_cache_init();
    ret = mem_pool_default_init();
    if (ret != OPRT_OK) return ret;
    cJSON_Hooks hooks = {Malloc, Free};
    cJSON_InitHooks(&hooks);
    return uni_time_init();
}

std::mutex g_init_lock;
bool g_inited = false;

}  // namespace

extern "C" op_ret adapter_platform_init(void) {
    std::lock_guard<std::mutex> lk(g_init_lock);
    // A second run would add the pool's partitions again.
    if (g_inited) return OPRT_OK;
    op_ret ret = run_steps();
    if (ret == OPRT_OK) g_inited = true;
    return ret;
}
