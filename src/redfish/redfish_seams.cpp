/*
 * Gives each host path the USB-NIC code reads as the path a test set, or as the fixed one while
 * none is set, and holds a test's fixed answer for the IPv6 loopback probe. All of it lives in one
 * Seams instance, and every getter and setter takes its mutex, so tests may move paths while other
 * threads read them.
 */
#include "redfish/redfish_seams.h"

#include <mutex>

#include "redfish/testing_hooks.h"

namespace quon::redfish {
namespace {

constexpr char kRequestFile[] = "/scratch/opt/quon/quon_qaf/.USBNIC_EnableConfigFile.txt";
constexpr char kCompletionFile[] =
    "/scratch/opt/quon/quon_qaf/.USBNIC_EnableConfigFileCompleted.txt";
constexpr char kUsbnetSysfsDir[] = "/sys/module/usbnet";
constexpr char kUsbnicRecordFile[] = "/var/log/quon/updatepackage/.usbnic";

// An empty string means "not moved": the getter answers the fixed path.
struct Seams {
    std::mutex mutex;
    std::string request;
    std::string completion;
    std::string usbnet;
    std::string usbnicRecord;
    std::optional<bool> ipv6;
};

Seams& seams() {
    // Built on first use, so the first caller of any getter or setter creates it.
    static Seams instance;
    return instance;
}

}  // namespace

std::string esxi_request_file() {
    std::lock_guard lock(seams().mutex);
    return seams().request.empty() ? kRequestFile : seams().request;
}

std::string esxi_completion_file() {
    std::lock_guard lock(seams().mutex);
    return seams().completion.empty() ? kCompletionFile : seams().completion;
}

std::string usbnet_sysfs_dir() {
    std::lock_guard lock(seams().mutex);
    return seams().usbnet.empty() ? kUsbnetSysfsDir : seams().usbnet;
}

std::string usbnic_record_file() {
    std::lock_guard lock(seams().mutex);
    return seams().usbnicRecord.empty() ? kUsbnicRecordFile : seams().usbnicRecord;
}

std::optional<bool> ipv6_loopback_override() {
    std::lock_guard lock(seams().mutex);
    return seams().ipv6;
}

namespace testing {

void set_esxi_daemon_files_for_testing(const std::string& request, const std::string& completion) {
    std::lock_guard lock(seams().mutex);
    seams().request = request;
    seams().completion = completion;
}

void set_usbnet_sysfs_dir_for_testing(const std::string& path) {
    std::lock_guard lock(seams().mutex);
    seams().usbnet = path;
}

void set_usbnic_record_file_for_testing(const std::string& path) {
    std::lock_guard lock(seams().mutex);
    seams().usbnicRecord = path;
}

// std::nullopt clears the fixed answer again.
void set_ipv6_loopback_for_testing(std::optional<bool> available) {
    std::lock_guard lock(seams().mutex);
    seams().ipv6 = available;
}

}  // namespace testing
}  // namespace quon::redfish
