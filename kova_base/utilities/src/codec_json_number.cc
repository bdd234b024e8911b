// The checked conversion of JSON numbers, in an object of its own: a
// program that needs only this does not take the type tests (which the P2P
// library also defines) along.
#include <cmath>

#include "codec_json.h"

extern "C" int cJSON_GetWholeNumber(const cJSON *item, long long min, long long max, long long *out) {
    if (item == nullptr || !cJSON_IsNumber(item) || out == nullptr || min > max) return -1;
    const double v = cJSON_GetNumberValue(item);
    // The comparisons are made on the double, where every value is defined:
    // the cast below happens only for a value that fits.
    if (!std::isfinite(v) || v != std::floor(v) || v < static_cast<double>(min) || v > static_cast<double>(max))
        return -1;
    // A bound near 2^63 rounds up as a double: the cast is checked once more.
    if (v >= 9223372036854775807.0 || v < -9223372036854775807.0) return -1;
    *out = static_cast<long long>(v);
    return 0;
}
