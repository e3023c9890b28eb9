/*
 * Keeps a lock-free bitmask of the signals the run itself set to be ignored. Children started by
 * fork or by posix_spawn use it to put those signals back to their default action, while a signal
 * that was already ignored when the run started stays ignored. A signal counts only once
 * note_ignored_by_run has been called for it, before the child is started.
 */
#include "pathwalk/child_signals.h"

#include <atomic>
#include <cstdint>

namespace quon::pathwalk {
namespace {

// Bit `sig - 1` for each signal the run came to ignore itself.
std::atomic<std::uint64_t> g_ignored_by_run{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "set from a signal handler");

bool ignored_by_run(int sig) {
    // Signals above 64 have no bit, so they are never counted as ignored by the run.
    return sig >= 1 && sig <= 64 && (g_ignored_by_run.load() & (std::uint64_t{1} << (sig - 1)));
}

}  // namespace

void note_ignored_by_run(int sig) noexcept {
    if (sig >= 1 && sig <= 64) g_ignored_by_run.fetch_or(std::uint64_t{1} << (sig - 1));
}

void drop_parent_handlers_in_child() {
    struct sigaction dfl {};
    sigemptyset(&dfl.sa_mask);
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction now {};
        // A signal whose action cannot be read is left as it is.
        if (::sigaction(sig, nullptr, &now) != 0) continue;
        if (now.sa_handler == SIG_DFL) continue;
        // An installed handler always goes back to the default, and an ignored signal does only
        // when the run ignored it itself.
        if (now.sa_handler != SIG_IGN || ignored_by_run(sig)) ::sigaction(sig, &dfl, nullptr);
    }
}

void default_in_spawned_child(posix_spawnattr_t& attributes) {
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig = 1; sig < NSIG; ++sig)
        if (ignored_by_run(sig)) sigaddset(&defaults, sig);
    sigset_t none;
    sigemptyset(&none);
    short flags = 0;
    // Reads the flags already set, so the caller's flags are kept when the two new ones are added.
    posix_spawnattr_getflags(&attributes, &flags);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(
        &attributes, static_cast<short>(flags | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
}

}  // namespace quon::pathwalk
