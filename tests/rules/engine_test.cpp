// The engine: devices from validation.xml, rules from package.xml, and the
// trace lines it leaves on the way.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/CDebugLogger.h"
#include "rules/activation_rule_engine.h"
#include "rules_test_support.h"

namespace quon::rules {
namespace {

using testing::ReadFile;
using testing::ScratchDir;
using testing::TraceMessages;

// The process-wide trace, opened once into a scratch file; each test reads the
// lines written since its mark.
class Trace {
  public:
    // The scratch folder is created once and never freed, so the log file stays valid for every
    // test in the process. The logger is reopened on the same path, and the mark stores the file's
    // current length. A Trace must therefore be constructed before the engine call whose lines a
    // test wants.
    Trace() {
        static ScratchDir* dir = new ScratchDir;  // lives as long as the process
        path_ = (dir->path() / "activationre.log").string();
        CDebugLogger::GetInstance()->Open(path_);
        mark_ = ReadFile(path_).size();
    }
    // Only the text written after the mark is split into messages, so lines from earlier tests are
    // left out.
    std::vector<std::string> Lines() const { return TraceMessages(ReadFile(path_).substr(mark_)); }

  private:
    std::string path_;
    size_t mark_ = 0;
};

// Wraps the device elements in an RXVValidation root, between the System element and
// TargetCompareState, where the engine looks for direct Device children.
std::string Validation(const std::string& devices) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<RXVValidation lang=\"en\">\n"
           "  <System systemID=\"0x0C1A\" />\n" +
           devices + "  <TargetCompareState>1</TargetCompareState>\n</RXVValidation>\n";
}

// The ids text goes into the Device tag as it is, so a caller can leave out attributes or give
// them empty values. The Application carries the version and the DRVR type, with a Package child
// at version 2.0.
std::string PciDevice(const std::string& ids, const std::string& version = "1.0") {
    return "<Device display=\"NIC\" " + ids + "><Application display=\"nic\" version=\"" + version +
           "\" componentType=\"DRVR\"><Package version=\"2.0\" /></Application>"
           "<Validation result=\"true\" type=\"info\"><Message>m</Message></Validation></Device>\n";
}

// Gives no vendorID, so the device is read as non-PCI. An empty id still writes componentID="".
std::string FirmwareDevice(const std::string& id, const std::string& version = "3.0") {
    return "<Device display=\"BIOS\" componentID=\"" + id +
           "\"><Application display=\"b\" "
           "version=\"" +
           version + "\" componentType=\"BIOS\" /></Device>\n";
}

// All four PCI identifiers are present and non-empty, the case that is always accepted.
const std::string kFullIds =
    "vendorID=\"8086\" deviceID=\"1572\" subVendorID=\"1d6a\" subDeviceID=\"1f9c\"";

struct DeviceCase {
    const char* name;
    std::string validation;
    // Expected device texts in reading order. An empty vector means Initialize must return false.
    std::vector<std::string> expected;  // ToString of every device read; empty: init fails
    std::vector<std::string> trace;
};

class DeviceReading : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(DeviceReading, ReadsDevicesUntilTheFirstInvalidOne) {
    const DeviceCase& c = GetParam();
    Trace trace;
    WYRImplActivationRuleEngine engine;
    // Initialize must succeed exactly when at least one device was read. Devices read before an
    // invalid one are kept and still count.
    const bool ok = engine.Initialize(c.validation.c_str());
    EXPECT_EQ(ok, !c.expected.empty());
    std::vector<std::string> devices;
    // InputDevices may be null after a failed Initialize, so it is checked before the list is
    // walked.
    if (engine.InputDevices() != nullptr) {
        for (const auto& device : *engine.InputDevices()) devices.push_back(device->ToString());
    }
    EXPECT_EQ(devices, c.expected);
    EXPECT_EQ(trace.Lines(), c.trace);
}

// Every Initialize, whether it succeeds or fails, ends its trace with this line.
const char kLeaving[] = "Leaving WYRImplActivationRuleEngine::Initialize().";
const char kNoDevice[] = "Did not find any device information from validation xml file.";
const char kPciNull[] =
    "Error: either subvendorID, deviceID or SubDeviceID is NULL in validation xml file.";
const std::string kNic =
    "PCI Device Details: VendorID: 8086, SubVendorID: 1d6a, DeviceID: 1572, SubDeviceID: 1f9c; "
    ", ComponentType: DRVR, Version: 1.0";
const std::string kBios =
    "Non-PCI Device Details: ComponentID: 159, ComponentType: BIOS, Version: 3.0";

// The cases pin these rules. A wrong root or text that is not XML fails with only the leaving
// line. Reading stops at the first invalid device, and devices after it are never read. A PCI
// device is invalid when deviceID is missing or exactly one sub-identifier is empty, while both
// empty or both absent are accepted. A vendorID makes a device PCI even when it has a componentID.
// A Device with no Application ends reading without any trace line. Only the first Application
// counts, and nested Devices are not read.
INSTANTIATE_TEST_SUITE_P(
    Engine, DeviceReading,
    ::testing::Values(
        DeviceCase{"PciAndNonPci",
                   Validation(PciDevice(kFullIds) + FirmwareDevice("159")),
                   {kNic, kBios},
                   {kLeaving}},
        DeviceCase{"WrongRoot",
                   "<RXVInventory>" + PciDevice(kFullIds) + "</RXVInventory>",
                   {},
                   {kLeaving}},
        DeviceCase{"NotXml", "<RXVValidation>", {}, {kLeaving}},
        DeviceCase{"NoDevices", Validation(""), {}, {kNoDevice, kLeaving}},
        DeviceCase{"EmptySubDeviceFirst",
                   Validation(PciDevice("vendorID=\"8086\" deviceID=\"1572\" subVendorID=\"1d6a\" "
                                        "subDeviceID=\"\"") +
                              FirmwareDevice("159")),
                   {},
                   {kPciNull, kNoDevice, kLeaving}},
        DeviceCase{"EmptyDeviceIdEndsReading",
                   Validation(FirmwareDevice("159") +
                              PciDevice("vendorID=\"8086\" subVendorID=\"1\" subDeviceID=\"2\"") +
                              PciDevice(kFullIds)),
                   {kBios},
                   {kPciNull, kLeaving}},
        DeviceCase{"OneEmptySubIdEndsReading",
                   Validation(FirmwareDevice("159") +
                              PciDevice("vendorID=\"8086\" deviceID=\"1572\" subVendorID=\"\" "
                                        "subDeviceID=\"1f9c\"")),
                   {kBios},
                   {kPciNull, kLeaving}},
        // Zero sub-identifiers are written empty; the device is read and so are
        // the ones after it.
        DeviceCase{"AllZeroSubIdsAccepted",
                   Validation(PciDevice("vendorID=\"8086\" deviceID=\"1572\" subVendorID=\"\" "
                                        "subDeviceID=\"\"") +
                              FirmwareDevice("159")),
                   {"PCI Device Details: VendorID: 8086, SubVendorID: , DeviceID: 1572, "
                    "SubDeviceID: ; , ComponentType: DRVR, Version: 1.0",
                    kBios},
                   {kLeaving}},
        DeviceCase{"AllZeroSubIdsAbsent",
                   Validation(PciDevice("vendorID=\"8086\" deviceID=\"1572\"")),
                   {"PCI Device Details: VendorID: 8086, SubVendorID: , DeviceID: 1572, "
                    "SubDeviceID: ; , ComponentType: DRVR, Version: 1.0"},
                   {kLeaving}},
        DeviceCase{"VendorIdMakesPci",
                   Validation(PciDevice(kFullIds + " componentID=\"77\"")),
                   {kNic},
                   {kLeaving}},
        DeviceCase{"NoComponentId",
                   Validation(FirmwareDevice("")),
                   {},
                   {"Error: Component ID is NULL in validation xml file for Non-PCI device.",
                    kNoDevice, kLeaving}},
        DeviceCase{"NoApplicationSilentlyEnds",
                   Validation(FirmwareDevice("159") + "<Device componentID=\"5\"/>" +
                              FirmwareDevice("160")),
                   {kBios},
                   {kLeaving}},
        DeviceCase{
            "EmptyVersion",
            Validation(FirmwareDevice("159", "")),
            {},
            {"Error: either inventory version or component type is NULL.", kNoDevice, kLeaving}},
        DeviceCase{"FirstApplicationOnly",
                   Validation("<Device componentID=\"159\"><Application version=\"3.0\" "
                              "componentType=\"BIOS\"/><Application version=\"\" "
                              "componentType=\"\"/></Device>"),
                   {kBios},
                   {kLeaving}},
        DeviceCase{"NestedDeviceNotRead",
                   Validation("<Group>" + FirmwareDevice("159") + "</Group>"),
                   {},
                   {kNoDevice, kLeaving}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Engine, PackageVersionComesFromPackageChild) {
    Trace trace;
    WYRImplActivationRuleEngine engine;
    // Devices come in document order, so index 0 is the NIC. Its packageVersion is taken from the
    // Application's Package child. The firmware device has no Package and gets an empty string.
    ASSERT_TRUE(engine.Initialize(Validation(PciDevice(kFullIds) + FirmwareDevice("159")).c_str()));
    ASSERT_EQ(engine.InputDevices()->size(), 2u);
    EXPECT_EQ((*engine.InputDevices())[0]->packageVersion, "2.0");
    EXPECT_EQ((*engine.InputDevices())[1]->packageVersion, "");
}

struct BuildCase {
    const char* name;
    std::string rules;
    std::string validation;
    int code;
    std::vector<std::string> trace;
};

class EngineBuild : public ::testing::TestWithParam<BuildCase> {};

const char kInitFailed[] = "Error occurred during initialize activation rule engine.";

TEST_P(EngineBuild, ReportsItsCodeAndTrace) {
    const BuildCase& c = GetParam();
    Trace trace;
    std::unique_ptr<IWYRActivationRuleEngine> engine;
    // The engine pointer is set only when the code is AR_OK.
    EXPECT_EQ(CreateActivationRuleEngine(c.rules.c_str(), c.validation.c_str(), engine), c.code);
    EXPECT_EQ(engine != nullptr, c.code == AR_OK);
    EXPECT_EQ(trace.Lines(), c.trace);
}

// One rule at index 1 whose VersionRule 3.0 matches FirmwareDevice's default version, so the rule
// text itself parses and holds.
const std::string kGoodRules =
    "<ActivationRules><Rule index=\"1\"><VersionRule version=\"3.0\"/></Rule></ActivationRules>";

// Validation is parsed first, so its own lines, ending with the leaving line, come before the
// engine's parse errors. A rules failure appears only after a good validation. kInitFailed is
// always the last line of a failed build.
INSTANTIATE_TEST_SUITE_P(
    Engine, EngineBuild,
    ::testing::Values(
        BuildCase{"Ok", kGoodRules, Validation(FirmwareDevice("159")), AR_OK, {kLeaving}},
        BuildCase{"BadValidation",
                  kGoodRules,
                  "<RXVInventory/>",
                  AR_ERROR_INIT_FAILED,
                  {kLeaving, "Error occured during parsing the validation XML data.", kInitFailed}},
        BuildCase{
            "NoDevice",
            kGoodRules,
            Validation(FirmwareDevice("")),
            AR_ERROR_INIT_FAILED,
            {"Error: Component ID is NULL in validation xml file for Non-PCI device.", kNoDevice,
             kLeaving, "Error occured during parsing the validation XML data.", kInitFailed}},
        BuildCase{"NoRules",
                  "<ActivationRules/>",
                  Validation(FirmwareDevice("159")),
                  AR_ERROR_INIT_FAILED,
                  {kLeaving, "Error occured during parsing the Activation rule data.",
                   "Error occured during parsing the activtion rule node from package.xml file.",
                   kInitFailed}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Engine, EvaluatesToTheFirstRuleThatHolds) {
    Trace trace;
    std::unique_ptr<IWYRActivationRuleEngine> engine;
    // Index 1 is asked first, but its VersionRule 9.0 does not match the device's 3.0, so its AND
    // fails. Index 2 then holds and supplies the message "two" and the BMC reset requirement.
    const std::string rules =
        "<ActivationRules>"
        "<Rule index=\"2\"><Message text=\"two\"/><AND><VersionRule version=\"3.0\"/>"
        "<BMCResetRequiredRule/></AND></Rule>"
        "<Rule index=\"1\"><Message text=\"one\"/><AND><VersionRule version=\"9.0\"/>"
        "<RebootRequiredRule/></AND></Rule>"
        "</ActivationRules>";
    ASSERT_EQ(CreateActivationRuleEngine(rules.c_str(), Validation(FirmwareDevice("159")).c_str(),
                                         engine),
              AR_OK);
    std::unique_ptr<IWYRActivationRuleResult> result;
    ASSERT_TRUE(engine->Evaluate(result));
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->GetMessage(), "two");
    EXPECT_TRUE(result->IsBMCResetRequired());
    EXPECT_FALSE(result->IsRebootRequired());
}

TEST(Engine, NullTextsAreEmptyTexts) {
    Trace trace;
    std::unique_ptr<IWYRActivationRuleEngine> engine;
    // Null texts behave as empty ones: building the engine fails, and parsing null rules returns
    // false.
    EXPECT_EQ(CreateActivationRuleEngine(nullptr, nullptr, engine), AR_ERROR_INIT_FAILED);
    WYRImplActivationRuleEngine direct;
    EXPECT_FALSE(direct.ParseActivationRules(nullptr));
    // Rules parse on an engine that has read no devices, yet Evaluate then finds nothing that
    // holds.
    EXPECT_TRUE(direct.ParseActivationRules(kGoodRules.c_str())) << "no devices: rules still parse";
    std::unique_ptr<IWYRActivationRuleResult> result;
    EXPECT_FALSE(direct.Evaluate(result));
}

}  // namespace
}  // namespace quon::rules
