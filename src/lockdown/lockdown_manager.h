// The lockdown and branding manager: the runner side's window onto the
// management controller and the SMBIOS tables. It keeps PM_STATIC_STRUCT, the
// process-wide branding and lockdown record, and calls the library side only
// through the exported C functions.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace quon {

enum class SEBrandType : std::uint8_t {
    SEBTDefault = 0,
    SEBTDebrand = 1,
    SEBTStringRebrand = 2,
    SEBTCompleteRebrand = 3,
    SEBTQuonbrand = 4,
    SEBTUnAvailable = 5,
};

enum class SEBrandInfoStatus : std::uint8_t {
    SEBISAvailable = 0,
    SEBISUnavailable = 1,
    SEBISIPMISubSystemFailure = 2,
};

// The server's branding and lockdown record.
struct SEBrandInfo {
    bool is_initialized = false;
    SEBrandInfoStatus brand_info_status = SEBrandInfoStatus::SEBISUnavailable;
    SEBrandType branding_type = SEBrandType::SEBTDefault;
    std::string manufacturer_name;
    std::string system_id;
    std::string product_name;
    std::string default_product_name;
    std::string branding_information_path;
    std::string url;
    std::string legal_name;
    bool is_locked = false;
    std::int32_t ipmi_driver_error = 0;
    bool branding_information_populated = false;
    std::int32_t product_code = 7;
};

// The record behind its mutex; every access takes the mutex for one field.
struct PmStaticStruct {
    std::mutex mutex;
    SEBrandInfo info;
};

// The process-wide record, created with the initial values on first access and
// never destroyed.
PmStaticStruct& PM_STATIC_STRUCT();

// The record as one log line: "SEBrandInfo { is_initialized: true, ... }".
std::string describe_sebrand_info(const SEBrandInfo& info);

void get_sebrand_details(std::string& text);
std::string get_default_product_name();
// What generate_smbios_inventory found.
struct SmbiosInventoryResult {
    // 1: smbios_inv.xml is in the extraction folder (found or written);
    // 0: it could not be written.
    std::uint32_t code = 1;
    // When it could not be written: "The SMBIOS inventory document PATH could
    // not be written: CAUSE"; empty otherwise.
    std::string failure;
};
SmbiosInventoryResult generate_smbios_inventory();
// The server's generation. The controller is asked each time; a query it
// does not answer counts as earlier than K17, and is not an answer. Once the
// run is ending and the controller is no longer asked (or its answer is given
// up), the answer an earlier query of the run had stands, and without one
// the generation is not known.
enum class ServerGeneration : std::uint8_t { EarlierThanK17, K17OrLater, NotKnown };
ServerGeneration get_is_system_k17_or_higher();
void send_bmc_reset_cmd();
void get_activation_rule_msg(std::string& text);

// Field reads of PM_STATIC_STRUCT, each under its mutex.
bool pm_is_locked();
SEBrandType pm_branding_type();

namespace testing {
// Forgets the generation learnt by earlier queries, as in a fresh process.
void reset_server_generation_for_testing();
}  // namespace testing

}  // namespace quon
