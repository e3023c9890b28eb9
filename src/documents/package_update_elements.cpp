/*
 * Turns the pull reader's events for a package descriptor into a SoftwareComponent record.
 * parse_software_component keeps a slash-joined path of the open elements and hands each start
 * element and CDATA section to DescriptorReader. DescriptorReader matches that path against fixed
 * element paths and binds attributes into the record's fields. Repeated elements such as brands,
 * models, devices, dependencies, operating systems and displays are appended to lists. Their
 * children attach to the last entry added, so a child that arrives before any entry of its parent
 * is dropped. The free helpers at the end read display, operating-system, PCI, status and message
 * attributes into records or lists the caller passes.
 */
#include "documents/package_update_elements.h"

#include <cstdio>

#include "core/logger.h"
#include "core/utility.h"
#include "documents/attribute_binding.h"
#include "documents/number_text.h"

namespace quon {
namespace {

using binding::Field;
using binding::LenientFlag;
using binding::StrictFlag;
using binding::StrictU32;
using binding::StrictU64;
using Attributes = std::vector<xml::Attribute>;

// Returns null on an empty list, so a child element whose parent entry was never created is
// ignored instead of reaching for a missing back().
template <typename T>
T* last_of(std::vector<T>& list) {
    return list.empty() ? nullptr : &list.back();
}

// Used for both Dependency and SoftDependency elements. componentID must be a strict unsigned
// 64-bit number and rebootToContinue a strict flag; the other attributes are taken as text.
void read_dependency_attributes(Dependency& d, const Attributes& attributes) {
    binding::bind(attributes, {{"componentType", &d.componentType},
                               {"componentID", StrictU64{&d.componentID}},
                               {"uniqueIdentifiers", &d.uniqueIdentifiers},
                               {"version", &d.version},
                               {"prerequisite", &d.prerequisite},
                               {"path", &d.path},
                               {"releaseID", &d.releaseID},
                               {"context", &d.context},
                               {"rebootToContinue", StrictFlag{&d.rebootToContinue}}});
}

// Writes into a single pnp_info record, so a second PnPInfo element binds into the same fields
// instead of adding an entry.
void read_pnp_attributes(PnPInfo& p, const Attributes& attributes) {
    binding::bind(attributes,
                  {{"PNPID", &p.PNPID}, {"ACPIID", &p.ACPIID}, {"PnPProductID", &p.PnPProductID}});
}

// Every path the reader matches starts with the root element; paths outside it are ignored.
constexpr std::string_view kRoot = "/SoftwareComponent";
// Device elements are matched under this full path, and their children are compared against what
// remains once it is stripped.
constexpr std::string_view kDevice = "/SoftwareComponent/SupportedDevices/Device";

// Removes the prefix from the view in place only when it matches. On a mismatch the view is
// unchanged, so callers can go on to try the next prefix. The match is purely textual:
// "/Dependency" also strips from "/DependencyX", whose remainder "X" then fails every exact
// comparison.
bool strip_prefix(std::string_view& path, std::string_view prefix) {
    if (path.substr(0, prefix.size()) != prefix) return false;
    path.remove_prefix(prefix.size());
    return true;
}

// Reads one descriptor into `record` from the reader's events.
class DescriptorReader {
  public:
    // Holds a reference, so the record must outlive the reader; every bound field is written
    // straight into it.
    explicit DescriptorReader(SoftwareComponent& record) : r_(record) {}

