// The simulated USB-NIC link: when the simulated controller switches its
// USB-NIC on, a veth pair appears as real hardware's link would. Its host end
// (named "olvex", down and without an address) lands in the caller's network
// namespace; its other end lives in a second network namespace that plays the
// controller: held by a child process that unshared it, reached by that
// child's PID (no named namespace under /run), up, holding the controller's
// address, and optionally serving a program there (redfish-sim) on that
// address. Switching off removes the pair and stops the program.
//
// Run it only inside a private network namespace: it creates links in the
// namespace it runs in. iproute2's ip is started from argument vectors.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim_controller.h"

namespace quon::sim {

class SimLink {
  public:
    struct Options {
        std::string host_name = "olvex";
        std::string peer_name = "usbnic-bmc";
        // The program served in the controller's namespace and its arguments;
        // "--listen ADDRESS --port PORT" are appended. Empty: none.
        std::vector<std::string> service;
        // How long the program gets to print its first output line ("port N").
        int service_start_ms = 10000;
    };

    explicit SimLink(Options options);
    // Removes the link and stops what it started.
    ~SimLink();
    SimLink(const SimLink&) = delete;
    SimLink& operator=(const SimLink&) = delete;

    // Brings the link to the controller's view of it: creates it, moves the
    // controller's address, or removes it. Empty on success, else what failed.
    std::string apply(const UsbnicLink& link);

    // The process holding the controller's namespace; 0 while the link is off.
    pid_t controller_pid() const { return m_holder; }
    const Options& options() const { return m_options; }

  private:
    std::string create(const UsbnicLink& link);
    std::string configure_peer(const UsbnicLink& link);
    std::string start_service(const UsbnicLink& link);
    void stop_service();
    void remove();

    Options m_options;
    UsbnicLink m_current;
    pid_t m_holder = 0;
    bool m_linkCreated = false;
    pid_t m_service = 0;
    int m_serviceOutput = -1;
};

// Runs iproute2's ip with these arguments, inside the network namespace of
// process `netns_pid` when it is not 0. The exit status (0 for success), or -1
// when it could not be started; `error` gets its standard error.
int run_ip(const std::vector<std::string>& args, pid_t netns_pid = 0, std::string* error = nullptr);

}  // namespace quon::sim
