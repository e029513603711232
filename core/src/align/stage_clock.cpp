/*
 * Accumulates steady-clock nanoseconds per stage into shared atomic counters, with relaxed
 * ordering since only the totals matter; each StageClock reads the switch once at construction.
 */
#include "align/stage_clock.h"

namespace tessiq {

std::atomic<bool> STAGE_TIMING{false};
std::atomic<uint64_t> PC_LEFT_EXT_NS{0}, PC_GAP_FILL_NS{0}, PC_RIGHT_EXT_NS{0}, PC_TEXT_NS{0};

namespace {

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

// A null counter_ means timing was off at construction, so the destructor adds nothing even if
// STAGE_TIMING is turned on meanwhile.
StageClock::StageClock(std::atomic<uint64_t>& counter)
    : counter_(STAGE_TIMING.load(std::memory_order_relaxed) ? &counter : nullptr) {
    if (counter_) start_ = now_ns();
}

StageClock::~StageClock() {
    if (counter_) counter_->fetch_add(static_cast<uint64_t>(now_ns() - start_), std::memory_order_relaxed);
}

}  // namespace tessiq
