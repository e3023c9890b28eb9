/*
 * Holds the ending flag and an optional settler in atomics, so a signal handler can set one while
 * other threads read both.
 */
#include "core/run_stop.h"

#include <atomic>

#include "core/testing_hooks.h"

namespace quon {
namespace {

std::atomic<bool> g_ending{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");
std::atomic<OutcomeSettler> g_settler{nullptr};

}  // namespace

void note_run_ending() noexcept { g_ending.store(true); }

bool run_ending() noexcept { return g_ending.load(); }

void set_outcome_settler(OutcomeSettler settle) noexcept { g_settler.store(settle); }

bool settle_run_outcome() {
    // A registered settler decides alone; with none the flag answers, so a run that was never told
    // to end settles true.
    if (const OutcomeSettler settle = g_settler.load()) return settle();
    return !run_ending();
}

namespace testing {
void reset_run_ending_for_testing() { g_ending.store(false); }
}  // namespace testing

}  // namespace quon
