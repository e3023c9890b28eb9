// libFuzzer target over the document readers: package.xml (as raw UTF-16
// bytes and as decoded text), PIEConfig.xml, the inventory, execution and
// SMBIOS documents. Every input goes through every reader.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "documents/execution.h"
#include "documents/inventory.h"
#include "documents/package_descriptor.h"
#include "documents/pieconfig.h"
#include "documents/smbios_inventory.h"
#include "documents/xml_pull_reader.h"
#include "libside/library_side.h"

namespace {

// The branding refresh without a controller: leaves the text as it is.
class QuietLibrarySide final : public quon::LibrarySide {
  public:
    void get_sebrand_details(std::string&) override {}
    std::uint32_t generate_smbios_inventory() override { return 1; }
    bool get_is_system_k17_or_higher() override { return false; }
    void send_bmc_reset_cmd() override {}
    void get_activation_rule_msg(std::string&) override {}
    bool is_locked() override { return false; }
    quon::SEBrandType branding_type() override { return quon::SEBrandType::SEBTDefault; }
    std::int32_t get_activation_rule_details() override { return 0; }
    std::uint8_t get_ipmi_pm_details() override { return 0x0F; }
    std::int32_t get_redfish_pm_details() override { return 0x0F; }
    std::int32_t usbnic_get_status() override { return 2; }
    std::int32_t usbnic_enable() override { return 0; }
    std::int32_t usbnic_disable() override { return 0; }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static QuietLibrarySide quiet;
    quon::set_library_side(&quiet);
    // The execution reader prints syntax errors on standard output.
    int null_fd = ::open("/dev/null", O_WRONLY);
    if (null_fd >= 0) ::dup2(null_fd, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string text(bytes);

    if (auto decoded = quon::decode_package_xml_bytes(bytes)) {
        (void)quon::update_brand_details(*decoded);
    }
    (void)quon::update_brand_details(text);

    (void)quon::parse_pieconfig_text(text);

    {
        quon::xml::PullReader reader(text);
        (void)quon::parse_inventory_events(reader);
    }
    {
        quon::xml::PullReader reader(text);
        (void)quon::parse_update_xml(reader);
    }
    (void)quon::parse_smbios_inventory_bytes(bytes);
    return 0;
}
