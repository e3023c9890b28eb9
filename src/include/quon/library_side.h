/*
 * The library side's exported entry points.
 *
 * The runner side (package runner, document readers and actions, lockdown and
 * branding manager) reaches the library side (base library, IPMI and SMBIOS,
 * secure-update disk, activation-rule engine, Redfish) only through these plain
 * functions. None of them throws. Texts returned as char* are NUL-terminated and
 * allocated with malloc; the caller frees them, except the activation-rule
 * message, which stays owned by the rule engine.
 */
#ifndef QUON_LIBRARY_SIDE_H
#define QUON_LIBRARY_SIDE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Activation-rule engine --------------------------------------------- */

/* Requirement bits of get_activation_rule_details. */
#define ACTIVATION_BMC_RESET 1
#define ACTIVATION_POWER_CYCLE 2
#define ACTIVATION_REBOOT 4

int32_t get_activation_rule_details(void);
char* get_activation_rule_message(void);
void free_activation_rule_message(void);

/* ---- IPMI brand, lockdown and generation entry points -------------------- */

/* The lockdown pair kept between queries; `answered` is false when this query
 * failed (no usable answer), so that the pair is an earlier query's. */
typedef struct LockdownStatus {
    bool locked;
    uint64_t code;
    bool answered;
} LockdownStatus;

bool InitIPMILibrary(void);
bool UnInitIPMILibrary(void);
bool send_olvex_reset_cmd(void);
LockdownStatus getlockdownstatus(void);
int GetPMStatus(void);
char* GetProductName(void);
char* GetDefaultProductName(void);
char* GetDefaultSystemID(void);
bool check_is_system_K17_or_higher(void);
/* The server's generation as the controller tells it: 1 K17 or later, 0
 * earlier; -2 when the controller told none (no answer, a refusal or an
 * answer cut short), which counts as earlier; -1 when the run is stopping and
 * the query was refused or its wait given up. */
int32_t check_system_generation(void);
int EndSecureUpdate(uint16_t* id);
int ClosePivelSession(uint16_t* id);
int GetBrandInformationPath(void);

/* ---- SMBIOS inventory ---------------------------------------------------- */

/* Writes smbios_inv.xml into the current directory: 1 written, 0 when it
 * could not be (getsmbiosinventory_failure says why). */
int getsmbiosinventory(void);
/* Why the last getsmbiosinventory could not write the document (the system's
 * error text), or NULL when it wrote it; the caller frees it. */
char* getsmbiosinventory_failure(void);
char* getsmbiosmanufacturername(void);

/* ---- Identity-module permissions (servers before K17) -------------------- */

#define ALLOW_UPDATES_BIT 0x01
#define ALLOW_BIOS_UPDATE_BIT 0x02
#define ALLOW_OLVEX_UPDATE_BIT 0x04
#define ALLOW_ZM_UPDATE_BIT 0x08

uint8_t GetIPMIPMDetails(void);

/* ---- Redfish permissions and USB-NIC (K17 and later) --------------------- */

int32_t GetRedfishPMDetails(void);
int32_t usbnic_get_status(void);
int32_t usbnic_enable(void);
int32_t usbnic_disable(void);
/* 1 when the USB-NIC is on and a run that has ended left it so (killed before
 * it switched it off again): from now on it counts as switched on by this
 * process, and usbnic_disable switches it off. 0 otherwise. */
int32_t usbnic_take_over_abandoned(void);
/* Why a switch-on of the USB-NIC was not sent (its record could not be
 * written), or NULL; each reason is handed out once. The caller frees it. */
char* usbnic_switch_on_refusal(void);

/* ---- Stop ------------------------------------------------------------------ */

/* Asks every wait, transfer and retry of the library side to give up, so that
 * a run told to end (SIGTERM, SIGHUP) reaches its shut-down at once. Only
 * async-signal-safe work: callable from a signal handler. */
void request_library_stop(void);

#ifdef __cplusplus
}
#endif

#endif /* QUON_LIBRARY_SIDE_H */
