// The records of the package descriptor package.xml (root SoftwareComponent),
// and the element readers that the inventory and execution documents share
// with it. Fields read from an attribute carry the attribute's exact name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "documents/xml_pull_reader.h"

namespace quon {

// One localised text: `lang` from the attribute, `cdata` from a CDATA section
// inside the element (ordinary character data is not used).
struct Display {
    std::string lang;
    std::string cdata;
    bool operator==(const Display&) const = default;
};

// Display {lang: "en", cdata: "text"}
std::string debug_string(const Display& display);
// [Display {...}, Display {...}]
std::string debug_string(const std::vector<Display>& displays);

struct OperatingSystem {
    std::vector<Display> displays;
    std::string osCode;
    std::string osVendor;
    std::string osArch;
    std::string osType;
    std::string majorVersion;
    std::string minorVersion;
    std::string spMajorVersion;
    std::string spMinorVersion;
    std::string buildNumber;
    std::string revisionNumber;
    bool preinstallationEnvironment = false;
    std::uint32_t suiteMask = 0;
    bool operator==(const OperatingSystem&) const = default;
};

// One PCI identity; each text is empty or normalised by parse_hex_id.
struct PCIInfo {
    std::string deviceID;
    std::string vendorID;
    std::string subDeviceID;
    std::string subVendorID;
    bool operator==(const PCIInfo&) const = default;
};

// A message of the inventory and execution documents' status element.
struct StatusMessage {
    std::int16_t id = 0;
    std::string text;
    bool operator==(const StatusMessage&) const = default;
};

// The status element (VXStatus) of the inventory and execution documents.
struct VXStatus {
    bool result = false;
    std::vector<StatusMessage> messages;
    bool operator==(const VXStatus&) const = default;
};

// ---- Sections of SoftwareComponent -----------------------------------------

// Name and Description: their displays, and the last CDATA read in any of
// them, whatever its language.
struct LocalizedText {
    std::vector<Display> displays;
    std::string text;
    bool operator==(const LocalizedText&) const = default;
};

// ComponentType, LUCategory, Category.
struct ValueSection {
    std::string value;
    std::vector<Display> displays;
    bool operator==(const ValueSection&) const = default;
};

struct InstallInstruction {
    std::string fileName;
    std::string typeCode;
    std::vector<Display> displays;
    bool operator==(const InstallInstruction&) const = default;
};

// ImportantInfo, ExternalAdditionalInfo.
struct InfoLink {
    std::string URL;
    std::vector<Display> displays;
    bool operator==(const InfoLink&) const = default;
};

struct RevisionHistory {
    std::vector<Display> displays;
    bool operator==(const RevisionHistory&) const = default;
};

struct Model {
    std::string systemID;
    std::vector<Display> displays;
    bool operator==(const Model&) const = default;
};

// A brand of servers; also a dependency's DepBrand (its models from DepModel).
struct Brand {
    std::string key;
    std::string prefix;
    std::vector<Display> displays;
    std::vector<Model> models;
    bool operator==(const Brand&) const = default;
};

struct SupportedSystems {
    bool display = false;  // lenient: true only for exactly "true"
    std::vector<Brand> brands;
    bool operator==(const SupportedSystems&) const = default;
};

struct PnPInfo {
    std::string PNPID;
    std::string ACPIID;
    std::string PnPProductID;
    bool operator==(const PnPInfo&) const = default;
};

struct Applicability {
    std::string minVersion;
    std::string maxVersion;
    bool operator==(const Applicability&) const = default;
};

struct RollbackInformation {
    std::string rollbackIdentifier;
    std::string rollbackVolume;
    std::string fmpWrapperIdentifier;
    std::string fmpWrapperVersion;
    std::string fmpIdentifier;
    std::uint32_t rollbackTimeout = 0;
    bool impactsTPMmeasurements = false;
    std::string fieldService;
    std::string alternateRollbackIdentifier;
    bool operator==(const RollbackInformation&) const = default;
};

// PayloadConfiguration/Image of a device.
struct PayloadImage {
    std::string type;
    std::string id;
    std::string version;
    std::string filename;
    bool skip = false;
    bool operator==(const PayloadImage&) const = default;
};

// A hard (Dependency) or soft (SoftDependency) dependency of a device.
struct Dependency {
    std::string componentType;
    std::uint64_t componentID = 0;
    std::string uniqueIdentifiers;
    std::string version;
    std::string prerequisite;
    std::string path;
    std::string releaseID;
    std::string context;
    bool rebootToContinue = false;
    std::vector<Display> displays;
    std::vector<OperatingSystem> operating_systems;      // OperatingSystem children
    std::vector<OperatingSystem> dep_operating_systems;  // DepOperatingSystem children
    std::vector<PCIInfo> pci_infos;                      // PCIInfo children
    std::vector<PCIInfo> dep_pci_infos;                  // DepPCIInfo children
    bool has_pci_info = false;                           // a PCIInfo or DepPCIInfo child was read
    PnPInfo pnp_info;
    Brand dep_brand;
    bool operator==(const Dependency&) const = default;
};

struct SupportedDevice {
    std::uint64_t componentID = 0;
    std::string uniqueIdentifiers;
    bool embedded = false;  // lenient: true only for exactly "true"
    std::vector<Display> displays;
    std::vector<PCIInfo> pci_infos;
    bool has_pci_info = false;  // a PCIInfo child was read, whatever its attributes
    PnPInfo pnp_info;
    std::vector<Applicability> applicability;
    RollbackInformation rollback_information;
    PayloadImage payload_image;
    std::vector<Dependency> dependencies;
    std::vector<Dependency> soft_dependencies;
    bool operator==(const SupportedDevice&) const = default;
};

struct FMPWrapperInformation {
    std::string identifier;
    std::string name;
    std::string filePathName;
    std::string driverFileName;
    bool digitalSignature = false;
    std::string vendorCode;
    std::string vendorCodeType;
    bool inventory_supported = false;  // Inventory/@supported
    std::string inventory_source;      // Inventory/@source
    bool update_supported = false;     // Update/@supported
    bool update_rollback = false;      // Update/@rollback
    bool operator==(const FMPWrapperInformation&) const = default;
};

// The record of package.xml. A plain value: built once by the reader, copied
// by its users. The default record is what a descriptor that provided nothing
// yields.
struct SoftwareComponent {
    // Attributes of the root element.
    std::string schemaVersion;
    std::string releaseID;
    std::string releaseDate;
    std::string vendorVersion;
    std::string quonVersion;
    std::string packageType;
    std::string xmlGenVersion;
    std::string path;
    std::string packageID;
    std::string dateTime;
    std::string hashMD5;
    std::uint64_t size = 0;
    std::string identifier;
    std::string predecessorID;
    bool rebootRequired = false;
    bool containerPowerCycleRequired = false;
    std::string signFile;
    bool supportsSelectiveUpdate = false;
    bool disableSupportedSystemDisplay = false;
    std::string hash;
    std::string hashAlgorithm;
    std::string rebootContext;
    std::string containerPowerCycleContext;

