// The three version reports: the framework version of the runner (-fv), the
// installer version (-iv, not available on this platform) and the package
// version (-v: the runner's version line, the maker's notice and Version.txt).
// Also the SMBIOS identity record that validation logs.
#pragma once

#include <string>

#include "core/result_codes.h"

namespace quon {

// "Update Package version : 26.03.00.38"
std::string get_framework_version_text();
// "Update Package 26.03.00 (BLD_38) "
std::string get_package_version_heading();
// "QAF Installer version : Not Available"
std::string get_installer_version_text();

// -fv: prints the framework version line; 0.
ResultCode get_is_framework_version(bool quiet);
// -iv: prints the installer version text unless quiet; 0.
ResultCode get_is_installer_version(bool quiet);
// -v: the version text with Version.txt, passed through the branding rewrite;
// printed with quiet, else shown in the pager. 0, or 1 on any failure.
ResultCode get_is_version(bool quiet);

// The system's SMBIOS identity as validation reads it from smbios_inv.xml.
struct SMBIOSInformation {
    std::string bios_version;
    std::string system_id;
    std::string service_tag;
    std::string product_name;
    std::string oem_name;
    std::string vendor_name;
};

// SMBIOSInformation { bios_version: "..", ... } on one line, or with one
// field per line indented by four blanks (the form validation logs).
std::string debug_text(const SMBIOSInformation& info, bool multi_line);

}  // namespace quon