    // Display paths are checked first, so a Display element anywhere under a known parent gets a
    // new entry before the structural matches below. Example:
    // "/SoftwareComponent/SupportedSystems/Brand" pushes a Brand, and a following
    // ".../Brand/Model" attaches a Model to that newest brand.
    void start_element(const std::string& path, const Attributes& attributes) {
        if (auto* displays = display_list(path)) {
            parse_display_attributes(*displays, attributes);
            return;
        }
        std::string_view rest = path;
        if (!strip_prefix(rest, kRoot)) return;
        // An empty remainder means the root element itself.
        if (rest.empty()) {
            read_root(attributes);
        } else if (rest == "/ComponentType") {
            binding::bind(attributes, {{"value", &r_.component_type.value}});
        } else if (rest == "/LUCategory") {
            binding::bind(attributes, {{"value", &r_.lu_category.value}});
        } else if (rest == "/Category") {
            binding::bind(attributes, {{"value", &r_.category.value}});
        } else if (rest == "/InstallInstruction") {
            binding::bind(attributes, {{"fileName", &r_.install_instruction.fileName},
                                       {"typeCode", &r_.install_instruction.typeCode}});
        } else if (rest == "/ImportantInfo") {
            binding::bind(attributes, {{"URL", &r_.important_info.URL}});
        } else if (rest == "/ExternalAdditionalInfo") {
            binding::bind(attributes, {{"URL", &r_.external_additional_info.URL}});
        } else if (rest == "/ActivationRules") {
            // Only the element's presence is recorded; its attributes are not read.
            r_.activation_rules_present = true;
        } else if (strip_prefix(rest, "/FMPWrappers/FMPWrapperInformation")) {
            read_fmp_wrapper(rest, attributes);
        } else if (rest == "/SupportedSystems") {
            binding::bind(attributes, {{"display", LenientFlag{&r_.supported_systems.display}}});
        } else if (rest == "/SupportedSystems/Brand") {
            // Each Brand element adds an entry, so the models and displays that follow bind to
            // this newest brand.
            Brand brand;
            binding::bind(attributes, {{"key", &brand.key}, {"prefix", &brand.prefix}});
            r_.supported_systems.brands.push_back(std::move(brand));
        } else if (rest == "/SupportedSystems/Brand/Model") {
            // A Model that comes before any Brand is dropped.
            if (auto* brand = last_of(r_.supported_systems.brands)) {
                Model model;
                binding::bind(attributes, {{"systemID", &model.systemID}});
                brand->models.push_back(std::move(model));
            }
        } else if (rest == "/SupportedOperatingSystems/OperatingSystem") {
            parse_operating_system_attributes(r_.supported_operating_systems, attributes);
        } else if (rest == "/UnsupportedOperatingSystems/OperatingSystem") {
            parse_operating_system_attributes(r_.unsupported_operating_systems, attributes);
        } else {
            // Device paths are matched again from the full path, because rest has already lost the
            // root prefix that kDevice includes.
            read_device_element(path, attributes);
        }
    }

    // The text of a CDATA section at `path`.
    void cdata(const std::string& path, const std::string& text) {
        // CDATA goes to the last Display entry of the list for its path, which is the entry the
        // matching start element just pushed. With no list, or an empty one, the text is dropped.
        // Name and Description displays also set the record's single text, so when there are
        // several Display elements the last CDATA wins.
        auto* displays = display_list(path);
        if (displays == nullptr || displays->empty()) return;
        displays->back().cdata = text;
        if (path == "/SoftwareComponent/Name/Display") r_.name.text = text;
        if (path == "/SoftwareComponent/Description/Display") r_.description.text = text;
    }

  private:
    // size must be a strict unsigned 64-bit number. The reboot, power-cycle, selective-update and
    // display-disable attributes must be strict flags. Everything else is kept as text.
    void read_root(const Attributes& attributes) {
        binding::bind(
            attributes,
            {{"schemaVersion", &r_.schemaVersion},
             {"releaseID", &r_.releaseID},
             {"releaseDate", &r_.releaseDate},
             {"vendorVersion", &r_.vendorVersion},
             {"quonVersion", &r_.quonVersion},
             {"packageType", &r_.packageType},
             {"xmlGenVersion", &r_.xmlGenVersion},
             {"path", &r_.path},
             {"packageID", &r_.packageID},
             {"dateTime", &r_.dateTime},
             {"hashMD5", &r_.hashMD5},
             {"size", StrictU64{&r_.size}},
             {"identifier", &r_.identifier},
             {"predecessorID", &r_.predecessorID},
             {"rebootRequired", StrictFlag{&r_.rebootRequired}},
             {"containerPowerCycleRequired", StrictFlag{&r_.containerPowerCycleRequired}},
             {"signFile", &r_.signFile},
             {"supportsSelectiveUpdate", StrictFlag{&r_.supportsSelectiveUpdate}},
             {"disableSupportedSystemDisplay", StrictFlag{&r_.disableSupportedSystemDisplay}},
             {"hash", &r_.hash},
             {"hashAlgorithm", &r_.hashAlgorithm},
             {"rebootContext", &r_.rebootContext},
             {"containerPowerCycleContext", &r_.containerPowerCycleContext}});
    }

