/*
 * Runs a USB-NIC object's Linux enable flow, or the function a test stored in its place.
 */
#include "redfish/usbnic_linux_flow.h"

#include <functional>
#include <utility>

#include "redfish/WYRImplUsbnicInterface.h"
#include "redfish/testing_hooks.h"

namespace {

std::function<int(WYRImplUsbnicInterface&, std::uint8_t&)>& FlowOverride() {
    // Function-local, so it is built on first use and stays empty until a test sets it.
    static std::function<int(WYRImplUsbnicInterface&, std::uint8_t&)> flow;
    return flow;
}

}  // namespace

namespace quon::redfish {

int RunUsbnicLinuxFlow(WYRImplUsbnicInterface& usbnic, std::uint8_t& enabled) {
    // The stored function's result and enabled value are passed back unchanged.
    if (const auto& flow = FlowOverride()) return flow(usbnic, enabled);
    return usbnic.EnableUsbnicLinux(enabled);
}

}  // namespace quon::redfish

namespace quon::redfish::testing {

void set_usbnic_linux_flow_for_testing(
    std::function<int(WYRImplUsbnicInterface&, std::uint8_t&)> flow) {
    FlowOverride() = std::move(flow);
}

}  // namespace quon::redfish::testing
