// Stage timing for benchmarks: off unless STAGE_TIMING is set; then the
// nanoseconds spent per stage accumulate in the stages' counters.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "util/error.h"

namespace tessiq {

extern TESSIQ_API std::atomic<bool> STAGE_TIMING;
// Base-level alignment's stages.
extern TESSIQ_API std::atomic<uint64_t> PC_LEFT_EXT_NS, PC_GAP_FILL_NS, PC_RIGHT_EXT_NS, PC_TEXT_NS;

// Adds the time from construction to destruction to `counter` when timing is on.
class StageClock {
public:
    explicit StageClock(std::atomic<uint64_t>& counter);
    ~StageClock();
    StageClock(const StageClock&) = delete;
    StageClock& operator=(const StageClock&) = delete;

private:
    std::atomic<uint64_t>* counter_;
    int64_t start_ = 0;
};

struct Duration {
    uint64_t secs = 0;
    uint32_t nanos = 0;
};

// A query's own stage times: the clock is read only while timing is on
// (otherwise every query would read it a dozen times); stage_time gives 0
// for a start taken with timing off.
inline std::chrono::steady_clock::time_point stage_start() {
    return STAGE_TIMING.load(std::memory_order_relaxed) ? std::chrono::steady_clock::now()
                                                        : std::chrono::steady_clock::time_point{};
}
inline Duration stage_time(std::chrono::steady_clock::time_point t0) {
    if (t0 == std::chrono::steady_clock::time_point{}) return {};
    const auto ns = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
    return {ns / 1000000000u, static_cast<uint32_t>(ns % 1000000000u)};
}

}  // namespace tessiq