    void read_fmp_wrapper(std::string_view rest, const Attributes& attributes) {
        // All three forms write into the record's single fmp_wrapper_information, so repeated
        // wrapper elements bind into the same fields.
        auto& f = r_.fmp_wrapper_information;
        if (rest.empty()) {
            binding::bind(attributes, {{"identifier", &f.identifier},
                                       {"name", &f.name},
                                       {"filePathName", &f.filePathName},
                                       {"driverFileName", &f.driverFileName},
                                       {"digitalSignature", StrictFlag{&f.digitalSignature}},
                                       {"vendorCode", &f.vendorCode},
                                       {"vendorCodeType", &f.vendorCodeType}});
        } else if (rest == "/Inventory") {
            binding::bind(attributes, {{"supported", StrictFlag{&f.inventory_supported}},
                                       {"source", &f.inventory_source}});
        } else if (rest == "/Update") {
            binding::bind(attributes, {{"supported", StrictFlag{&f.update_supported}},
                                       {"rollback", StrictFlag{&f.update_rollback}}});
        }
    }

    void read_device_element(std::string_view path, const Attributes& attributes) {
        std::string_view rest = path;
        // Only paths under a Device element are handled here. A bare Device starts a new
        // SupportedDevice, and its children attach to the last one.
        if (!strip_prefix(rest, kDevice)) return;
        if (rest.empty()) {
            SupportedDevice device;
            binding::bind(attributes, {{"componentID", StrictU64{&device.componentID}},
                                       {"uniqueIdentifiers", &device.uniqueIdentifiers},
                                       {"embedded", LenientFlag{&device.embedded}}});
            r_.supported_devices.push_back(std::move(device));
            return;
        }
        SupportedDevice* device = last_of(r_.supported_devices);
        // Children of a Device that arrive before any Device entry are ignored.
        if (device == nullptr) return;
        if (rest == "/PCIInfo") {
            parse_pciinfo_attributes(device->pci_infos, attributes);
            // Set whenever a PCIInfo element is seen, even if all of its identities were blank and
            // skipped.
            device->has_pci_info = true;
        } else if (rest == "/PnPInfo") {
            read_pnp_attributes(device->pnp_info, attributes);
        } else if (rest == "/Applicability") {
            // Each Applicability element adds its own version range to the device.
            Applicability a;
            binding::bind(attributes,
                          {{"minVersion", &a.minVersion}, {"maxVersion", &a.maxVersion}});
            device->applicability.push_back(std::move(a));
        } else if (rest == "/RollbackInformation") {
            // There is one rollback record per device, so a repeated element binds into the same
            // fields.
            auto& rb = device->rollback_information;
            binding::bind(attributes,
                          {{"rollbackIdentifier", &rb.rollbackIdentifier},
                           {"rollbackVolume", &rb.rollbackVolume},
                           {"fmpWrapperIdentifier", &rb.fmpWrapperIdentifier},
                           {"fmpWrapperVersion", &rb.fmpWrapperVersion},
                           {"fmpIdentifier", &rb.fmpIdentifier},
                           {"rollbackTimeout", StrictU32{&rb.rollbackTimeout}},
                           {"impactsTPMmeasurements", StrictFlag{&rb.impactsTPMmeasurements}},
                           {"fieldService", &rb.fieldService},
                           {"alternateRollbackIdentifier", &rb.alternateRollbackIdentifier}});
        } else if (rest == "/PayloadConfiguration/Image") {
            auto& img = device->payload_image;
            binding::bind(attributes, {{"type", &img.type},
                                       {"id", &img.id},
                                       {"version", &img.version},
                                       {"filename", &img.filename},
                                       {"skip", StrictFlag{&img.skip}}});
        } else if (strip_prefix(rest, "/Dependency")) {
            read_dependency_element(device->dependencies, rest, attributes);
        } else if (strip_prefix(rest, "/SoftDependency")) {
            read_dependency_element(device->soft_dependencies, rest, attributes);
        }
    }

