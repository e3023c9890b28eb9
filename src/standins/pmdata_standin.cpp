// STAND-IN until the identity-module collector lands: with no controller no
// control file is copied, so the four permission flags keep their starting values.
#include "quon/library_side.h"

extern "C" uint8_t GetIPMIPMDetails(void) {
    return ALLOW_UPDATES_BIT | ALLOW_BIOS_UPDATE_BIT | ALLOW_OLVEX_UPDATE_BIT | ALLOW_ZM_UPDATE_BIT;
}
