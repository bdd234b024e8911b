// The by-id entries: an API id and a size pick the typed call.
#include <cstdio>
#include <cstring>
#include <vector>

#include "isp_api_iq_internal.h"
#include "isp_iq_bin.h"

using namespace isp_api_iq;

namespace {

// Gives access to the typed calls by API id, checking id and size before a call is made. The ids
// split into an algorithm range and a short framework list; MI_ISP_SET_ALL and MI_ISP_GET_ALL
// forward the first to the ALGO entries and serve the second themselves. Sets need the exact size
// of the table row, while gets accept a larger block and report the size needed. Calibration ids
// leave the table path and go to the calibration loader.
bool algo_range(uint32_t id) { return (id >= 0x1000 && id <= 0x1FFF) || (id >= 0x2400 && id <= 0x2DFF); }

// The framework's ids the by-id entries serve.
bool framework_set(uint32_t id) {
    return (id >= 0x2E0E && id <= 0x2E11) || id == 0x3000 || id == 0x3001;
}
// Wider than the set list: 0x2E0D and 0x2E13 to 0x2E15 can only be read. 0x2E12 is in neither.
bool framework_get(uint32_t id) {
    return (id >= 0x2E0D && id <= 0x2E11) || (id >= 0x2E13 && id <= 0x2E15) || id == 0x3000 || id == 0x3001;
}

void error_param(const char *src, const char *fn, uint32_t id) {
    printf("[%s][%s] APIID:%d error param \n", src, fn, id);
}

// A calibration id's item, or -1.
int cali_item(uint32_t id) {
    // Searches the item table backwards, from id to item. The bound must follow the number of
    // items in IspCali_ItemApiId.
    for (uint32_t i = 0; i < 5; ++i)
        if (IspCali_ItemApiId(i) == id) return static_cast<int>(i);
    return -1;
}

// Get through a typed call into a caller block of *size bytes.
uint32_t get_into(const char *src, const char *fn, uint32_t chn, uint32_t id, uint32_t need, uint32_t *size,
                  void *data, int32_t (*get)(uint32_t, void *)) {
    // The caller's capacity is saved before *size is overwritten, so a refused caller still learns
    // the size. With a capacity of 100 and a need of 200, *size becomes 200 and data is untouched.
    const uint32_t capacity = *size;
    *size = need;
    if (capacity < need) {
        error_param(src, fn, id);
        return ISP_API_ALL_FAIL;
    }
    return static_cast<uint32_t>(get(chn, data));
}

}  // namespace

extern "C" int32_t MI_ISP_AWB_GetApi2C05(uint32_t chn, void *data) {
    if (!data) return -1;
    std::vector<uint8_t> stats(ISP_CUS3A_AWB_STATS_SIZE, 0);
    const int32_t r = MI_ISP_CUS3A_GetAwbStats(chn, stats.data());
    // Only the tail of the statistics block is handed out; the bytes before the body are dropped.
    std::memcpy(data, stats.data() + (ISP_CUS3A_AWB_STATS_SIZE - ISP_AWB_STATS_BODY_SIZE), ISP_AWB_STATS_BODY_SIZE);
    return r;
}

extern "C" uint32_t MI_ISP_ALGO_SET_ALL(uint32_t chn, uint32_t id, uint32_t size, void *data) {
    static const char kFn[] = "MI_ISP_ALGO_SET_ALL";
    if (!data || !algo_range(id)) return ISP_API_ALL_FAIL;
    // Calibration data varies in length, so these ids branch off before the exact size test; the
    // loader checks the length against the head.
    const int item = cali_item(id);
    if (item >= 0)
        return static_cast<uint32_t>(
            MI_ISP_ALGO_API_CmdLoadCaliData(chn, static_cast<const uint8_t *>(data), size, static_cast<uint32_t>(item)));
    const ApiRow *api = api_row(id);
    // 0x2803 is refused here whatever its table row holds.
    if (!api || !api->set || id == 0x2803) return ISP_API_ALL_FAIL;
    if (size != api->size) {
        error_param("isp_api_iq", kFn, id);
        return ISP_API_ALL_FAIL;
    }
    return static_cast<uint32_t>(api->set(chn, data));
}

extern "C" uint32_t MI_ISP_ALGO_GET_ALL(uint32_t chn, uint32_t id, uint32_t *size, void *data) {
    static const char kFn[] = "MI_ISP_ALGO_GET_ALL";
    if (!size || !data || !algo_range(id)) return ISP_API_ALL_FAIL;
    // Handled before the table lookup, with the body size as the size needed.
    if (id == 0x2C05)
        return get_into("isp_api_iq", kFn, chn, id, ISP_AWB_STATS_BODY_SIZE, size, data, MI_ISP_AWB_GetApi2C05);
    const ApiRow *api = api_row(id);
    if (!api || !api->get) return ISP_API_ALL_FAIL;
    return get_into("isp_api_iq", kFn, chn, id, api->size, size, data, api->get);
}

extern "C" uint32_t MI_ISP_SET_ALL(uint32_t chn, uint32_t id, uint32_t size, void *data) {
    if (algo_range(id)) return MI_ISP_ALGO_SET_ALL(chn, id, size, data);
    // A null data pointer is refused here for framework ids; the ALGO entry does its own test.
    if (!data || !framework_set(id)) return ISP_API_ALL_FAIL;
    const ApiRow *api = api_row(id);
    if (!api || !api->set) return ISP_API_ALL_FAIL;
    if (size != api->size) {
        error_param("isp_api", "MI_ISP_SET_ALL", id);
        return ISP_API_ALL_FAIL;
    }
    return static_cast<uint32_t>(api->set(chn, data));
}

extern "C" uint32_t MI_ISP_GET_ALL(uint32_t chn, uint32_t id, uint32_t *size, void *data) {
    if (algo_range(id)) return MI_ISP_ALGO_GET_ALL(chn, id, size, data);
    if (!size || !data || !framework_get(id)) return ISP_API_ALL_FAIL;
    const ApiRow *api = api_row(id);
    if (!api || !api->get) return ISP_API_ALL_FAIL;
    return get_into("isp_api", "MI_ISP_GET_ALL", chn, id, api->size, size, data, api->get);
}
