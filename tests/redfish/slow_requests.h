// A controller whose every request takes long, for the tests of the waits:
// the transport asks the OAuth object for a token once per request, and this
// one moves the monotonic clock on by the request's time as it hands it out.
// It can also ask the run to stop during its n-th request, as a SIGTERM that
// arrives while that request is under way.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/testing_hooks.h"
#include "platform/wait_clock.h"
#include "redfish/IWYRRedfishAuthMethod.h"
#include "redfish/RedfishConnectionInfo.h"

namespace quon::redfish_test {

class SlowRequests : public IWYRRedfishOAuthMethod {
  public:
    explicit SlowRequests(std::uint64_t milliseconds, int stopAtRequest = 0)
        : milliseconds_(milliseconds), stopAt_(stopAtRequest) {}

    std::string GetToken() override {
        ++requests;
        quon::testing::advance_monotonic_clock_for_testing(milliseconds_);
        if (requests == stopAt_) quon::platform::request_stop();
        return "slow-token";
    }

    AuthInfo auth() { return AuthInfo{kAuthTypeOAuth, this}; }

    int requests = 0;

  private:
    std::uint64_t milliseconds_;
    int stopAt_;
};

// Seconds on the monotonic clock since `startMs`, rounded down.
inline std::uint64_t seconds_since(std::uint64_t startMs) {
    return (quon::platform::monotonic_ms() - startMs) / 1000;
}

// A read answered busy for good at 4 s a request, from `startMs`, the real
// time held still (hold_real_time_for_testing): eleven attempts in each of
// two rounds with 10 s pauses between them, the last beginning at 294 s and
// ending at 298 s, and no third round nor a pause after the last attempt.
inline void ExpectAReadGivenUpAfterFiveMinutes(std::size_t requests,
                                               const std::vector<std::uint64_t>& pauses,
                                               std::uint64_t startMs) {
    EXPECT_EQ(requests, 22u);
    EXPECT_EQ(pauses, std::vector<std::uint64_t>(21, 10000));
    EXPECT_EQ(seconds_since(startMs), 298u);
}

}  // namespace quon::redfish_test
