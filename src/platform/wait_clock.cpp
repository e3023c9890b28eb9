#include "platform/wait_clock.h"

#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "platform/testing_hooks.h"

namespace quon::platform {
namespace {

std::atomic<bool> g_stop{false};
// Created before main runs, so the signal handler never creates anything.
const int g_stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

// What a test moved the clock by: the pauses of its sleeper and its own steps.
std::atomic<std::uint64_t> g_test_offset_ms{0};
// The real clock's reading while a test holds it still; 0 when it runs.
std::atomic<std::uint64_t> g_held_real_ms{0};

std::uint64_t real_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

}  // namespace

std::uint64_t monotonic_ms() {
    const std::uint64_t held = g_held_real_ms.load();
    return (held != 0 ? held : real_ms()) + g_test_offset_ms.load();
}

void request_stop() noexcept {
    g_stop.store(true);
    if (g_stop_fd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(g_stop_fd, &one, sizeof one);
    }
}

bool stop_requested() noexcept { return g_stop.load(); }

int stop_descriptor() noexcept { return g_stop_fd; }

namespace {
// The allowances the calling thread holds, by kind.
thread_local int t_allowed[2] = {0, 0};
}  // namespace

template <AfterStop kind>
AllowedAfterStop<kind>::AllowedAfterStop() noexcept {
    ++t_allowed[static_cast<int>(kind)];
}

template <AfterStop kind>
AllowedAfterStop<kind>::~AllowedAfterStop() {
    --t_allowed[static_cast<int>(kind)];
}

template class AllowedAfterStop<AfterStop::Undo>;
template class AllowedAfterStop<AfterStop::Activate>;

bool request_may_start() noexcept {
    return t_allowed[0] > 0 || t_allowed[1] > 0 || !stop_requested();
}

}  // namespace quon::platform

namespace quon::testing {

void advance_monotonic_clock_for_testing(std::uint64_t milliseconds) {
    platform::g_test_offset_ms.fetch_add(milliseconds);
}

void hold_real_time_for_testing() { platform::g_held_real_ms.store(platform::real_ms()); }

void reset_wait_clock_for_testing() {
    platform::g_test_offset_ms.store(0);
    platform::g_held_real_ms.store(0);
    platform::g_stop.store(false);
    if (platform::g_stop_fd >= 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(platform::g_stop_fd, &count, sizeof count);
    }
}

}  // namespace quon::testing
