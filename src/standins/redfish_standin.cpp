// STAND-IN until the Redfish client lands: the answers the Redfish entry points
// give when no controller can be reached.
#include "quon/library_side.h"

extern "C" {

// The controller's kind cannot be read: the four permission bits stay as they
// start (set) and bits 4 (Olvex) and 5 (ready) are clear.
int32_t GetRedfishPMDetails(void) { return 0x0F; }

// The USB-NIC interface object cannot be created without an IPMI device.
int32_t usbnic_get_status(void) { return 2; }
int32_t usbnic_enable(void) { return 0xE000; }
int32_t usbnic_disable(void) { return 0xE000; }
}
