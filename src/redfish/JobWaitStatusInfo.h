// The readiness and job wait settings, shared by reference: the objects that
// wait read them and never own them.
#pragma once

#include <cstdint>

struct JobWaitStatusInfo {
    // 0 makes the remote-services and ZM readiness waits return at once.
    std::uint8_t zmReadyCheck = 0;
    // Seconds: a readiness wait gives up once its summed sleep exceeds this.
    std::uint32_t readyMaxWait = 0;
    // Seconds slept between two readiness queries.
    std::uint32_t readyInterval = 0;
    // Seconds: limit of job polling, and the pause between two polls (half
    // of it for a task that updates the controller's own firmware). A poll
    // runs jobMaxWait / jobInterval cycles (at least one), however long the
    // controller takes to answer; a reset handling takes the cycle in which
    // it began (wait_budget.h).
    std::uint32_t jobMaxWait = 0;
    std::uint32_t jobInterval = 0;
    // 1: the task check accepts a task in state "starting".
    std::uint32_t acceptStartingTask = 0;
    // 0 makes the OpenBMC-based controller's readiness wait return at once.
    std::uint8_t bmcReadyCheck = 0;
};

// The settings of one call of the library's call wrapper: the Olvex
// remote-services and the OpenBMC-based controller's readiness waited for up
// to 720 s in steps of 30 s.
inline constexpr JobWaitStatusInfo kCallWaitSettings = {
    .zmReadyCheck = 1,
    .readyMaxWait = 720,
    .readyInterval = 30,
    .jobMaxWait = 1800,
    .jobInterval = 10,
    .acceptStartingTask = 1,
    .bmcReadyCheck = 1,
};

// The job and task polls' own settings, for an update client given none.
inline constexpr JobWaitStatusInfo kPollWaitSettings = {
    .zmReadyCheck = 0,
    .readyMaxWait = 300,
    .readyInterval = 30,
    .jobMaxWait = 1800,
    .jobInterval = 10,
    .acceptStartingTask = 1,
    .bmcReadyCheck = 1,
};
