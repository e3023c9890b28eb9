// STAND-IN until the IPMI library and the SMBIOS reader land: the answers of a
// server without an IPMI device and without readable SMBIOS tables.
#include <cstdio>

#include "quon/library_side.h"

extern "C" {

bool InitIPMILibrary(void) { return false; }
bool UnInitIPMILibrary(void) { return true; }
bool send_olvex_reset_cmd(void) { return false; }
LockdownStatus getlockdownstatus(void) { return LockdownStatus{false, 0}; }
int GetPMStatus(void) { return 0; }
char* GetProductName(void) { return nullptr; }
char* GetDefaultProductName(void) { return nullptr; }
char* GetDefaultSystemID(void) { return nullptr; }
bool check_is_system_K17_or_higher(void) { return false; }
int EndSecureUpdate(uint16_t*) { return 257; }
int ClosePivelSession(uint16_t*) { return 257; }
int GetBrandInformationPath(void) { return 0; }

// No table: the document without attributes.
int getsmbiosinventory(void) {
    if (FILE* f = std::fopen("smbios_inv.xml", "w")) {
        std::fputs(
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SMBIOSInventory ></SMBIOSInventory>\n", f);
        std::fclose(f);
    }
    return 1;
}
char* getsmbiosmanufacturername(void) { return nullptr; }
}
