/*
 * Installs redfish-client's replacements for the library's testing hooks. The sleeper prints each
 * pause and sleeps only briefly, the IPMI device and the program runner refuse and print every
 * attempt, and the last hook sets a shorter request time limit.
 */
#include "redfish_client_seams.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/platform_hooks.h"
#include "platform/testing_hooks.h"
#include "redfish/transport_testing_hooks.h"
#include "redfish_client_output.h"

namespace quon::client {
namespace {

// An IPMI device that is never there.
class RefusingIpmiDevice : public quon::platform::IpmiDevice {
  public:
    // Prints the path and fails with ENODEV, so no descriptor is ever handed out; the other
    // methods fail with EBADF.
    int Open(const char* path) override {
        PrintRefusedIpmi(path != nullptr ? path : "");
        errno = ENODEV;
        return -1;
    }
    void Close(int) override {}
    int Send(int, ipmi_req&) override {
        errno = EBADF;
        return -1;
    }
    int Wait(int, const timespec&, bool& readable) override {
        readable = false;
        errno = EBADF;
        return -1;
    }
    int Receive(int, ipmi_recv&) override {
        errno = EBADF;
        return -1;
    }
};

void ShortSleep(std::uint64_t milliseconds) {
    // A thousandth of the time asked, at least 1 ms: 2500 ms sleeps 2 ms, and 500 ms gives 0,
    // which becomes 1 ms.
    const std::uint64_t real = std::max<std::uint64_t>(milliseconds / 1000, 1);
    timespec left{static_cast<time_t>(real / 1000), static_cast<long>((real % 1000) * 1000000)};
    // nanosleep writes the time still left into left, so after a signal the loop sleeps only the
    // remainder.
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace

void UseFastSleeps() {
    quon::testing::set_sleeper_for_testing([](std::uint64_t milliseconds) {
        PrintSleep(milliseconds);
        ShortSleep(milliseconds);
    });
}

void RefuseHostAccess() {
    // Static, so the device outlives this call while the hook points at it.
    static RefusingIpmiDevice device;
    quon::testing::set_ipmi_device_for_testing(&device);
    quon::testing::set_program_runner_for_testing(
        [](const std::vector<std::string>& argv, std::string*) {
            PrintRefusedProgram(argv);
            return -1;
        });
}

void ShortenRequestLimit(std::chrono::milliseconds limit) {
    quon::redfish::testing::set_request_time_limit_for_testing(limit);
}

}  // namespace quon::client
