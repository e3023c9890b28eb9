// Version ordering and the dependency checks over records built in the test.
#include "actions/dependency_check.h"

#include <gtest/gtest.h>

#include "actions_test_util.h"

namespace quon {
namespace {

using actions_test::TestLogs;

// Maps a comparison result to its name so that a failing EXPECT_EQ prints "Less" or "Greater"
// instead of an enum number; the "?" after the switch is returned only for a value outside the
// three enumerators.
const char* name_of(VersionOrder o) {
    switch (o) {
        case VersionOrder::Less:
            return "Less";
        case VersionOrder::Equal:
            return "Equal";
        case VersionOrder::Greater:
            return "Greater";
    }
    return "?";
}

// Each row reads as "going from current to next": Greater means next ranks above current, Less
// means it ranks below. For example, 1.2.3 to 1.2.10 gives Greater because 10 is compared as a
// number against 3, and 1.0 against 1.0.0 gives Less in both directions, since equal parts in
// different texts never count as Equal.
TEST(ActionsVersionCompare, Table) {
    struct Case {
        const char* current;
        const char* next;
        VersionOrder expected;
    };
    // The table keeps only a pointer from c_str(), so this string must live as long as the table
    // does; twenty digits exceed the range of a 64-bit unsigned number.
    const std::string twenty_nines(20, '9');
    // The rows pin edge cases: an empty current against "1" gives Greater, "0" against an empty
    // next gives Less, and two empty texts are Equal.
    const Case cases[] = {
        {"1.2.3", "1.2.10", VersionOrder::Greater},
        {"1.10", "1.9", VersionOrder::Less},
        {"A01", "A02", VersionOrder::Greater},
        {"1.0", "1.0.0", VersionOrder::Less},  // equal parts, different texts
        {"1.0.0", "1.0", VersionOrder::Less},
        {"1-0", "1.0", VersionOrder::Less},
        {"2.5.1", "2.5.1", VersionOrder::Equal},
        {"", "", VersionOrder::Equal},
        {"1.x", "1.10", VersionOrder::Less},                 // x against 10 bytewise
        {twenty_nines.c_str(), "1", VersionOrder::Greater},  // too large reads as 0
        {"1..2", "1.0.2", VersionOrder::Less},               // an empty part is numeric 0
        {"1.2", "1.3", VersionOrder::Greater},
        {"2.0", "10.0", VersionOrder::Greater},
        {"1.2_5", "1.2-6", VersionOrder::Greater},
        {"1.2b", "1.2a", VersionOrder::Less},
        {"1.2", "1.2.1", VersionOrder::Greater},
        {"1.2.1", "1.2", VersionOrder::Less},
        {"", "1", VersionOrder::Greater},
        {"0", "", VersionOrder::Less},
        {"1.\xD9\xA3", "1.2",
         VersionOrder::Greater},  // Arabic-Indic three is numeric but reads as 0
    };
    // Held for the whole loop; the logs the comparisons write are not inspected here.
    TestLogs logs;
    for (const auto& c : cases) {
        // Both sides are compared as name strings, so a mismatch shows readable names, and the
        // streamed pair shows which row failed.
        EXPECT_EQ(name_of(version_compare(c.current, c.next)), std::string(name_of(c.expected)))
            << c.current << " -> " << c.next;
    }
}

// Only equal versions write the "Same Version" line, and every comparison ends with the "End"
// line.
TEST(ActionsVersionCompare, SameVersionIsLogged) {
    TestLogs logs;
    version_compare("1.2", "1.2");
    const std::string log = logs.debug_log();
    // The search text must match the logged line byte for byte, spelling included.
    EXPECT_NE(log.find("version_compare() - Same Version. currrent version:1.2, new version:1.2"),
              std::string::npos);
    EXPECT_NE(log.find("version_compare() - End"), std::string::npos);
}

// A system id matches a model when it is equal after one leading "0x" is removed from the system
// id only; the comparison is case-sensitive.
TEST(ActionsDependencyChecks, PlatformCheck) {
    TestLogs logs;
    // An empty model list sets no platform, so any system passes.
    EXPECT_TRUE(platform_check({}, "0x0AF9"));
    const std::vector<Model> models{Model{"0B11", {}}, Model{"0AF9", {}}};
    EXPECT_TRUE(platform_check(models, "0x0AF9"));
    EXPECT_TRUE(platform_check(models, "0AF9"));
    // Lower-case "0af9" does not match "0AF9", so the comparison does not fold case.
    EXPECT_FALSE(platform_check({Model{"0af9", {}}}, "0x0AF9"));
    EXPECT_FALSE(platform_check({Model{"0x0AF9", {}}}, "0x0AF9"));  // only the SMBIOS side loses 0x
    EXPECT_FALSE(platform_check(models, "0x0x0AF9"));               // one prefix only
}

// Builds an OperatingSystem from the four fields that os_check compares; the build number and
// service-pack fields keep their defaults.
OperatingSystem os(const char* vendor, const char* arch, const char* major, const char* minor) {
    OperatingSystem o;
    o.osVendor = vendor;
    o.osArch = arch;
    o.majorVersion = major;
    o.minorVersion = minor;
    return o;
}

// os_check passes only when some listed system equals the installed one in every field, including
// the fields the helper leaves at their defaults. An empty list fails here, unlike platform_check.
TEST(ActionsDependencyChecks, OsCheckComparesEveryField) {
    TestLogs logs;
    const OperatingSystem installed = os("Debian", "64-bit", "12", "0");
    EXPECT_TRUE(os_check({os("RHEL", "64-bit", "8", "6"), installed}, installed));
    EXPECT_FALSE(os_check({}, installed));
    // The vendor is compared case-sensitively.
    EXPECT_FALSE(os_check({os("debian", "64-bit", "12", "0")}, installed));
    // Setting a field only on the candidate is enough to make it differ from the installed system.
    OperatingSystem build = installed;
    build.buildNumber = "1";
    EXPECT_FALSE(os_check({build}, installed));
    OperatingSystem sp = installed;
    sp.spMinorVersion = "0";
    EXPECT_FALSE(os_check({sp}, installed));
}

// A device known by its component id, with a display name made from the id (for example "Device
// 100"); its PCI ids stay empty.
InventoryDevice inv_device(std::uint64_t id, const char* type, const char* version) {
    InventoryDevice d;
    d.component_id = id;
    d.component_type = type;
    d.version = version;
    d.display = std::string("Device ") + std::to_string(id);
    return d;
}

// A device known only by its four PCI ids; its component_id keeps its default, so it can be
// matched only through PCI info.
InventoryDevice pci_device(const char* dev, const char* ven, const char* subdev, const char* subven,
                           const char* version) {
    InventoryDevice d;
    d.device_id = dev;
    d.vendor_id = ven;
    d.subdevice_id = subdev;
    d.subvendor_id = subven;
    d.version = version;
    return d;
}

// All four PCI ids must match, with hex letters compared without regard to case. The second row
// differs only in the subvendor id, and an empty list matches nothing.
TEST(ActionsDependencyChecks, DepPciInfoCheckIgnoresCase) {
    TestLogs logs;
    const InventoryDevice d = pci_device("0x10de", "0x8086", "0x00aa", "0xFFFF", "1");
    EXPECT_TRUE(dep_pciinfo_check({PCIInfo{"0x10DE", "0x8086", "0x00AA", "0xFFFF"}}, d));
    EXPECT_FALSE(dep_pciinfo_check({PCIInfo{"0x10DE", "0x8086", "0x00AA", "0x1029"}}, d));
    EXPECT_FALSE(dep_pciinfo_check({}, d));
}

// A firmware dependency on a component id at a minimum version; it is met when the installed
// version is equal or higher.
Dependency dep(std::uint64_t id, const char* version) {
    Dependency d;
    d.componentID = id;
    d.componentType = "FRMW";
    d.version = version;
    return d;
}

// A package with one device (component 100) whose dependencies are given.
SoftwareComponent package_with(std::vector<Dependency> hard, std::vector<Dependency> soft) {
    SoftwareComponent p;
    SupportedDevice device;
    device.componentID = 100;
    device.dependencies = std::move(hard);
    device.soft_dependencies = std::move(soft);
    // The single supported device carries both lists, so device_check looks only at component
    // 100's dependencies.
    p.supported_devices.push_back(device);
    return p;
}

// The inventory status is marked successful so the devices count as read, and Debian 12 64-bit is
// the installed system that the OS-related dependencies are checked against.
RXVInventory inventory_of(std::vector<InventoryDevice> devices) {
    RXVInventory inv;
    inv.status.result = true;
    inv.devices = std::move(devices);
    inv.operating_systems.push_back(os("Debian", "64-bit", "12", "0"));
    return inv;
}

// device_check returns 0 when everything is met, 4 when any hard dependency is unmet, and 13 when
// only soft ones are unmet. A hard failure wins over a soft one.
TEST(ActionsDependencyChecks, DeviceCheckTable) {
    // Installed: the device itself (100) at 1.0 and a dependency target (200) at 2.1.
    const RXVInventory inventory =
        inventory_of({inv_device(100, "BIOS", "1.0"), inv_device(200, "FRMW", "2.1")});
    // platform_check removes the "0x" from this id, so a model "0AF9" matches and "0B00" does not.
    SMBIOSInventory smbios;
    smbios.system_id = "0x0AF9";

    // Against the installed 2.1: "met" asks for 2.0, "too_new" asks for 3.0, and "absent" names
    // component 300, which the inventory lacks.
    Dependency met = dep(200, "2.0");
    Dependency too_new = dep(200, "3.0");
    Dependency absent = dep(300, "1.0");
    // Its version 1.0 is met by 2.1, so only the brand's model can make it fail.
    Dependency wrong_platform = dep(200, "1.0");
    wrong_platform.dep_brand.models.push_back(Model{"0B00", {}});
    Dependency right_platform = dep(200, "1.0");
    right_platform.dep_brand.models.push_back(Model{"0AF9", {}});
    // Only RHEL is listed, while Debian is installed, so this dependency fails on the OS alone.
    Dependency wrong_os = dep(200, "1.0");
    wrong_os.operating_systems.push_back(os("RHEL", "64-bit", "8", "6"));
    // Same RHEL list, plus Debian in dep_operating_systems. The case expects 0, so a match in that
    // second list is enough even though the first list alone fails.
    Dependency dep_os = dep(200, "1.0");
    dep_os.operating_systems.push_back(os("RHEL", "64-bit", "8", "6"));
    dep_os.dep_operating_systems.push_back(os("Debian", "64-bit", "12", "0"));

    struct Case {
        const char* name;
        std::vector<Dependency> hard;
        std::vector<Dependency> soft;
        std::uint8_t expected;
    };
    // The paired "then" rows reverse the order of the dependencies, showing that a met dependency
    // checked after an unmet one does not clear the failure.
    const Case cases[] = {
        {"none", {}, {}, 0},
        {"hard met", {met}, {}, 0},
        {"equal version met", {dep(200, "2.1")}, {}, 0},
        {"hard too new", {too_new}, {}, 4},
        {"hard absent", {absent}, {}, 4},
        {"soft too new", {}, {too_new}, 13},
        {"soft absent", {}, {absent}, 13},
        // Any unmet dependency counts, whatever the order of checking.
        {"soft unmet then met", {}, {too_new, met}, 13},
        {"soft met then unmet", {}, {met, too_new}, 13},
        {"hard unmet then met", {too_new, met}, {}, 4},
        {"hard met then unmet", {met, too_new}, {}, 4},
        {"both unmet: hard wins", {absent}, {absent}, 4},
        {"hard met soft unmet", {met}, {absent}, 13},
        {"wrong platform", {wrong_platform}, {}, 4},
        {"right platform", {right_platform}, {}, 0},
        {"wrong os", {wrong_os}, {}, 4},
        {"os from DepOperatingSystem", {dep_os}, {}, 0},
    };
    TestLogs logs;
    for (const auto& c : cases) {
        // The package is rebuilt for every row from that row's hard and soft lists.
        EXPECT_EQ(device_check(package_with(c.hard, c.soft), inventory, smbios), c.expected)
            << c.name;
    }
}

// When the package's own device is not installed, the result is 0 even though the log records
// ret_val 1, and neither dependency list is evaluated.
TEST(ActionsDependencyChecks, DeviceWithoutInstalledDeviceIsSkipped) {
    TestLogs logs;
    // The package's device (100) is not installed: its unmet dependency is never evaluated.
    const RXVInventory inventory = inventory_of({inv_device(200, "FRMW", "2.1")});
    // Dependency 300 is absent and would give 4 if it were evaluated, yet the result is 0.
    EXPECT_EQ(device_check(package_with({dep(300, "1")}, {}), inventory, SMBIOSInventory{}), 0);
    const std::string log = logs.debug_log();
    EXPECT_NE(log.find("Device check Failed"), std::string::npos);
    // The search text must match the logged line byte for byte, spelling included.
    EXPECT_NE(log.find("final ret_val 1, hard_dep_result 0, soft_dependeny_result 0"),
              std::string::npos);
}

// A dependency with component id 0 that carries PCI info is matched to an inventory device through
// its four PCI ids rather than through a component id.
TEST(ActionsDependencyChecks, PciDependencyMatchesDevicesWithoutComponentId) {
    TestLogs logs;
    SoftwareComponent package = package_with({}, {});
    Dependency d = dep(0, "5.0");
    d.has_pci_info = true;
    d.dep_pci_infos.push_back(PCIInfo{"0x1234", "0x8086", "0x0001", "0xFFFF"});
    package.supported_devices[0].dependencies.push_back(d);
    RXVInventory inventory =
        inventory_of({inv_device(100, "BIOS", "1.0"),
                      pci_device("0x1234", "0x8086", "0x0001", "0xFFFF", "5.1")});
    // The installed 5.1 meets the required 5.0.
    EXPECT_EQ(device_check(package, inventory, SMBIOSInventory{}), 0);
    // devices[1] is the PCI device; at 4.9 it no longer meets 5.0, so the hard result 4 follows.
    inventory.devices[1].version = "4.9";
    EXPECT_EQ(device_check(package, inventory, SMBIOSInventory{}), 4);
    const std::string log = logs.debug_log();
    EXPECT_NE(log.find("Dependent PCIInfo device check successfull "), std::string::npos);
    EXPECT_NE(log.find(" Version compare is unsuccessfull"), std::string::npos);
}

// With no dependencies, device_check returns 0 and logs only "No Dependency available". The
// missing "started" line shows it returns before any checking starts.
TEST(ActionsDependencyChecks, DeviceWithoutDependenciesLogsOnlyThat) {
    TestLogs logs;
    EXPECT_EQ(device_check(package_with({}, {}), inventory_of({}), SMBIOSInventory{}), 0);
    const std::string log = logs.debug_log();
    EXPECT_NE(log.find("No Dependency available "), std::string::npos);
    EXPECT_EQ(log.find("device_check started "), std::string::npos);
}

}  // namespace
}  // namespace quon
