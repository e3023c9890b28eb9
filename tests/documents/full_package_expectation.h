// The record that tests/fixtures/documents/package_full*.xml must yield,
// every field written out by hand.
#pragma once

#include <gtest/gtest.h>

#include "documents/package_update_elements.h"

namespace quon::testing {

// Builds a Display from a language code and its text, moving both strings in, so the long
// aggregate lists below stay readable.
inline Display D(std::string lang, std::string cdata) {
    return Display{std::move(lang), std::move(cdata)};
}

// Every field of package_full.utf8.xml, written out by hand.
inline SoftwareComponent expected_full_package() {
    // Starts from a default-constructed record, so every field not set here must come out of the
    // parser at its default value for the final whole-record comparison to pass.
    SoftwareComponent p;
    // Strings are compared exactly, so case, spacing and punctuation must match the fixture text
    // byte for byte.
    p.schemaVersion = "2.4";
    p.releaseID = "R1X2Y";
    p.releaseDate = "May 05, 2024";
    p.vendorVersion = "2.1.7";
    p.quonVersion = "2.1.7 A00";
    p.packageType = "LWXP";
    p.xmlGenVersion = "3.0.1";
    p.path = "FOLDER01/Network_Firmware_R1X2Y_LN_2.1.7_A00.BIN";
    p.packageID = "R1X2Y";
    p.dateTime = "2024-05-05T10:11:12-05:00";
    p.hashMD5 = "0123456789abcdef0123456789abcdef";
    p.size = 4096;
    p.identifier = "1a2b3c4d-0000-4000-8000-00000000abcd";
    p.predecessorID = "P9Q8R";
    p.rebootRequired = true;
    p.containerPowerCycleRequired = false;
    p.signFile = "package.xml.sign";
    p.supportsSelectiveUpdate = true;
    p.disableSupportedSystemDisplay = false;
    p.hash = "ffeeddccbbaa";
    p.hashAlgorithm = "SHA256";
    p.rebootContext = "firmware";
    p.containerPowerCycleContext = "none";

    // The name keeps every Display in document order, while text holds a single string; here it
    // equals the second, German entry, so the test pins which Display ends up in text.
    p.name.displays = {D("en", "Quon Network Adapter Firmware"),
                       D("de", "Quon Netzwerkadapter-Firmware")};
    p.name.text = "Quon Netzwerkadapter-Firmware";
    // Braced sections pair a code, link or file with its Display list; the values follow the
    // declaration order of each type's members, as aggregate initialisation requires.
    p.component_type = {"FRMW", {D("en", "Firmware")}};
    p.description.displays = {D("en", "Updates the adapter's firmware & option ROM.")};
    p.description.text = "Updates the adapter's firmware & option ROM.";
    p.lu_category = {"Network", {D("en", "Network")}};
    p.category = {"NI", {D("en", "Network Interface")}};
    // Only displays is set for the revision history, so its text is expected to stay empty, unlike
    // name and description.
    p.revision_history.displays = {D("en", "- Fixed link flaps.")};
    p.important_info = {"https://quon.example/up/info", {D("en", "Read before updating.")}};
    p.external_additional_info = {"https://quon.example/up/more", {D("en", "More information.")}};
    p.install_instruction = {"install.txt", "TXT", {D("en", "Run the package.")}};

    p.supported_systems.display = true;
    // Two brands, the first with two models and the second with one; vector equality also checks
    // that they keep the fixture's order.
    p.supported_systems.brands = {
        Brand{"3",
              "QS",
              {D("en", "QuonServer")},
              {Model{"0A1B", {D("en", "QS-40")}}, Model{"0A1C", {D("en", "QS-30")}}}},
        Brand{"4", "QX", {D("en", "QuonNode")}, {Model{"0B01", {D("en", "QS-90")}}}},
    };

    // The one supported system fills every field: versions are strings, and suiteMask is the only
    // number.
    OperatingSystem lin;
    lin.displays = {D("en", "Linux 64-bit")};
    lin.osCode = "LIN64";
    lin.osVendor = "Linux";
    lin.osArch = "x64";
    lin.osType = "LIN";
    lin.majorVersion = "5";
    lin.minorVersion = "14";
    lin.spMajorVersion = "1";
    lin.spMinorVersion = "2";
    lin.buildNumber = "100";
    lin.revisionNumber = "7";
    lin.preinstallationEnvironment = false;
    lin.suiteMask = 16;
    p.supported_operating_systems = {lin};

    OperatingSystem win;  // its Display child is not read
    win.osCode = "WIN32";
    win.osVendor = "Microsoft";
    win.osArch = "x86";
    win.osType = "WIN";
    win.preinstallationEnvironment = true;
    p.unsupported_operating_systems = {win};

    SupportedDevice nic;
    nic.componentID = 159;
    nic.uniqueIdentifiers = "NIC.Slot.1";
    nic.embedded = true;
    nic.displays = {D("en", "Quon 25GbE Adapter")};
    // One PCIInfo whose four strings follow the member order of PCIInfo; has_pci_info is a
    // separate flag that is set alongside the list.
    nic.pci_infos = {PCIInfo{"0x10DE", "0x8086", "0x0F", "0xFFFF"}};
    nic.has_pci_info = true;
    nic.pnp_info = {"PNP0A03", "ACPI0004", "QP01"};
    // The second range has an empty first bound, so the expected value is an empty string at that
    // position, not a missing range.
    nic.applicability = {{"1.0.0", "2.1.6"}, {"", "3.0"}};
    // RollbackInformation in member order: 600 is its only number and true its only flag.
    nic.rollback_information = {"rb-1", "ESP", "fw-1", "1.2", "fmp-1", 600, true, "yes", "rb-alt"};
    nic.payload_image = {"FRMW", "img-1", "2.1.7", "payload/nic.bin", false};

    // A single hard dependency that fills every Dependency field, including two operating-system
    // lists, two PCI lists and a brand of its own.
    Dependency dep;
    dep.componentType = "DRVR";
    dep.componentID = 100;
    dep.uniqueIdentifiers = "dep-u";
    dep.version = "2.1.1";
    dep.prerequisite = "yes";
    dep.path = "drivers/x";
    dep.releaseID = "D1";
    dep.context = "boot";
    dep.rebootToContinue = true;
    dep.displays = {D("en", "Network driver")};
    OperatingSystem dep_os;
    dep_os.osCode = "LIN64";
    dep_os.osVendor = "Linux";
    dep_os.displays = {D("en", "Linux dep")};
    dep.operating_systems = {dep_os};
    OperatingSystem dep_dep_os;
    dep_dep_os.osCode = "LIN32";
    dep_dep_os.displays = {D("en", "Linux 32 dep")};
    // operating_systems and dep_operating_systems are separate lists, each holding one entry, so a
    // parser that merged them would fail here.
    dep.dep_operating_systems = {dep_dep_os};
    dep.pci_infos = {PCIInfo{"0x1572", "0x8086", "", ""}};
    dep.dep_pci_infos = {PCIInfo{"0x16D7", "0x14E4", "", ""}};
    dep.has_pci_info = true;
    dep.pnp_info = {"DEP-PNP", "DEP-ACPI", "DEP-PROD"};
    // The second model has no Display at all, so a model without a Display child is still expected
    // in the list.
    dep.dep_brand = Brand{"A",
                          "B",
                          {D("en", "Dep brand")},
                          {Model{"0C01", {D("en", "Dep model")}}, Model{"0C02", {}}}};
    nic.dependencies = {dep};

    // Soft dependencies are kept in their own list, separate from dependencies; soft2 carries a
    // PCI entry with only its second field set.
    Dependency soft1;
    soft1.componentType = "APAC";
    soft1.componentID = 200;
    soft1.version = "1.0";
    soft1.displays = {D("en", "Soft one")};
    Dependency soft2;
    soft2.componentType = "BIOS";
    soft2.componentID = 201;
    soft2.version = "1.1";
    soft2.pci_infos = {PCIInfo{"", "0x1000", "", ""}};
    soft2.has_pci_info = true;
    nic.soft_dependencies = {soft1, soft2};

    SupportedDevice second;
    second.componentID = 160;
    second.uniqueIdentifiers = "NIC.Slot.2";
    second.embedded = false;  // "TRUE" is not "true"
    // A single default PCIInfo with the flag set: exactly one entry, all four strings empty.
    second.pci_infos = {PCIInfo{}};
    second.has_pci_info = true;
    p.supported_devices = {nic, second};

    // f is a reference, so each assignment below writes straight into p's wrapper section.
    auto& f = p.fmp_wrapper_information;
    f.identifier = "fmpw-1";
    f.name = "Wrapper";
    f.filePathName = "fmp/w.efi";
    f.driverFileName = "w.efi";
    f.digitalSignature = true;
    f.vendorCode = "QN";
    f.vendorCodeType = "PCI";
    f.inventory_supported = true;
    f.inventory_source = "UEFI";
    f.update_supported = true;
    f.update_rollback = false;
    p.activation_rules_present = true;
    p.populated = true;
    return p;
}

// Field-by-field comparison of the sections, so a failure names the section.
inline void expect_same_package(const SoftwareComponent& got, const SoftwareComponent& want) {
    // Each section is compared on its own first so a failure names it; the whole-record comparison
    // at the end catches any field that these checks do not list.
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.description, want.description);
    EXPECT_EQ(got.component_type, want.component_type);
    EXPECT_EQ(got.lu_category, want.lu_category);
    EXPECT_EQ(got.category, want.category);
    EXPECT_EQ(got.install_instruction, want.install_instruction);
    EXPECT_EQ(got.important_info, want.important_info);
    EXPECT_EQ(got.external_additional_info, want.external_additional_info);
    EXPECT_EQ(got.revision_history, want.revision_history);
    EXPECT_EQ(got.supported_systems, want.supported_systems);
    EXPECT_EQ(got.supported_operating_systems, want.supported_operating_systems);
    EXPECT_EQ(got.unsupported_operating_systems, want.unsupported_operating_systems);
    // This stops the test when the device counts differ, since the loop indexes got's devices by
    // want's size.
    ASSERT_EQ(got.supported_devices.size(), want.supported_devices.size());
    for (std::size_t i = 0; i < want.supported_devices.size(); ++i) {
        const auto& g = got.supported_devices[i];
        const auto& w = want.supported_devices[i];
        EXPECT_EQ(g.pci_infos, w.pci_infos) << "device " << i;
        EXPECT_EQ(g.rollback_information, w.rollback_information) << "device " << i;
        EXPECT_EQ(g.payload_image, w.payload_image) << "device " << i;
        EXPECT_EQ(g.dependencies, w.dependencies) << "device " << i;
        EXPECT_EQ(g.soft_dependencies, w.soft_dependencies) << "device " << i;
        // The whole-device comparison after the listed parts catches fields the part-by-part
        // checks skip, such as componentID and displays.
        EXPECT_EQ(g, w) << "device " << i;
    }
    EXPECT_EQ(got.fmp_wrapper_information, want.fmp_wrapper_information);
    EXPECT_EQ(got, want);
}

}  // namespace quon::testing
