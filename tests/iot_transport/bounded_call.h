// A call that may hang on a faulty path, run with a bound: when it has not
// returned within the bound the test fails and the proxy's connections are
// reset so that it comes back.
#ifndef KOVA_TEST_BOUNDED_CALL_H
#define KOVA_TEST_BOUNDED_CALL_H

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "../common/fault_proxy.h"

namespace kova_test {

struct BoundedResult {
    int rc;
    std::chrono::milliseconds took;  // from the call's start to its return
};

template <class Call>
BoundedResult bounded_call(FaultProxy &proxy, std::chrono::milliseconds bound, Call call) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    std::future<int> done = std::async(std::launch::async, call);
    if (done.wait_for(bound) != std::future_status::ready) {
        ADD_FAILURE() << "the call was still running after " << bound.count() << " ms; its connections are reset";
        while (done.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) proxy.cut();
    }
    const int rc = done.get();
    return {rc, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)};
}

}  // namespace kova_test

#endif