    // `rest` is the path below the Dependency or SoftDependency element.
    static void read_dependency_element(std::vector<Dependency>& list, std::string_view rest,
                                        const Attributes& attributes) {
        // The Dependency element itself adds an entry to list; its children then belong to the
        // last entry in list.
        if (rest.empty()) {
            Dependency d;
            read_dependency_attributes(d, attributes);
            list.push_back(std::move(d));
            return;
        }
        Dependency* d = last_of(list);
        // Children that come before any Dependency are dropped.
        if (d == nullptr) return;
        if (rest == "/OperatingSystem") {
            parse_operating_system_attributes(d->operating_systems, attributes);
        } else if (rest == "/DepOperatingSystem") {
            parse_operating_system_attributes(d->dep_operating_systems, attributes);
        } else if (rest == "/PCIInfo") {
            parse_pciinfo_attributes(d->pci_infos, attributes);
            d->has_pci_info = true;
        } else if (rest == "/DepPCIInfo") {
            parse_pciinfo_attributes(d->dep_pci_infos, attributes);
            // DepPCIInfo sets the same has_pci_info flag as PCIInfo does.
            d->has_pci_info = true;
        } else if (rest == "/PnPInfo") {
            read_pnp_attributes(d->pnp_info, attributes);
        } else if (rest == "/DepBrand") {
            binding::bind(attributes,
                          {{"key", &d->dep_brand.key}, {"prefix", &d->dep_brand.prefix}});
        } else if (rest == "/DepBrand/DepModel") {
            // DepModel attaches to the single dep_brand without needing a DepBrand element first,
            // unlike the top-level Brand and Model pairing.
            Model model;
            binding::bind(attributes, {{"systemID", &model.systemID}});
            d->dep_brand.models.push_back(std::move(model));
        }
    }

    // The displays of a dependency for the path below its element.
    static std::vector<Display>* dependency_display_list(std::vector<Dependency>& list,
                                                         std::string_view rest) {
        // An operating system's or model's displays go to the last entry of that list, matching
        // the entry its start tag pushed.
        Dependency* d = last_of(list);
        if (d == nullptr) return nullptr;
        if (rest == "/Display") return &d->displays;
        if (rest == "/OperatingSystem/Display") {
            auto* os = last_of(d->operating_systems);
            return os != nullptr ? &os->displays : nullptr;
        }
        if (rest == "/DepOperatingSystem/Display") {
            auto* os = last_of(d->dep_operating_systems);
            return os != nullptr ? &os->displays : nullptr;
        }
        if (rest == "/DepBrand/Display") return &d->dep_brand.displays;
        if (rest == "/DepBrand/DepModel/Display") {
            auto* model = last_of(d->dep_brand.models);
            return model != nullptr ? &model->displays : nullptr;
        }
        return nullptr;
    }

