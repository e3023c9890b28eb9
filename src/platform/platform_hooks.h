// The host facilities the IPMI library and the platform class reach through one
// seam each: the kernel IPMI device, sleeping, and starting programs. The
// product always uses the real ones; only tests replace them
// (platform/testing_hooks.h), so that no test waits for the controller's real
// pauses or loads kernel modules on the host.
#pragma once

#include <linux/ipmi.h>
#include <time.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quon::platform {

// The calls the IPMI library makes on the kernel IPMI device.
class IpmiDevice {
  public:
    virtual ~IpmiDevice() = default;
    // Opens the device read-write: a descriptor (0 included), or -1 with errno.
    virtual int Open(const char* path) = 0;
    virtual void Close(int fd) = 0;
    // IPMICTL_SEND_COMMAND: 0, or -1 with errno.
    virtual int Send(int fd, ipmi_req& request) = 0;
    // Waits until the descriptor has something to read: above 0 when the wait
    // saw activity (`readable` says whether it was on the descriptor), 0 on
    // time-out, -1 with errno on failure.
    virtual int Wait(int fd, const timespec& timeout, bool& readable) = 0;
    // IPMICTL_RECEIVE_MSG_TRUNC: 0, or -1 with errno; EMSGSIZE leaves the
    // truncated message in `received`, as the driver does.
    virtual int Receive(int fd, ipmi_recv& received) = 0;
};

// The process's IPMI device: the kernel driver unless a test replaced it.
IpmiDevice& ipmi_device();

// Sleeps whole seconds plus the remainder in nanoseconds.
void sleep_ms(std::uint64_t milliseconds);

// Starts argv[0] (an absolute path) with the remaining words as arguments, no
// shell, standard input and error on /dev/null. The child's standard output
// goes to `output` when it is given, else to /dev/null. Returns the raw wait
// status, or -1 when the program could not be started or waited for.
int run_program(const std::vector<std::string>& argv, std::string* output = nullptr);

// Starts the program without waiting for it (the program is reparented so no
// zombie stays behind). 0 when it was started, -1 otherwise.
int start_program_in_background(const std::vector<std::string>& argv);

// The absolute path of a system tool ("lsmod", "modprobe", ...): the first of
// /usr/sbin, /sbin, /usr/bin, /bin that holds an executable of that name, else
// the name under /usr/sbin (whose start then fails).
std::string system_program(std::string_view name);

// The words of a command text joined with single blanks, for trace lines.
std::string command_text(const std::vector<std::string>& argv);

// The system name that uname reports ("Linux", "VMkernel" on ESXi); empty when
// uname fails. Tests move it through base/testing_hooks.h.
std::string system_name();

// True on VMware ESXi: the system name is "VMkernel", compared without case.
bool is_esxi_system();

// The places the SMBIOS reader reads its tables from.
struct SmbiosSources {
    std::string entry_point_file = "/sys/firmware/dmi/tables/smbios_entry_point";
    std::string table_file = "/sys/firmware/dmi/tables/DMI";
    std::string memory_device = "/dev/mem";
    std::string esxi_device = "/dev/char/mem/smbios";
};
SmbiosSources smbios_sources();

}  // namespace quon::platform
