/*
 * Validates an update package against the running system and writes the result as validation.xml.
 * validate_package loads the package descriptor, the device inventory and a freshly generated
 * SMBIOS inventory into the context's ValidationData, optionally narrows the inventory to selected
 * FQDDs, then runs the system, operating-system and device checks in that order, stopping at the
 * first failure. The checks fill ValidationData fields (system_valid, supported_system_names,
 * valid_devices) that create_validation_xml then reads to build the document and the user-facing
 * texts through XmlLines. The returned code is 5 on a failed check, 1 when the SMBIOS inventory or
 * the document cannot be written, else device_check's code.
 */
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "actions/action_steps.h"
#include "actions/dependency_check.h"
#include "actions/inventory.h"
#include "actions/validation.h"
#include "core/logger.h"
#include "core/utility.h"
#include "documents/package_descriptor.h"
#include "documents/text_files.h"
#include "extractor/version_report.h"
#include "libside/library_side.h"
#include "pathwalk/xml_escape.h"

namespace quon {
namespace {

// The validation document's writer: every element on its own line, two blanks
// per level, empty elements as "<Name ... />", text on its element's line.
class XmlLines {
  public:
    using Attributes = std::vector<std::pair<std::string, std::string>>;

    // The declaration is the only text without a leading newline; line() puts every later element
    // on a new line, so the document ends without a trailing newline.
    XmlLines() { text_ = "<?xml version=\"1.0\" encoding=\"utf-8\"?>"; }

    void start(const std::string& name, const Attributes& attributes = {}) {
        line() += "<" + name + render(attributes) + ">";
        // The name is pushed after the tag is written, so the opening tag sits at the parent's
        // indent and its children one level (two blanks) deeper.
        open_.push_back(name);
    }
    // Empty elements leave the depth unchanged.
    void empty(const std::string& name, const Attributes& attributes) {
        line() += "<" + name + render(attributes) + " />";
    }
    void text_element(const std::string& name, std::string_view content,
                      const Attributes& attributes = {}) {
        line() += "<" + name + render(attributes) + ">" + pathwalk::escape_xml_text(content) +
                  "</" + name + ">";
    }
    // Precondition: a matching start() is still open. Popping before writing puts the closing tag
    // back at its opening tag's indent; in RXVValidation > Device > Application, Application opens
    // and closes at four blanks.
    void end() {
        const std::string name = open_.back();
        open_.pop_back();
        line() += "</" + name + ">";
    }
    const std::string& text() const { return text_; }