    // The list of Display entries that a Display element at `path` adds to,
    // or null when the path is not one of the Display paths.
    std::vector<Display>* display_list(std::string_view path) {
        std::string_view rest = path;
        if (!strip_prefix(rest, kRoot)) return nullptr;
        // This suffix test rejects non-Display paths before the exact comparisons. Example:
        // "/SoftwareComponent/Name/Display" leaves rest "/Name/Display", whose last eight
        // characters are "/Display".
        if (rest.size() < 8 || rest.substr(rest.size() - 8) != "/Display") return nullptr;
        if (rest == "/Name/Display") return &r_.name.displays;
        if (rest == "/Description/Display") return &r_.description.displays;
        if (rest == "/InstallInstruction/Display") return &r_.install_instruction.displays;
        if (rest == "/ImportantInfo/Display") return &r_.important_info.displays;
        if (rest == "/ExternalAdditionalInfo/Display") return &r_.external_additional_info.displays;
        if (rest == "/RevisionHistory/Display") return &r_.revision_history.displays;
        if (rest == "/LUCategory/Display") return &r_.lu_category.displays;
        if (rest == "/Category/Display") return &r_.category.displays;
        if (rest == "/ComponentType/Display") return &r_.component_type.displays;
        if (rest == "/SupportedSystems/Brand/Display") {
            auto* brand = last_of(r_.supported_systems.brands);
            return brand != nullptr ? &brand->displays : nullptr;
        }
        if (rest == "/SupportedSystems/Brand/Model/Display") {
            auto* brand = last_of(r_.supported_systems.brands);
            auto* model = brand != nullptr ? last_of(brand->models) : nullptr;
            return model != nullptr ? &model->displays : nullptr;
        }
        if (rest == "/SupportedOperatingSystems/OperatingSystem/Display") {
            auto* os = last_of(r_.supported_operating_systems);
            return os != nullptr ? &os->displays : nullptr;
        }
        // The full path is used here because kDevice includes the root, and rest has had the root
        // stripped.
        std::string_view device_rest = path;
        if (!strip_prefix(device_rest, kDevice)) return nullptr;
        SupportedDevice* device = last_of(r_.supported_devices);
        if (device == nullptr) return nullptr;
        if (device_rest == "/Display") return &device->displays;
        if (strip_prefix(device_rest, "/Dependency")) {
            return dependency_display_list(device->dependencies, device_rest);
        }
        if (strip_prefix(device_rest, "/SoftDependency")) {
            return dependency_display_list(device->soft_dependencies, device_rest);
        }
        return nullptr;
    }

