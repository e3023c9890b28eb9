// What redfish-client prints: one JSON object per line on standard output,
// each written and flushed whole, so that a reader of a run that ended early
// still finds whole records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class IWYRDeviceInfo;
class IWYRRedfishUpdateJobMessage;

namespace quon::client {

// {"device":{"name":..,"elementName":..,"version":..,"componentId":..,
//  "componentType":..,"identityKind":N,"pciIds":{"DeviceID":..,
//  "SubDeviceID":..,"VendorID":..,"SubVendorID":..}}}
void PrintDevice(IWYRDeviceInfo& device);
// {"message":..,"messageId":..}
void PrintJobMessage(IWYRRedfishUpdateJobMessage& message);
// {"locked":N}
void PrintLocked(unsigned locked);
// {"usbnic":{"code":N,"address":..,"port":N,"interface":..}}
void PrintUsbnic(int code, const std::string& address, std::uint32_t port,
                 const std::string& interfaceName);
// {"usbnic_off":N}
void PrintUsbnicOff(int code);
// {"sleep_ms":N}
void PrintSleep(std::uint64_t milliseconds);
// {"refused":"ipmi","path":..} or {"refused":"program","argv":[..]}
void PrintRefusedIpmi(const std::string& path);
void PrintRefusedProgram(const std::vector<std::string>& argv);
// The last line: {"operation":..,"code":N}, with "step" naming the set-up
// step that failed when the operation itself never ran.
void PrintOutcome(const std::string& operation, int code, const std::string& step = {});

}  // namespace quon::client
