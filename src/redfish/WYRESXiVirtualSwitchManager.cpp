/*
 * Gives the ESXi host a path to the controller's USB-NIC in two ways: a file handshake with a host
 * daemon, or building the virtual switch itself with esxcli and esxcfg-vmknic.
 * RequestHostMappedAddress writes a request file, polls for the daemon's completion file and reads
 * its status word. Every switch step runs its program through RunCommand. SetUpUsbnicEnvironment
 * chains create, policies and vmknic, and removes the switch when any of them fails.
 * ValidateUsbnicVSwitch removes the switch and calls SetUpUsbnicEnvironment once when the listing
 * lacks the uplink or port group. The only state the methods share is m_controllerAddress.
 */
#include "redfish/WYRESXiVirtualSwitchManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <initializer_list>

#include "pathwalk/whole_write.h"
#include "platform/platform_hooks.h"
#include "redfish/controller_constants.h"
#include "redfish/redfish_log.h"
#include "redfish/redfish_seams.h"
#include "redfish/usbnic_address.h"

namespace {

// These names tie all the steps together: creation, policies, vmknic, removal and validation each
// refer to the same switch, port group and uplink, so they must change together.
constexpr char kSwitch[] = "vSwitchOlvexvusb";
constexpr char kPortGroup[] = "Olvex Network";
constexpr char kUplink[] = "vusb0";
constexpr char kNetmask[] = "255.255.255.0";
constexpr unsigned long kReconfigureSettleMs = 2000;
constexpr unsigned long kDeviceCheckIntervalMs = 2000;

// The argument vector has the program path from system_program first and the words after it. It is
// run without a shell, so no word is split or expanded.
std::vector<std::string> Esxcli(std::initializer_list<std::string> words) {
    std::vector<std::string> argv{quon::platform::system_program("esxcli")};
    argv.insert(argv.end(), words);
    return argv;
}

std::vector<std::string> Vmknic(std::initializer_list<std::string> words) {
    std::vector<std::string> argv{quon::platform::system_program("esxcfg-vmknic")};
    argv.insert(argv.end(), words);
    return argv;
}

// The daemon's status word: the first whitespace-delimited word of the file,
// one or two decimal digits. -1 for an unreadable file or any other word.
int ReadDaemonStatus(const std::string& path) {
    // With O_NOFOLLOW, a symbolic link at the completion path fails to open, which gives -1.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    char buffer[64];
    ssize_t n;
    do {
        // A single read of at most 64 bytes, repeated only when a signal interrupts it; anything
        // past those bytes is never looked at.
        n = ::read(fd, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return -1;
    std::size_t i = 0;
    const std::size_t size = static_cast<std::size_t>(n);
    while (i < size && std::isspace(static_cast<unsigned char>(buffer[i]))) ++i;
    std::size_t end = i;
    while (end < size && !std::isspace(static_cast<unsigned char>(buffer[end]))) ++end;
    const std::size_t length = end - i;
    // Example: " 12\n" gives 12, while "123", "1a" and an all-whitespace file all give -1.
    if (length == 0 || length > 2) return -1;
    int status = 0;
    for (std::size_t k = i; k < end; ++k) {
        if (!std::isdigit(static_cast<unsigned char>(buffer[k]))) return -1;
        status = status * 10 + (buffer[k] - '0');
    }
    return status;
}

// Uses lstat, so a link at the path counts as present even when its target is missing.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

WYRESXiVirtualSwitchManager::WYRESXiVirtualSwitchManager(std::string controllerAddress)
    : m_controllerAddress(std::move(controllerAddress)) {}

bool WYRESXiVirtualSwitchManager::RequestHostMappedAddress() {
    // Checked before the address goes into the daemon's request.
    const std::string host = EsxiMappedHostAddress(m_controllerAddress);
    if (host.empty()) {
        REDFISH_LOG("USB-NIC address is not an IPv4 address the host daemon can map");
        return false;
    }
    const std::string requestFile = quon::redfish::esxi_request_file();
    const std::string completionFile = quon::redfish::esxi_completion_file();
    // An answer left from an earlier request must not be taken for this one.
    ::unlink(completionFile.c_str());

    // Written aside and renamed into place: the daemon never reads half a
    // request, and a link at either name is replaced, never followed.
    const std::string aside = requestFile + ".new";
    ::unlink(aside.c_str());
    // O_EXCL with O_NOFOLLOW refuses anything still at the aside name, including a link; the
    // unlink just before clears an ordinary leftover.
    const int fd =
        ::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        REDFISH_LOG("Error opening the config file");
        return false;
    }
    const std::string request = "Olvex_OS_PASSTHROUGH_IP=" + m_controllerAddress + "\n" +
                                "OS_MAPPED_STATIC_IP=" + host + "\n";
    // fchmod sets the mode to exactly 0600, whatever the umask left. The request only counts when
    // every byte was written and the close succeeded.
    const bool written =
        ::fchmod(fd, 0600) == 0 && quon::pathwalk::write_whole_or_error(fd, request) == 0;
    const bool closed = ::close(fd) == 0;
    // The request file is replaced only by a complete request; on any failure the partial aside
    // file is removed.
    if (!written || !closed || ::rename(aside.c_str(), requestFile.c_str()) != 0) {
        ::unlink(aside.c_str());
        REDFISH_LOG("Error opening the config file");
        return false;
    }

    bool answered = false;
    // Each check sleeps first, so the earliest answer is seen after 5 s, and the last check comes
    // at 24 × 5000 ms = 120 s.
    for (int check = 0; check < kDaemonChecks && !answered; ++check) {
        quon::platform::sleep_ms(kDaemonCheckIntervalMs);
        answered = Exists(completionFile);
    }
    if (!answered) {
        REDFISH_LOG("No answer from the host daemon within %d s",
                    static_cast<int>(kDaemonChecks * kDaemonCheckIntervalMs / 1000));
        return false;
    }
    const int status = ReadDaemonStatus(completionFile);
    REDFISH_LOG("Satus of action performed by daemon %d", status);
    ::unlink(completionFile.c_str());
    return status == 0;
}

bool WYRESXiVirtualSwitchManager::RunCommand(const std::vector<std::string>& argv,
                                             std::string& output) {
    std::string collected;
    const int status = quon::platform::run_program(argv, &collected);
    // The output is appended, not replaced: a method that runs several commands logs the output of
    // all of them.
    output += collected;
    // -1 means the program could not be run. A program ended by a signal fails WIFEXITED and
    // counts as a failure.
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool WYRESXiVirtualSwitchManager::CreateUsbnicVSwitch() {
    std::string output;
    const std::string name = std::string("--vswitch-name=") + kSwitch;
    // Each step stops at its first failing command and does not undo the earlier ones;
    // SetUpUsbnicEnvironment does the removal.
    if (!RunCommand(Esxcli({"network", "vswitch", "standard", "add", name}), output)) {
        REDFISH_LOG("Error to create vSwitch (%s)", output.c_str());
        return false;
    }
    if (!RunCommand(Esxcli({"network", "vswitch", "standard", "uplink", "add",
                            std::string("--uplink-name=") + kUplink, name}),
                    output)) {
        REDFISH_LOG("Error to add uplink (%s)", output.c_str());
        return false;
    }
    if (!RunCommand(Esxcli({"network", "vswitch", "standard", "portgroup", "add",
                            std::string("--portgroup-name=") + kPortGroup, name}),
                    output)) {
        REDFISH_LOG("Error to create port group (%s)", output.c_str());
        return false;
    }
    REDFISH_LOG("Successfully created vSwitch, uplink added and created port group.");
    return true;
}

bool WYRESXiVirtualSwitchManager::SetUsbnicVSwitchPolicies() {
    std::string output;
    if (!RunCommand(Esxcli({"network", "vswitch", "standard", "portgroup", "policy", "security",
                            "set", "-u", "-p", kPortGroup}),
                    output)) {
        REDFISH_LOG("Error to add portgroup policy (%s)", output.c_str());
        return false;
    }
    if (!RunCommand(Esxcli({"network", "vswitch", "standard", "policy", "security", "set", "-v",
                            kSwitch, "-f", "false", "-m", "false"}),
                    output)) {
        REDFISH_LOG("Error to add policy (%s)", output.c_str());
        return false;
    }
    if (!RunCommand(Esxcli({"network", "vswitch", "standard", "policy", "failover", "set",
                            std::string("-a=") + kUplink, "-v", kSwitch}),
                    output)) {
        REDFISH_LOG("Error to add failover policy (%s)", output.c_str());
        return false;
    }
    REDFISH_LOG("Successfully added standard policy to vSwitch.");
    return true;
}

bool WYRESXiVirtualSwitchManager::AddUsbnicVmknic() {
    std::string output;
    const std::string host = EsxiMappedHostAddress(m_controllerAddress);
    // An empty mapped address skips the command, so the log then shows empty output.
    if (host.empty() ||
        !RunCommand(Vmknic({"-a", "-p", kPortGroup, "-i", host, "-n", kNetmask}), output)) {
        REDFISH_LOG("Error to add IP vSwitch (%s)", output.c_str());
        return false;
    }
    REDFISH_LOG("Successfully added static IP to vSwitch");
    return true;
}

bool WYRESXiVirtualSwitchManager::RemoveUsbnicVSwitch() {
    std::string output;
    // The results are ignored. The vmknic, the port group and then the switch are removed in that
    // order, each before what it sits on; a part that is already missing only fails its own
    // command.
    RunCommand(Vmknic({"-d", "-p", kPortGroup}), output);
    RunCommand(Esxcli({"network", "vswitch", "standard", "portgroup", "remove",
                       std::string("--portgroup-name=") + kPortGroup,
                       std::string("--vswitch-name=") + kSwitch}),
               output);
    RunCommand(Esxcli({"network", "vswitch", "standard", "remove",
                       std::string("--vswitch-name=") + kSwitch}),
               output);
    return true;
}

bool WYRESXiVirtualSwitchManager::ValidateUsbnicVSwitch() {
    std::string named;
    std::string all;
    // The list is searched here instead of through a pipe into egrep.
    const bool valid = RunCommand(Esxcli({"network", "vswitch", "standard", "list",
                                          std::string("--vswitch-name=") + kSwitch}),
                                  named) &&
                       RunCommand(Esxcli({"network", "vswitch", "standard", "list"}), all) &&
                       all.find(kUplink) != std::string::npos &&
                       all.find(kPortGroup) != std::string::npos;
    if (valid) {
        REDFISH_LOG("Successfully vSwitch validated.");
        return true;
    }
    // Rebuilt once; a second failure is the caller's answer.
    REDFISH_LOG("Re-configure vSwitch configuration to create communication env.");
    RemoveUsbnicVSwitch();
    const bool rebuilt = SetUpUsbnicEnvironment();
    // The pause follows the rebuild whether or not it succeeded.
    quon::platform::sleep_ms(kReconfigureSettleMs);
    return rebuilt;
}

bool WYRESXiVirtualSwitchManager::SetUpUsbnicEnvironment() {
    REDFISH_LOG("Setting up the environment for usbnic channel.");
    if (!CreateUsbnicVSwitch() || !SetUsbnicVSwitchPolicies() || !AddUsbnicVmknic()) {
        REDFISH_LOG("Error while setting up environment.");
        RemoveUsbnicVSwitch();
        return false;
    }
    REDFISH_LOG("Successfully created environment.");
    return true;
}

bool WYRESXiVirtualSwitchManager::WaitForUsbnicDevice() {
    // Vendor and product in four hex digits each, joined by a colon, as lsusb -d takes them.
    char id[16];
    std::snprintf(id, sizeof id, "%04x:%04x", quon::redfish::kUsbnicVendorId,
                  quon::redfish::kUsbnicProductId);
    std::string output;
    // Each round sleeps first: at most 6 × 2000 ms = 12 s. The output builds up over the rounds,
    // so the timeout log shows all of it.
    for (int round = 0; round < kDeviceChecks; ++round) {
        quon::platform::sleep_ms(kDeviceCheckIntervalMs);
        // lsusb filters by the identifier itself and fails when nothing matches.
        if (RunCommand({quon::platform::system_program("lsusb"), "-d", id}, output)) {
            REDFISH_LOG("USB-NIC IP Address mapped to host OS");
            return true;
        }
    }
    REDFISH_LOG("Time out for usbnic ip mapping to host os; %s", output.c_str());
    return false;
}