    SoftwareComponent& r_;
};

}  // namespace

// Each string is rendered through quoted_debug inside "Display {lang: ..., cdata: ...}".
std::string debug_string(const Display& display) {
    return "Display {lang: " + quoted_debug(display.lang) +
           ", cdata: " + quoted_debug(display.cdata) + "}";
}

// Entries are joined with ", " inside brackets, so an empty list gives "[]".
std::string debug_string(const std::vector<Display>& displays) {
    std::string out = "[";
    for (std::size_t i = 0; i < displays.size(); ++i) {
        if (i > 0) out += ", ";
        out += debug_string(displays[i]);
    }
    return out + "]";
}

SoftwareComponent parse_software_component(xml::PullReader& reader, std::string* broken_at) {
    // Cleared first so that a caller's earlier value never survives a clean read.
    if (broken_at != nullptr) broken_at->clear();
    SoftwareComponent record;
    DescriptorReader descriptor(record);
    // The open elements joined by slashes, for example
    // "/SoftwareComponent/SupportedDevices/Device". Start tags append to it and end tags pop it
    // through xml::pop_element.
    std::string path;
    bool reading = true;
    while (reading) {
        xml::Event event = reader.next();
        switch (event.kind) {
            case xml::EventKind::StartElement:
                // The path is extended before the handler runs, so the element's own name is the
                // path's last segment.
                path += "/";
                path += event.name;
                descriptor.start_element(path, event.attributes);
                break;
            case xml::EventKind::EndElement:
                xml::pop_element(path, event.name);
                // The document ends with its root element: one of the root's
                // name inside it is an element like any other.
                if (reader.root_complete()) reading = false;
                break;
            case xml::EventKind::CData:
                descriptor.cdata(path, event.text);
                break;
            case xml::EventKind::EndDocument:
                // The input ran out. break_before_root_end reports where that fell short of the
                // root's end, or gives empty.
                if (broken_at != nullptr) *broken_at = xml::break_before_root_end(reader, event);
                reading = false;
                break;
            case xml::EventKind::Error:
                // A syntax error is logged and stops the reading; the record keeps what was bound
                // before it.
                QLOG(LogKind::DebugLog, "Error: " + event.text);
                if (broken_at != nullptr) *broken_at = xml::break_before_root_end(reader, event);
                reading = false;
                break;
            default:
                break;
        }
    }
    // Set when any field differs from a default-constructed record, so a document whose elements
    // bound nothing reads as unpopulated.
    record.populated = !(record == SoftwareComponent{});
    return record;
}

void parse_display_attributes(std::vector<Display>& displays, const Attributes& attributes) {
    // Only lang is read. The entry is pushed even without lang, so a CDATA section that follows
    // has an entry to fill.
    Display display;
    binding::bind(attributes, {{"lang", &display.lang}});
    displays.push_back(std::move(display));
}

void parse_operating_system_attributes(std::vector<OperatingSystem>& systems,
                                       const Attributes& attributes) {
    // Every OperatingSystem element adds an entry. preinstallationEnvironment must be a strict
    // flag and suiteMask a strict unsigned 32-bit number; the rest stay text.
    OperatingSystem os;
    binding::bind(attributes,
                  {{"osCode", &os.osCode},
                   {"osVendor", &os.osVendor},
                   {"osArch", &os.osArch},
                   {"osType", &os.osType},
                   {"majorVersion", &os.majorVersion},
                   {"minorVersion", &os.minorVersion},
                   {"spMajorVersion", &os.spMajorVersion},
                   {"spMinorVersion", &os.spMinorVersion},
                   {"buildNumber", &os.buildNumber},
                   {"revisionNumber", &os.revisionNumber},
                   {"preinstallationEnvironment", StrictFlag{&os.preinstallationEnvironment}},
                   {"suiteMask", StrictU32{&os.suiteMask}}});
    systems.push_back(std::move(os));
}

void parse_pciinfo_attributes(std::vector<PCIInfo>& infos, const Attributes& attributes) {
    // Each PCIInfo element adds one entry. The four known identities go through parse_hex_id, and
    // any other name is passed to binding::log_unknown_attribute.
    PCIInfo info;
    for (const auto& attribute : attributes) {
        // A blank identity is skipped whatever the attribute's name.
        if (attribute.value.find_first_not_of(" \t\n\r\f\v") == std::string::npos) continue;
        std::string* field = nullptr;
        if (attribute.name == "deviceID") field = &info.deviceID;
        if (attribute.name == "vendorID") field = &info.vendorID;
        if (attribute.name == "subDeviceID") field = &info.subDeviceID;
        if (attribute.name == "subVendorID") field = &info.subVendorID;
        if (field != nullptr) {
            *field = parse_hex_id(attribute.value);
        } else {
            binding::log_unknown_attribute(attribute.name);
        }
    }
    infos.push_back(std::move(info));
}

std::string parse_hex_id(std::string_view text) {
    // This normalises a hexadecimal identity to upper case with a "0x" prefix and at least two
    // digits. Example: "0x1a" parses as 26 and prints "0x1A", and "7" prints "0x07". Only a
    // lower-case "0x" is stripped, so "0X1a" fails on X as InvalidDigit. "-1" parses as a signed
    // value and prints as "0xFFFFFFFFFFFFFFFF" after the cast to unsigned.
    if (text.substr(0, 2) == "0x") text.remove_prefix(2);
    auto result = numtext::parse_int<std::int64_t>(text, 16);
    if (!std::holds_alternative<std::int64_t>(result)) {
        QLOG(LogKind::DebugLog,
             "Failed with error : " + numtext::describe(std::get<numtext::IntErrorKind>(result)));
        // Any failure leads here after the error kind is logged. That includes empty text (such as
        // "0x" alone) and a value past the signed 64-bit range.
        return "0x0000";
    }
    // Twenty-four bytes hold "0x", up to sixteen hex digits and the terminator.
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "0x%02llX",
                  static_cast<unsigned long long>(std::get<std::int64_t>(result)));
    return buffer;
}

void parse_status_result(VXStatus& status, const Attributes& attributes) {
    for (const auto& attribute : attributes) {
        // The result is true only for the exact text "true"; anything else, including "True", sets
        // false. With several result attributes the last one wins. Without one, the status keeps
        // its earlier value.
        if (attribute.name == "result") status.result = attribute.value == "true";
    }
}

void parse_message_id(std::vector<StatusMessage>& messages, const Attributes& attributes) {
    // Each call adds a message. An id that does not convert as a signed 16-bit integer, such as
    // "40000" or an empty text, leaves 0.
    StatusMessage message;
    for (const auto& attribute : attributes) {
        if (attribute.name == "id")
            message.id = numtext::int_or_zero<std::int16_t>(attribute.value);
    }
    messages.push_back(std::move(message));
}

}  // namespace quon
