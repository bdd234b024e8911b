// The cloud's HTTPS answer (outer envelope, signature, encrypted result and
// its outcome) on arbitrary texts. Numbers the answer carries must pass the
// checked conversion: this target runs with -fno-sanitize-recover, so an
// unchecked cast of an out-of-range number ends it.
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cloud_api.h"
#include "mem_pool.h"
#include "uni_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool quiet = (uni_log_set_level(0), true);
    (void)quiet;
    if (size < 1) return 0;
    // The first byte chooses the key: none (a plain answer) or the device's.
    const char *key = (data[0] & 1) ? "0123456789abcdef" : "";
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    cJSON *answer = nullptr;
    if (cloud_answer_open(text.c_str(), key, &answer) != OPRT_OK) {
        if (answer != nullptr) abort();  // nothing handed back on refusal
        return 0;
    }
    cJSON *result = nullptr;
    char code[64];
    (void)cloud_answer_outcome(answer, &result, code, sizeof code);
    cJSON_Delete(result);
    cJSON_Delete(answer);
    char *masked = cloud_mask_secrets(text.c_str());
    Free(masked);
    return 0;
}