    // Sections.
    LocalizedText name;
    LocalizedText description;
    ValueSection component_type;  // value "DRVR" driver, "APAC" application, "BIOS", ...
    ValueSection lu_category;
    ValueSection category;
    InstallInstruction install_instruction;
    InfoLink important_info;
    InfoLink external_additional_info;
    RevisionHistory revision_history;
    SupportedSystems supported_systems;
    std::vector<OperatingSystem> supported_operating_systems;
    std::vector<OperatingSystem> unsupported_operating_systems;
    std::vector<SupportedDevice> supported_devices;
    FMPWrapperInformation fmp_wrapper_information;
    bool activation_rules_present = false;  // an ActivationRules element started

    // Set when reading ended with a record that differs from the default one.
    bool populated = false;

    bool operator==(const SoftwareComponent&) const = default;
};

// Reads a descriptor from the reader's events. Never fails: problems are
// logged to the debug log and the record holds what was read up to them.
// `broken_at`, when given, receives where the document broke before its root
// element ended, or empty.
SoftwareComponent parse_software_component(xml::PullReader& reader,
                                           std::string* broken_at = nullptr);

// Element readers shared with the inventory and execution documents.
void parse_display_attributes(std::vector<Display>& displays,
                              const std::vector<xml::Attribute>& attributes);
void parse_operating_system_attributes(std::vector<OperatingSystem>& systems,
                                       const std::vector<xml::Attribute>& attributes);
void parse_pciinfo_attributes(std::vector<PCIInfo>& infos,
                              const std::vector<xml::Attribute>& attributes);
void parse_status_result(VXStatus& status, const std::vector<xml::Attribute>& attributes);
void parse_message_id(std::vector<StatusMessage>& messages,
                      const std::vector<xml::Attribute>& attributes);

// The normalised form of one hexadecimal identity: "8086" and "0x8086" give
// "0x8086", "5" gives "0x05"; a value that does not convert gives "0x0000"
// and a "Failed with error : ParseIntError { kind: ... }" debug line.
std::string parse_hex_id(std::string_view text);

}  // namespace quon
