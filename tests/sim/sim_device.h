// The simulated controller behind the IPMI library's device seam, in process:
// open, send, wait and receive behave as the kernel driver's calls do, without
// waiting (a wait with nothing queued reports a time-out at once).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/platform_hooks.h"
#include "sim_controller.h"

namespace quon::sim {

class SimIpmiDevice : public platform::IpmiDevice {
  public:
    explicit SimIpmiDevice(SimController& controller) : m_controller(controller) {}

    // Paths that open; by default only "/dev/ipmi0". Empty: no device at all.
    void set_device_paths(std::set<std::string> paths);

    int Open(const char* path) override;
    void Close(int fd) override;
    int Send(int fd, ipmi_req& request) override;
    int Wait(int fd, const timespec& timeout, bool& readable) override;
    int Receive(int fd, ipmi_recv& received) override;

    // Counters for the tests.
    int open_attempts() const;
    int opened() const;
    int closed() const;
    int open_descriptors() const;
    int waits() const;
    std::set<std::string> attempted_paths() const;

  private:
    // The open descriptor's endpoint; null with errno EBADF for any other.
    SimEndpoint* Endpoint(int fd);

    SimController& m_controller;
    mutable std::mutex m_mutex;
    std::set<std::string> m_paths{"/dev/ipmi0"};
    std::map<int, std::unique_ptr<SimEndpoint>> m_files;
    int m_nextFd = 0;  // the first descriptor handed out is 0
    int m_openAttempts = 0;
    int m_opened = 0;
    int m_closed = 0;
    int m_waits = 0;
    std::set<std::string> m_attempted;
};

}  // namespace quon::sim
