// The Olvex job poll's tests: a client against redfish-sim on loopback, the
// simulated controller answering IPMI, and the task and job of one update.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "update_client_test_support.h"

namespace quon::redfish_test {

using Update = WYRImplRedfishSoftwareUpdate;

inline constexpr char kTaskPath[] = "/redfish/v1/TaskService/Tasks/JID_4711";
inline constexpr char kJobPath[] = "/redfish/v1/JobService/Jobs/JID_4711";

class JobPollTest : public UpdateClientHost {
  protected:
    std::vector<std::uint64_t> sleeps_of(std::initializer_list<std::uint64_t> seconds) {
        std::vector<std::uint64_t> out;
        for (auto s : seconds) out.push_back(s * 1000);
        return out;
    }
};

}  // namespace quon::redfish_test