  private:
    std::string& line() {
        text_ += "\n";
        text_.append(open_.size() * 2, ' ');
        return text_;
    }
    // Values are escaped for attribute context, names are inserted as given, and attributes keep
    // the vector's order.
    static std::string render(const Attributes& attributes) {
        std::string out;
        for (const auto& [name, value] : attributes)
            out += " " + name + "=\"" + escape_xml_attribute(value) + "\"";
        return out;
    }
    std::string text_;
    std::vector<std::string> open_;
};

// Drops every leading '0' and 'x' character: "0x1028" gives "1028", "0x0001" gives "1", and
// "0x0000" gives an empty string.
std::string strip_leading_zero_x(std::string_view id) {
    const auto first = id.find_first_not_of("0x");
    return first == std::string_view::npos ? std::string() : std::string(id.substr(first));
}

// One unmet dependency: a user-facing message and a line with its download location.
struct Finding {
    std::string message;
    std::string download;
};

// The outcome for one device: type and result become the Validation element's attributes, text its
// Message.
struct Verdict {
    std::string type;
    std::string text;
    bool result = false;
};

// Checks one dependency against every inventory device, not only `device`, and appends a finding
// for each device of the same component type and ID whose comparison with the required version
// yields Greater; if no such device exists at all, one not-found finding is added. Soft
// dependencies name the software by the device's display, hard ones by the dependency's component
// type.
void add_findings(const Dependency& dep, bool soft, const InventoryDevice& device,
                  const RXVInventory& inventory, std::vector<Finding>& findings) {
    const std::string download = " DownloadPath: " + std::string(kDownloadAddress) + dep.path;
    bool found = false;
    for (const auto& inv : inventory.devices) {
        if (inv.component_type != dep.componentType || inv.component_id != dep.componentID)
            continue;
        found = true;
        // Greater is the outcome device_verdict reads as the package being newer than the
        // installed version, so here it marks an installed version below the requirement.
        if (version_compare(inv.version, dep.version) != VersionOrder::Greater) continue;
        if (soft) {
            findings.push_back(
                {"The prerequisite software version for this update was not found: \n   Software "
                 "Name: " +
                     device.display + " \n   Current version: " + inv.version +
                     " \n   Required version: " + dep.version,
                 download});
        } else {
            findings.push_back(
                {"The Update process cannot proceed till the following requirements are met. \n   "
                 "Software Name: " +
                     dep.componentType + " \n   Current version: " + inv.version +
                     " \n   Required version:  " + dep.version,
                 download});
        }
    }
    // Any device with the type and ID suppresses the not-found finding, even when its version
    // already satisfies the requirement.
    if (found) return;
    // The two not-found texts differ only in whether Required Version starts on its own line.
    if (soft) {
        findings.push_back(
            {"The software to be updated was not found. Install the following software, and then "
             "retry the update. \n   Software Name: " +
                 dep.componentType + "   Required Version: " + dep.version,
             download});
    } else {
        findings.push_back(
            {"The software to be updated was not found. Install the following software, and then "
             "retry the update. \n   Software Name: " +
                 dep.componentType + " \n   Required Version: " + dep.version,
             download});
    }
}

// Classifies one valid device against the package's vendor version. A device of another component
// type gets an empty type and text with result false. Mismatched revision letters are checked
// before any version comparison.
Verdict device_verdict(const SoftwareComponent& package, const InventoryDevice& device, int state) {
    const std::string& installed = device.version;
    const std::string& packaged = package.vendorVersion;
    const std::string& application = device.application_display;
    if (device.component_type != package.component_type.value) return Verdict{"", "", false};

    // A version whose first character is 'X' or 'A' carries a revision type; only when both carry
    // one and the letters differ, e.g. installed "X01" and packaged "A02", is the update refused
    // as soft.
    auto revision = [](const std::string& v) {
        return !v.empty() && (v.front() == 'X' || v.front() == 'A');
    };
    if (revision(installed) && revision(packaged) && installed.front() != packaged.front()) {
        return Verdict{"soft",
                       "Currently installed revision type " + installed +
                           " and Update Package revision type " + packaged + " do not match.",
                       false};
    }

    const std::string spaced = " \n   Software application name: " + application +
                               " \n   Package version: " + packaged +
                               " \n   Installed version: " + installed;
    // Greater is read as the package being newer: it is the only outcome that yields result true.
    switch (version_compare(installed, packaged)) {
        case VersionOrder::Greater:
            // An installed version of "0" means nothing is installed, giving the install verdict
            // instead of info.
            if (installed == "0") {
                return Verdict{"install",
                               " No version of this Update Package is currently installed. \n   "
                               "Software application name: " +
                                   application + " \n   Package version: " + packaged,
                               true};
            }
            return Verdict{"info",
                           " The version of this Update Package is newer than the currently "
                           "installed version." +
                               spaced,
                           true};
        case VersionOrder::Equal:
        case VersionOrder::Less: {
            // State 1, where at least one valid device has the package newer, keeps the blank
            // before each line break; other states drop it, and the wording is otherwise the same.
            const std::string lines = state == 1
                                          ? spaced
                                          : "\n   Software application name: " + application +
                                                "\n   Package version: " + packaged +
                                                "\n   Installed version: " + installed;
            // Compared again only to choose the wording; Equal and Less share the soft, false
            // verdict.
            const bool equal = version_compare(installed, packaged) == VersionOrder::Equal;
            return Verdict{"soft",
                           std::string(equal ? "The version of this Update Package is the same as "
                                               "the currently installed version."
                                             : "The version of this Update Package is older than "
                                               "the currently installed version.") +
                               lines,
                           false};
        }
    }
    // Reached only if version_compare yields a value outside the three handled ones.
    return Verdict{};
}

// The record validation logs is the version report's SMBIOSInformation.
std::string smbios_debug_form(const SMBIOSInventory& s) {
    const SMBIOSInformation info{s.bios_version, s.system_id, s.service_tag,
                                 s.product_name, s.oem_name,  s.vendor_name};
    return debug_text(info, /*multi_line=*/true);
}

// SMBIOS data counts as available when any one of the six fields is set.
bool all_empty(const SMBIOSInventory& s) {
    return s.bios_version.empty() && s.system_id.empty() && s.service_tag.empty() &&
           s.product_name.empty() && s.vendor_name.empty() && s.oem_name.empty();
}

// Matches the SMBIOS system ID against the package's supported brands, after checking that some
// SMBIOS field is set and the package is not default. Each brand visited appends its own and its
// models' display names to supported_system_names before the match test, so on success the list
// holds names only up to the matching brand, and the first matching brand ends the walk. With no
// brands it returns false without touching system_valid.
bool system_check(ValidationData& v) {
    if (all_empty(v.smbios)) {
        debug("Bios info not available");
        return false;
    }
    if (v.package == SoftwareComponent{}) {
        debug("Package.xml info not available");
        return false;
    }
    // Only a lowercase "0x" prefix is removed, once, before exact comparison with each model's
    // systemID: "0x04D9" compares as "04D9".
    std::string_view system_id = v.smbios.system_id;
    if (system_id.substr(0, 2) == "0x") system_id.remove_prefix(2);
    for (const auto& brand : v.package.supported_systems.brands) {
        // A brand that lists no models matches any system ID.
        const bool matched = brand.models.empty() ||
                             std::any_of(brand.models.begin(), brand.models.end(),
                                         [&](const Model& m) { return m.systemID == system_id; });
        v.supported_system_names.insert(v.supported_system_names.end(), brand.displays.begin(),
                                        brand.displays.end());
        for (const auto& model : brand.models)
            v.supported_system_names.insert(v.supported_system_names.end(), model.displays.begin(),
                                            model.displays.end());
        if (matched) {
            debug("System Validation Successfull");
            v.system_valid = true;
            return true;
        }
        v.system_valid = false;
    }
    return false;
}

// True when one PCI entry of the package device equals the inventory device on all four IDs,
// compared case-insensitively, so "0x10DE" matches "0x10de"; the debug line names only the first
// differing ID of each entry. A package device with no entries gives false.
bool pci_match(const SupportedDevice& pkg, const InventoryDevice& inv) {
    for (const auto& pci : pkg.pci_infos) {
        if (to_upper_ascii(pci.deviceID) != to_upper_ascii(inv.device_id)) {
            debug("PCI Device Id mismatched");
        } else if (to_upper_ascii(pci.vendorID) != to_upper_ascii(inv.vendor_id)) {
            debug("PCI Vendor Id mismatched");
        } else if (to_upper_ascii(pci.subDeviceID) != to_upper_ascii(inv.subdevice_id)) {
            debug("PCI sub Device Id mismatched");
        } else if (to_upper_ascii(pci.subVendorID) != to_upper_ascii(inv.subvendor_id)) {
            debug("PCI sub vendor Id mismatched");
        } else {
            debug("PCI Info validation successful");
            return true;
        }
    }
    return false;
}

// Tries three identities in order: PCI IDs, then component IDs, then unique identifiers. When both
// component IDs are nonzero they decide alone and the unique identifier is never consulted.
bool devices_match(const SupportedDevice& pkg, const InventoryDevice& inv) {
    if (pci_match(pkg, inv)) return true;
    if (pkg.componentID != 0 && inv.component_id != 0) {
        debug("pkg compId " + std::to_string(pkg.componentID) + ", inv compid " +
              std::to_string(inv.component_id));
        if (pkg.componentID == inv.component_id) {
            debug("component validation successful");
            return true;
        }
        debug("component Id mismatched");
        return false;
    }
    debug("pkg unique Identifier " + pkg.uniqueIdentifiers + ", inv unique Identifier " +
          inv.unique_identifier);
    // An empty package identifier never matches, not even an empty inventory identifier.
    if (pkg.uniqueIdentifiers.empty()) {
        debug("unique identifier empty");
        return false;
    }
    if (pkg.uniqueIdentifiers == inv.unique_identifier) {
        debug("unique Identifier validation successful");
        return true;
    }
    debug("unique identifier mismatched");
    return false;
}

// 0 when at least one device matched, else 5.
std::uint8_t device_validation(ValidationData& v) {
    // A default inventory or package fails validation before any matching is tried.
    if (v.inventory == RXVInventory{}) {
        debug("inventory info not available");
        return 5;
    }
    if (v.package == SoftwareComponent{}) {
        debug("Package.xml info not available");
        return 5;
    }
    std::vector<ValidDevice> valid;
    // Each inventory device pairs with the first package device it matches, so it appears at most
    // once, while one package device may pair with many inventory devices.
    for (const auto& inv : v.inventory.devices) {
        for (const auto& pkg : v.package.supported_devices) {
            if (devices_match(pkg, inv)) {
                valid.push_back(ValidDevice{pkg, inv});
                break;
            }
        }
    }
    // valid_devices is replaced, not appended to, on every run.
    v.valid_devices = std::move(valid);
    if (v.valid_devices.empty()) {
        debug("Device Validation unSuccessfull");
        return 5;
    }
    debug("Device Validation Successfull");
    return 0;
}

}  // namespace

// Builds validation.xml from the checks' results, plus the message texts returned to the caller. A
// failed system check, then a failed OS check, produce a single qualification failure; otherwise
// each valid device gets a Device element and a verdict, and the texts collect verdicts and
// dependency findings. It also publishes the device update list through set_device_updates. A
// failure to write the file is reported in write_failure, not thrown.
ValidationTexts create_validation_xml(const ValidationData& v) {
    debug("Validation xml Creation");
    XmlLines xml;
    ValidationTexts texts;
    xml.start("RXVValidation", {{"lang", "en"}});
    xml.empty("System", {{"systemID", v.smbios.system_id}});

    // Closes both the Validation and the root element, so nothing may be added after it; message
    // and details get the same text.
    auto failure = [&](const std::string& message) {
        xml.start("Validation", {{"result", "false"}, {"type", "qualification"}});
        xml.text_element("Message", message);
        xml.end();
        xml.end();
        texts.message = message;
        texts.details = message;
    };

    if (!v.system_valid) {
        debug("Product_name : " + v.smbios.product_name + ", Display list " +
              debug_string(v.supported_system_names));
        std::string message = "This Update Package is not compatible with your system.";
        // Without a product name the message is only the first sentence, even when supported names
        // are known.
        if (!v.smbios.product_name.empty()) {
            message += "\n\nYour system: " + v.smbios.product_name;
            if (!v.supported_system_names.empty()) {
                message += "\n\nSystem(s) supported by this package: ";
                // supported_system_names can repeat a name across brands and models; each is
                // listed once, in first-seen order, followed by a blank.
                std::vector<std::string> seen;
                for (const auto& d : v.supported_system_names) {
                    if (std::find(seen.begin(), seen.end(), d.cdata) != seen.end()) continue;
                    seen.push_back(d.cdata);
                    message += d.cdata + " ";
                }
            }
        }
        failure(message);
    } else {
        // Operating systems are written before the OS verdict, so they appear on the OS failure
        // path too.
        for (const auto& os : v.valid_operating_systems) {
            xml.empty("OperatingSystem", {{"buildNumber", os.buildNumber},
                                          {"spMinorVersion", os.spMinorVersion},
                                          {"spMajorVersion", os.spMajorVersion},
                                          {"minorVersion", os.minorVersion},
                                          {"majorVersion", os.majorVersion},
                                          {"osArch", os.osArch},
                                          {"osVendor", os.osVendor}});
        }
        if (!v.os_valid) {
            failure("This Update Package cannot be executed under the current operating system.");
        } else {
            const SoftwareComponent& package = v.package;
            // Counts how each valid device's version compares with the package; Greater is the
            // case device_verdict reads as the package being newer.
            int newer = 0, equal = 0, older = 0;
            for (const auto& vd : v.valid_devices) {
                switch (version_compare(vd.inventory_device.version, package.vendorVersion)) {
                    case VersionOrder::Greater:
                        ++newer;
                        break;
                    case VersionOrder::Equal:
                        ++equal;
                        break;
                    case VersionOrder::Less:
                        ++older;
                        break;
                }
            }
            // 1 when any device counts as newer; otherwise 2 for only equal, 3 for only older, 4
            // for both, and -1 with no valid devices. One Equal and one Less device give 4; one
            // Greater plus any others give 1.
            const int state = newer >= 1                 ? 1
                              : equal >= 1 && older == 0 ? 2
                              : equal == 0 && older >= 1 ? 3
                              : equal >= 1 && older >= 1 ? 4
                                                         : -1;

            std::vector<DeviceUpdateEntry> updates;
            bool first = true;
            for (const auto& vd : v.valid_devices) {
                const SupportedDevice& s = vd.package_device;
                const InventoryDevice& d = vd.inventory_device;
                // A package device without a display of its own goes by the inventory's name.
                const std::string device_name =
                    s.displays.empty() ? d.display : s.displays.front().cdata;
                // Entries follow valid_devices order and are handed over after the loop.
                updates.push_back(DeviceUpdateEntry{device_name, d.application_display,
                                                    package.vendorVersion, d.version});

                XmlLines::Attributes attrs{{"display", d.display}};
                // A device with a component ID is identified by it alone; otherwise by its four
                // PCI IDs with leading '0' and 'x' characters removed.
                if (d.component_id != 0) {
                    attrs.emplace_back("componentID", std::to_string(d.component_id));
                } else {
                    attrs.emplace_back("vendorID", strip_leading_zero_x(d.vendor_id));
                    attrs.emplace_back("deviceID", strip_leading_zero_x(d.device_id));
                    attrs.emplace_back("subVendorID", strip_leading_zero_x(d.subvendor_id));
                    attrs.emplace_back("subDeviceID", strip_leading_zero_x(d.subdevice_id));
                }
                xml.start("Device", attrs);
                xml.start("Application", {{"display", d.application_display},
                                          {"version", d.version},
                                          {"componentType", d.component_type}});
                xml.empty("Package", {{"version", package.vendorVersion}});
                // Closes Application; Device stays open until after its Validation element.
                xml.end();

                std::vector<Finding> findings;
                // Soft dependency findings are gathered before hard ones, so findings.front() is a
                // soft one whenever any exists.
                for (const auto& dep : s.soft_dependencies)
                    add_findings(dep, true, d, v.inventory, findings);
                for (const auto& dep : s.dependencies)
                    add_findings(dep, false, d, v.inventory, findings);

                const Verdict verdict = device_verdict(package, d, state);
                xml.start("Validation",
                          {{"result", verdict.result ? "true" : "false"}, {"type", verdict.type}});
                xml.text_element("Message", verdict.text);
                xml.end();
                // The second end closes Device.
                xml.end();

                // A device with findings always starts a new line and adds only its first finding
                // to the message, while details is cleared and refilled, so it holds only the last
                // such device's findings; each download text follows its message on the next line,
                // with no newline after it.
                if (!findings.empty()) {
                    texts.message += "\n" + verdict.text + "\n" + findings.front().message;
                    texts.details.clear();
                    for (const auto& f : findings) texts.details += f.message + "\n" + f.download;
                } else {
                    // Without findings, only the first device's verdict has no leading line break.
                    texts.message += (first ? "" : "\n") + verdict.text;
                }
                first = false;
            }
            set_device_updates(std::move(updates));
            // Written last under the root, after all Device elements; the following end closes the
            // root.
            xml.text_element("TargetCompareState", std::to_string(state));
            xml.end();
        }
    }

    // The document is written in every outcome, failures included; only an error text from the
    // writer counts as a write failure.
    if (const std::string cause = detail::write_file_or_cause("validation.xml", xml.text());
        !cause.empty()) {
        debug("Failed to create validation.xml : " + cause);
        texts.write_failure = "The validation document " +
                              join_path(get_current_dir(), "validation.xml") +
                              " could not be written: " + cause;
    }
    return texts;
}

// Runs the whole validation for one invocation and records intermediate data in
// context.validation. Unreadable package or inventory files are only logged, leaving those fields
// as they were; a failed SMBIOS generation ends the run with code 1 before anything else.
ValidationResult validate_package(InvokerContext& context) {
    debug("package validation started");
    ValidationData& v = context.validation;

    if (auto package = load_package_xml("package.xml"))
        v.package = std::move(*package);
    else
        debug("Failed to open file with error " + package.error_text());
    if (auto inventory = parse_inventory_xml("vx_inv.xml"))
        v.inventory = std::move(*inventory);
    else
        debug("Failed to open file with error " + inventory.error_text());
    // The SMBIOS inventory file is generated before it is parsed; a parse failure after a
    // successful generation is only logged.
    if (const SmbiosInventoryResult written = library_side().generate_smbios_inventory();
        !written.failure.empty()) {
        // Without it the system check would judge a server without identity.
        log_message(written.failure, LogKind::PackageAndSupportLog);
        return ValidationResult{1, written.failure};
    }
    if (auto smbios = parse_smbios_inventory("smbios_inv.xml")) {
        v.smbios = std::move(*smbios);
        debug(smbios_debug_form(v.smbios));
    } else {
        debug("Failed to open file with error " + smbios.error_text());
    }

    // With a selective list only devices whose lowercased FQDD is in it stay; list entries are
    // compared as they are, so they match only when lowercase. An empty list keeps every device.
    if (!context.selective_update_fqdds.empty()) {
        debug("vec_fqdd list " + std::to_string(context.selective_update_fqdds.size()));
        std::vector<InventoryDevice> kept;
        for (const auto& device : v.inventory.devices) {
            std::string fqdd = device.fqdd;
            std::transform(fqdd.begin(), fqdd.end(), fqdd.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            const auto& list = context.selective_update_fqdds;
            if (std::find(list.begin(), list.end(), fqdd) != list.end()) {
                debug("Filter fqdd_device " + fqdd);
                kept.push_back(device);
            }
        }
        v.inventory.devices = std::move(kept);
    }

    std::uint8_t code = 0;
    bool failed = false;
    // The system check runs only when the package names brands; the checks run in order and the
    // first failure skips the rest, including device_check.
    if (!v.package.supported_systems.brands.empty() && !system_check(v)) {
        debug("System Validation Failed");
        failed = true;
    } else if (!get_valid_os(v)) {
        debug("os Validation Failed");
        failed = true;
    } else if (device_validation(v) != 0) {
        failed = true;
    } else {
        code = device_check(v.package, v.inventory, v.smbios);
    }
    // Every failed check yields code 5, whatever the check itself returned.
    if (failed) {
        debug("Validation error ");
        code = 5;
    }

    // Built after the checks whatever their outcome, so the document also describes failures.
    const ValidationTexts texts = create_validation_xml(v);
    if (!texts.write_failure.empty()) {
        // The activation rules read it later: the run cannot go on without it.
        log_message(texts.write_failure, LogKind::PackageAndSupportLog);
        return ValidationResult{1, texts.write_failure};
    }
    // A read failure here only loses the copy in the support log; the result stands.
    std::error_code error;
    if (auto document = textfile::read_all("validation.xml", error))
        log_message(*document, LogKind::SupportLogMarked);
    else
        debug("Failed to read validation.xml " + error.message());
    if (!texts.details.empty()) log_message(texts.details, LogKind::SupportLogMarked);
    // The code comes from the checks, the message from the document builder.
    return ValidationResult{code, texts.message};
}

}  // namespace quon
