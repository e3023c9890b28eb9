#include "core/run_stop.h"

#include <atomic>

#include "core/testing_hooks.h"

namespace quon {
namespace {

std::atomic<bool> g_ending{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

}  // namespace

void note_run_ending() noexcept { g_ending.store(true); }

bool run_ending() noexcept { return g_ending.load(); }

namespace testing {
void reset_run_ending_for_testing() { g_ending.store(false); }
}  // namespace testing

}  // namespace quon
