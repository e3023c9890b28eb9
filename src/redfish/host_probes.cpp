/*
 * Answers the host questions of the USB-NIC flows. ESXi detection pairs a counted fetch of one
 * process-wide flag with IsESXi, which reads the system name only on the first fetch and
 * afterwards answers from the flag; GetUsbnicInterfaceName builds on it. The IPv6 probe and the
 * lsmod probe can be steered by test overrides and seams.
 */
#include "redfish/host_probes.h"

#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "platform/platform_hooks.h"
#include "redfish/redfish_log.h"
#include "redfish/redfish_seams.h"
#include "redfish/testing_hooks.h"

namespace {

// Not locked: the library creates no threads and its callers do not probe
// concurrently.
std::uint8_t g_esxiFlag = 0;
// How often the flag was fetched; IsESXi reads it to tell the first fetch from later ones.
unsigned g_esxiFetches = 0;

}  // namespace

std::uint8_t* GetESXiFlagInstance() {
    ++g_esxiFetches;
    return &g_esxiFlag;
}

bool IsESXi(std::uint8_t* flag) {
    if (flag == nullptr) return false;
    // The first IsESXiHost call sees 1 and reads the name; from the second on the flag answers, so
    // a host that was not "VMkernel" stays false without another read.
    if (g_esxiFetches > 1) return *flag != 0;
    const std::string name = quon::platform::system_name();
    if (!name.empty() && ::strcasecmp(name.c_str(), "VMkernel") == 0) {
        *flag = 1;
        return true;
    }
    return *flag != 0;
}

bool IsESXiHost() { return IsESXi(GetESXiFlagInstance()); }

std::string GetUsbnicInterfaceName() {
    std::string name = "olvex";
    if (IsESXiHost()) {
        REDFISH_LOG("Found ESXi Kernel");
        name = "vmk1";
    }
    REDFISH_LOG("Interface name assigned as %s", name.c_str());
    return name;
}

bool IsLoopbackIPv6Available() {
    // A test override answers before any socket is made.
    if (auto fixed = quon::redfish::ipv6_loopback_override()) return *fixed;
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        REDFISH_LOG("Failed to create IPv6 socket.\n");
        return false;
    }
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    // Port 0 asks for any free port; only whether bind succeeds matters, and the socket is closed
    // at once.
    address.sin6_port = 0;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (bound) {
        REDFISH_LOG("Successfully bound to ::1. IPv6 is available on loopback.");
    } else {
        REDFISH_LOG("Failed to bind to ::1. IPv6 may be disabled.");
    }
    return bound;
}

bool IsUsbnetModuleLoaded() {
    std::string output;
    // -1 means lsmod could not run; the sysfs check below still applies.
    if (quon::platform::run_program({quon::platform::system_program("lsmod")}, &output) != -1) {
        std::istringstream lines(output);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string first;
            // Only the first word counts: a line such as "cdc_ether ... usbnet" lists usbnet as a
            // user, not as the module.
            if (words >> first && first == "usbnet") return true;
        }
    }
    // A driver built into the kernel never shows in lsmod.
    struct stat st {};
    return ::stat(quon::redfish::usbnet_sysfs_dir().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace quon::redfish::testing {

// Both reset, so the next IsESXi reads the system name again.
void reset_esxi_flag_for_testing() {
    g_esxiFlag = 0;
    g_esxiFetches = 0;
}

}  // namespace quon::redfish::testing
