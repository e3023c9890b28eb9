// Package validation: does the package apply to this server (system,
// operating system, devices, dependencies)? Writes validation.xml.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "documents/invoker_context.h"

namespace quon {

struct ValidationResult {
    // 0 valid, 5 not applicable, 4 hard and 13 soft dependency not met; 1 when
    // smbios_inv.xml or validation.xml could not be written (no verdict: the
    // text says why)
    std::uint8_t code = 0;
    std::string text;  // the console text of the verdict
};

// Reads package.xml, vx_inv.xml and smbios_inv.xml of the current directory
// (the extraction folder), leaves its findings in context.validation and
// always writes validation.xml there.
ValidationResult validate_package(InvokerContext& context);

// The operating-system check: the package's entries that the installed
// system (the inventory's first) satisfies; false when it fails.
bool get_valid_os(ValidationData& validation);

struct ValidationTexts {
    std::string message;  // the verdict for the console
    std::string details;  // dependency findings for the support log
    // validation.xml could not be written: "The validation document PATH could
    // not be written: CAUSE"; empty when it was.
    std::string write_failure;
};

// Writes validation.xml into the current directory from `validation` alone
// and hands the device versions to the logger.
ValidationTexts create_validation_xml(const ValidationData& validation);

// Maker's download address that the dependency findings point to.
inline constexpr const char* kDownloadAddress = "https://downloads.quon.example/";

}  // namespace quon
