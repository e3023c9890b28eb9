// The firmware inventory: the member and component readers over answer
// bodies, and whole inventory reads against redfish-sim on loopback with the
// simulated controller answering the kind and generation over IPMI; every
// pause is recorded.
#include <algorithm>

#include "callwrapper_test_support.h"
#include "failing_nothrow_new.h"
#include "redfish/IWYRRedfishSoftwareInventory.h"
#include "redfish/JobWaitStatusInfo.h"
#include "redfish/WYRImplRedfishInventoryResult.h"
#include "redfish/WYRImplRedfishSoftwareInventory.h"
#include "redfish/inventory_parsers.h"
#include "slow_requests.h"

namespace quon::redfish_test {
namespace {

using quon::redfish::ComponentTypes;
using quon::redfish::DeviceList;

// Every inventory object in these tests is built over this collection, and member_path puts the
// member ids under it.
constexpr char kInventoryPath[] = "/redfish/v1/UpdateService/FirmwareInventory";
// The factory reads this update service to find the inventory. The factory tests serve it with or
// without the FirmwareInventory link.
constexpr char kServicePath[] = "/redfish/v1/UpdateService";
// Only the basic-authentication test serves this resource, which carries the generation text. That
// test leaves it out when it compares the inventory requests.
constexpr char kGenerationPath[] =
    "/redfish/v1/Systems/System.Embedded.1/Oem/Quon/QuonSystem/System.Embedded.1";
// The controller kind byte handed to set_controller. With this value the object reports BMCKind()
// 1, and with kOpenBmc it reports 2.
constexpr std::uint8_t kOlvex = 1;
constexpr std::uint8_t kOpenBmc = 2;
// The generation bytes handed to set_controller. The tests expect Generation() 5 after kK16 and 6
// after kK17.
constexpr std::uint8_t kK16 = 0x50;
constexpr std::uint8_t kK17 = 0x61;

// A collection whose "Members" link to `ids`.
std::string collection(const std::vector<std::string>& ids) {
    // Builds the text one element at a time and puts the separator before each element but the
    // first. For {"a", "b"} this gives {"Members": [{"@odata.id": "a"}, {"@odata.id": "b"}]}, and
    // for an empty list it gives {"Members": []}. The ids are pasted in as they are, so they must
    // hold no quote or backslash if the body is to stay JSON.
    std::string text = R"({"Members": [)";
    for (std::size_t i = 0; i < ids.size(); ++i)
        text += (i ? ", " : "") + std::string(R"({"@odata.id": ")") + ids[i] + "\"}";
    return text + "]}";
}

// For example, member_path("Installed-7-1") is kInventoryPath followed by "/Installed-7-1".
std::string member_path(const std::string& id) { return std::string(kInventoryPath) + "/" + id; }

// A member of the Olvex before K17 with its OEM block `block` (JSON members).
std::string olvex_member(const std::string& name, const std::string& version,
                         const std::string& block) {
    // `block` goes inside the QuonSoftwareInventory object. An empty block gives {}, so the OEM
    // object is present but holds no ids, which is the "neither id" reading.
    return R"({"Name": ")" + name + R"(", "Version": ")" + version +
           R"(", "Oem": {"Quon": {"QuonSoftwareInventory": {)" + block + "}}}}";
}

// Joins ten fields with "|": name, element name, version, component id, component type, identity
// kind, and then DeviceID, SubDeviceID, VendorID and SubVendorID. For example,
// "NIC||1|||1|5511|||" is name NIC, version 1, kind 1 and DeviceID 5511, with every other field
// empty. "null" tells a missing record apart from one whose fields are all empty.
std::string dump(IWYRDeviceInfo* device) {
    if (device == nullptr) return "null";
    const DevicePCIIds ids = device->GetPCIIds();
    return device->GetName() + "|" + device->GetElementName() + "|" + device->GetVersion() + "|" +
           device->GetComponentID() + "|" + device->GetComponentType() + "|" +
           std::to_string(device->GetIdentityKind()) + "|" + ids.DeviceID + "|" + ids.SubDeviceID +
           "|" + ids.VendorID + "|" + ids.SubVendorID;
}

// Gives one string per element, in list order. A null element shows up as "null" instead of being
// dropped.
std::vector<std::string> dump(const DeviceList& devices) {
    std::vector<std::string> out;
    for (const auto& device : devices) out.push_back(dump(device.get()));
    return out;
}

// A null result gives an empty vector, just as a result with no devices does. The tests that must
// tell these apart also check `result` against nullptr.
std::vector<std::string> dump(IWYRRedfishInventoryResult* result) {
    std::vector<std::string> out;
    if (result == nullptr) return out;
    for (IWYRDeviceInfo* device : result->GetDevices()) out.push_back(dump(device));
    return out;
}

// The messages of the trace lines, without their stamp, file and line.
std::vector<std::string> messages(const std::string& trace) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // A trailing newline gives no empty last entry: after it `start` equals the size and the loop
    // stops.
    while (start < trace.size()) {
        std::size_t end = trace.find('\n', start);
        if (end == std::string::npos) end = trace.size();
        const std::string line = trace.substr(start, end - start);
        // "[stamp] : file:line: message": the message follows the second ": "
        // after the file name.
        const std::size_t file = line.find(".cpp:");
        // The search for ": " starts past the five characters of ".cpp:", so it skips the ": "
        // inside the stamp part and the colon before the line number. In "[t] : a.cpp:12: hi" it
        // finds the ": " after 12, and the message is "hi". If nothing follows, the whole line is
        // kept.
        const std::size_t text = file == std::string::npos ? file : line.find(": ", file + 5);
        out.push_back(text == std::string::npos ? line : line.substr(text + 2));
        // When `end` was clamped to the size, `start` goes past the size and the loop ends.
        start = end + 1;
    }
    return out;
}

// ---------------------------------------------------------------------------
// Readers over answer bodies.

TEST(InventoryReaders, MemberReferences) {
    // `all` is what ReadMemberURIs should give and `installed` is what ReadInstalledMemberURIs
    // should give. std::nullopt means the body is refused, while an empty vector means the body is
    // accepted and has no references.
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::vector<std::string>> all;
        std::optional<std::vector<std::string>> installed;
    };
    // The cases show three rules. Key names match in any letter case. The "Installed" filter is a
    // case-sensitive substring test, so "/x/installed-1" is kept in `all` but dropped from
    // `installed`. A link that is not a string is read as its JSON text, for example 12 becomes
    // "12", and escaped quotes stay as written.
    const std::vector<Case> cases = {
        {"links in order",
         R"({"Members": [{"@odata.id": "/redfish/v1/I/Installed-1"},
                         {"@odata.id": "/redfish/v1/I/Previous-1"},
                         {"@odata.id": "/redfish/v1/I/Installed-2"}]})",
         std::vector<std::string>{"/redfish/v1/I/Installed-1", "/redfish/v1/I/Previous-1",
                                  "/redfish/v1/I/Installed-2"},
         std::vector<std::string>{"/redfish/v1/I/Installed-1", "/redfish/v1/I/Installed-2"}},
        {"names in any letter case", R"({"mEMBERS": [{"@ODATA.ID": "/redfish/v1/I/Installed-1"}]})",
         std::vector<std::string>{"/redfish/v1/I/Installed-1"},
         std::vector<std::string>{"/redfish/v1/I/Installed-1"}},
        {"the filter minds letter case", R"({"Members": [{"@odata.id": "/x/installed-1"}]})",
         std::vector<std::string>{"/x/installed-1"}, std::vector<std::string>{}},
        {"elements without a link are passed over",
         R"({"Members": [{"Name": "x"}, "Installed", 7, {"@odata.id": "/a/Installed"}]})",
         std::vector<std::string>{"/a/Installed"}, std::vector<std::string>{"/a/Installed"}},
        {"values are read as printed",
         R"({"Members": [{"@odata.id": 12}, {"@odata.id": "/a/\"Installed\""}]})",
         std::vector<std::string>{"12", R"(/a/\"Installed\")"},
         std::vector<std::string>{R"(/a/\"Installed\")"}},
        {"empty Members", R"({"Members": []})", std::vector<std::string>{},
         std::vector<std::string>{}},
        {"not JSON", "<html>Installed</html>", std::nullopt, std::nullopt},
        {"no Members", R"({"Member": [{"@odata.id": "/a/Installed"}]})", std::nullopt,
         std::nullopt},
        {"Members not a list", R"({"Members": {"@odata.id": "/a/Installed"}})", std::nullopt,
         std::nullopt},
    };
    // Both readers run on each body. This keeps the fuzzer's rule that they accept and refuse the
    // same bodies, and that the installed references are the "Installed" subset of all references,
    // in order.
    for (const Case& c : cases) {
        EXPECT_EQ(quon::redfish::ReadMemberURIs(c.body), c.all) << c.name;
        EXPECT_EQ(quon::redfish::ReadInstalledMemberURIs(c.body), c.installed) << c.name;
    }
}

// The Olvex reading before K17 gives kind 1 whenever DeviceID is present, even next to a
// ComponentID. It gives kind 2 for a ComponentID alone, and no record when neither is present or
// when the OEM object is missing or not an object. Number values are read as their text, so 5511
// becomes "5511".
TEST(InventoryReaders, OlvexBeforeK17Member) {
    struct Case {
        const char* name;
        std::string body;
        // The expected dump() string, with "null" where no record is made.
        std::string device;  // dump(), "null" for no record
    };
    const std::vector<Case> cases = {
        {"PCI device with a component id",
         olvex_member("NIC", "22.31.6", R"("ElementName": "Ethernet 10G", "ComponentType": "FRMW",
             "ComponentID": "101", "DeviceID": "1572", "SubDeviceID": "0006",
             "VendorID": "FFFF", "SubVendorID": "FFFF")"),
         "NIC|Ethernet 10G|22.31.6|101|FRMW|1|1572|0006|FFFF|FFFF"},
        {"PCI device alone", olvex_member("NIC", "1", R"("DeviceID": 5511)"), "NIC||1|||1|5511|||"},
        {"component id alone",
         olvex_member("BIOS", "2.1.7", R"("ComponentID": 159, "ComponentType": "BIOS")"),
         "BIOS||2.1.7|159|BIOS|2||||"},
        {"neither id", olvex_member("X", "1", R"("ElementName": "X", "VendorID": "FFFF")"), "null"},
        {"no OEM block", R"({"Name": "X", "Version": "1", "DeviceID": "1"})", "null"},
        {"OEM block not an object",
         R"({"Name": "X", "Oem": {"Quon": {"QuonSoftwareInventory": "DeviceID"}}})", "null"},
        {"names in any letter case",
         R"({"NAME": "Disk", "version": "A1", "oem": {"QUON": {"quonsoftwareinventory":
             {"componentid": "25"}}}})",
         "Disk||A1|25||2||||"},
        {"not JSON", "Installed", "null"},
    };
    // Each case runs through parseSoftwareInventoryMember, and the case name is streamed in so a
    // failing line can be told apart.
    for (const Case& c : cases)
        EXPECT_EQ(dump(quon::redfish::parseSoftwareInventoryMember(c.body).get()), c.device)
            << c.name;
}

// The OpenBMC reading makes a record only when the instance type is exactly "Installed" and
// SoftwareId is not empty. Description fills both the name and the element name. The component
// type comes from the table when the id is in it, and is "FRMW" otherwise. `errorLogged` marks the
// cases whose instance type is empty or cannot be found.
TEST(InventoryReaders, OpenBmcMember) {
    struct Case {
        const char* name;
        std::string body;
        std::string device;
        bool errorLogged;
    };
    // Puts the instance type under Oem/QuonOpenBMC/QuonOpenBMCSoftwareInventory, the nested form.
    auto openbmc = [](const std::string& type, const std::string& id) {
        return R"({"Description": "Host Firmware", "Version": "3.4", "SoftwareId": ")" + id +
               R"(", "Oem": {"QuonOpenBMC": {"QuonOpenBMCSoftwareInventory": {"InstanceType": ")" +
               type + R"("}}}})";
    };
    // Puts the instance type directly under Oem/Quon, the flat form.
    auto quon = [](const std::string& type, const std::string& id) {
        return R"({"Description": "BMC", "Version": "9.1", "SoftwareId": ")" + id +
               R"(", "Oem": {"Quon": {"InstanceType": ")" + type + R"("}}})";
    };
    // The "not installed" and letter-case cases give no record and log no error. The empty and
    // missing instance types do log the error. A body that is not JSON fails before the instance
    // type is looked for, so it logs nothing.
    const std::vector<Case> cases = {
        {"BIOS by its component type entry", openbmc("Installed", "159"),
         "Host Firmware|Host Firmware|3.4|159|BIOS|2||||", false},
        {"other ids are firmware", quon("Installed", "12"), "BMC|BMC|9.1|12|FRMW|2||||", false},
        {"an entry of the table", quon("Installed", "77"), "BMC|BMC|9.1|77|CPLD|2||||", false},
        {"not installed", quon("Available", "12"), "null", false},
        {"instance type in other letters", quon("installed", "12"), "null", false},
        {"empty instance type", quon("", "12"), "null", true},
        {"no SoftwareId", quon("Installed", ""), "null", false},
        // The OpenBMC block wins; without its inner object there is no type.
        {"OpenBMC block without its inventory",
         R"({"Description": "X", "SoftwareId": "1", "Oem": {"QuonOpenBMC": {},
             "Quon": {"InstanceType": "Installed"}}})",
         "null", true},
        {"no OEM block", R"({"Description": "X", "SoftwareId": "1"})", "null", true},
        {"not JSON", "{", "null", false},
    };
    // The "77" entry shows that any table entry sets the type, not only the BIOS one.
    const ComponentTypes types = {{"159", "BIOS"}, {"77", "CPLD"}};
    for (const Case& c : cases) {
        // Each case gets a fresh mark, so the error check sees only the trace of that case's
        // parse.
        TraceMark mark;
        EXPECT_EQ(dump(quon::redfish::parseSoftwareInventoryMemberZUL(c.body, types).get()),
                  c.device)
            << c.name;
        EXPECT_EQ(
            mark.text().find("Error reading Instance Type for component") != std::string::npos,
            c.errorLogged)
            << c.name;
    }
    TraceMark mark;
    // Each instance type read is also logged together with the component's description, as the
    // check below expects.
    quon::redfish::parseSoftwareInventoryMemberZUL(openbmc("Installed", "1"), types);
    EXPECT_NE(mark.text().find("Instance Type for component (Host Firmware) is : Installed"),
              std::string::npos);
    // Without the table entry "159" is firmware like any other id.
    EXPECT_EQ(
        dump(quon::redfish::parseSoftwareInventoryMemberZUL(openbmc("Installed", "159"), {}).get()),
        "Host Firmware|Host Firmware|3.4|159|FRMW|2||||");
}

// The id-based reading makes a record when Id contains "Installed" anywhere ("x-Installed" counts)
// and SoftwareId is present. A missing SoftwareId gives no record and no error. A missing Id gives
// no record and logs the instance-type error. Every parse logs its "Name : [" line.
TEST(InventoryReaders, MemberNamedByItsId) {
    struct Case {
        std::string body;
        std::string device;
        bool errorLogged;
    };
    const std::vector<Case> cases = {
        {R"({"Name": "BIOS", "Id": "Installed-159-2.1", "Version": "2.1", "SoftwareId": "159"})",
         "BIOS|BIOS|2.1|159|BIOS|2||||", false},
        {R"({"Name": "CPLD", "Id": "x-Installed", "Version": "1", "SoftwareId": "31"})",
         "CPLD|CPLD|1|31|FRMW|2||||", false},
        {R"({"Name": "CPLD", "Id": "Previous-31", "SoftwareId": "31"})", "null", false},
        {R"({"Name": "CPLD", "Id": "Installed-31"})", "null", false},
        {R"({"Name": "CPLD", "SoftwareId": "31"})", "null", true},
    };
    // Only "159" is in the table, so SoftwareId 31 falls back to "FRMW".
    const ComponentTypes types = {{"159", "BIOS"}};
    for (const Case& c : cases) {
        TraceMark mark;
        EXPECT_EQ(dump(quon::redfish::parseSoftwareInventoryMemberById(c.body, types).get()),
                  c.device)
            << c.body;
        // The name line must appear even for bodies that give no record.
        const std::string trace = mark.text();
        EXPECT_NE(trace.find("Name : ["), std::string::npos) << c.body;
        EXPECT_EQ(trace.find("Error reading Instance Type for component") != std::string::npos,
                  c.errorLogged)
            << c.body;
    }
}

// An inline element gives a device only when Status is exactly "Installed" and it has a
// ComponentID. Keys match in any letter case but the Status value does not, so "installed" is
// refused. Elements that are not objects are skipped. ElementName fills both names. The kind is 1
// with a DeviceID and 2 without, and the number 159 is read as "159".
TEST(InventoryReaders, InlineComponentsOfTheOlvexFromK17) {
    const std::string body = R"({"Members": [
        {"ElementName": "NIC", "Status": "Installed", "Version": "22.1", "ComponentID": "101",
         "ComponentType": "FRMW", "DeviceID": "1572", "SubDeviceID": "6", "VendorID": "FFFF",
         "SubVendorID": "FFFF"},
        {"ElementName": "Bare", "Status": "Installed", "Version": "1"},
        {"ElementName": "Old BIOS", "Status": "Previous", "ComponentID": "159"},
        {"ElementName": "BIOS", "status": "Installed", "version": "2.1", "componentid": 159,
         "componenttype": "BIOS"},
        {"ElementName": "Staged", "Status": "installed", "ComponentID": "1"},
        "Installed"]})";
    // The list starts empty here. Later calls in this test append to it.
    DeviceList devices;
    TraceMark mark;
    ASSERT_TRUE(quon::redfish::ReadInlineInventoryMembers(body, devices));
    // The bare element after the NIC inherits nothing of it.
    EXPECT_EQ(dump(devices), (std::vector<std::string>{
                                 "NIC|NIC|22.1|101|FRMW|1|1572|6|FFFF|FFFF",
                                 "BIOS|BIOS|2.1|159|BIOS|2||||",
                             }));
    // Skipped elements are still logged with their Status in the Id slot. "Device list : [n]" is
    // logged once per accepted device, so with two accepted devices no "[3]" appears.
    const std::string trace = mark.text();
    EXPECT_NE(trace.find("Name : [Bare]   Id : [Installed]"), std::string::npos);
    EXPECT_NE(trace.find("Name : [Old BIOS]   Id : [Previous]"), std::string::npos);
    EXPECT_NE(trace.find("cmpType : [FRMW]"), std::string::npos);
    EXPECT_NE(trace.find("Device list : [1]"), std::string::npos);
    EXPECT_NE(trace.find("Device list : [2]"), std::string::npos);
    EXPECT_EQ(trace.find("Device list : [3]"), std::string::npos);

    // A second resource appends and counts on.
    ASSERT_TRUE(quon::redfish::ReadInlineInventoryMembers(
        R"({"Members": [{"ElementName": "PSU", "Status": "Installed", "ComponentID": "7"}]})",
        devices));
    // The second call appends to the two devices already in the list, giving three.
    EXPECT_EQ(devices.size(), 3u);
    // A body that is empty, cut short, holds a Members that is not a list, or holds a null members
    // value returns false and leaves the earlier devices in place.
    for (const std::string bad : {"", "[", R"({"Members": 3})", R"({"members": null})"}) {
        EXPECT_FALSE(quon::redfish::ReadInlineInventoryMembers(bad, devices)) << bad;
        EXPECT_EQ(devices.size(), 3u) << bad;
    }
}

// LogInventoryBody writes an opening line, then the body in pieces of at most 2000 characters,
// then a closing line. For example, 4500 characters give 2000, 2000 and 500, 2001 give 2000 and 1,
// and an empty body gives only the two frame lines.
TEST(InventoryReaders, TheInlineBodyIsTracedInBoundedPieces) {
    struct Case {
        std::size_t length;
        std::vector<std::size_t> pieces;
    };
    const std::vector<Case> cases = {
        {4500, {2000, 2000, 500}},
        {2000, {2000}},
        {2001, {2000, 1}},
        {0, {}},
    };
    for (const Case& c : cases) {
        std::string body;
        // The letters cycle a to z. Since 2000 is not a multiple of 26, a piece cut at the wrong
        // offset would not match.
        for (std::size_t i = 0; i < c.length; ++i) body += static_cast<char>('a' + i % 26);
        TraceMark mark;
        quon::redfish::LogInventoryBody(body);
        const std::vector<std::string> lines = messages(mark.text());
        // Checked first so that front() and back() below are valid even when the trace is short.
        ASSERT_GE(lines.size(), 2u) << c.length;
        EXPECT_EQ(lines.front(), "QuonSoftwareInventory response : ------[");
        EXPECT_EQ(lines.back(), "]------");
        // A fatal check, so the indexing into `lines` below stays in range.
        ASSERT_EQ(lines.size(), c.pieces.size() + 2) << c.length;
        std::size_t at = 0;
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            // `at` adds up the piece lengths, so each piece is compared against its own slice of
            // the body.
            EXPECT_EQ(lines[i + 1], body.substr(at, c.pieces[i])) << c.length << " piece " << i;
            at += c.pieces[i];
        }
    }
}

// ---------------------------------------------------------------------------
// Whole inventory reads.

class InventoryTest : public CallHost {
  protected:
    // Each test initialises the library with a log file and stops at once if that fails.
    void SetUp() override {
        CallHost::SetUp();
        ASSERT_EQ(API_WYR_REDFISH::Initialize("debug_status.log"), 0);
    }

    // The inventory object is destroyed before the host's own teardown runs.
    void TearDown() override {
        inventory.reset();
        CallHost::TearDown();
    }

    // redfish-sim without tokens serving `fixtures`, the simulated controller
    // of `kind` and `generation` with its IPMI helper, and an inventory
    // object over OAuth (no token object) for `inventoryUri`.
    WYRImplRedfishSoftwareInventory& serve(std::uint8_t kind, std::uint8_t generation,
                                           std::map<std::string, std::string> fixtures,
                                           const std::string& script = "",
                                           const std::string& inventoryUri = kInventoryPath) {
        quon::testing::RedfishSimOptions options;
        options.fixtures = std::move(fixtures);
        options.script = script;
        start_sim("127.0.0.1", options, false);
        set_controller(kind, generation);
        // Every read needs the IPMI helper, and the test without the helper destroys it only after
        // serve.
        EXPECT_TRUE(CreateUsbnicIPMIHelper());
        RedfishConnectionInfo connection;
        connection.socket = socket_info();
        // Null by default, so the connection carries no wait settings unless a test points
        // wait_settings at `waits` before calling serve.
        connection.jobWaitStatus = wait_settings;
        // Each call replaces the earlier object. The returned reference is valid only until the
        // next serve or TearDown, which lets loops over cases use a fresh object each time.
        inventory = std::make_unique<WYRImplRedfishSoftwareInventory>(connection, inventoryUri);
        return *inventory;
    }

    // GetInventory into `result`, which starts as a pointer that must never
    // be left there.
    int read(WYRImplRedfishSoftwareInventory& object) {
        // Cleared first, so a read that writes no result leaves `result` null and not holding the
        // previous case's result.
        result.reset();
        // `out` starts at the sentinel address, so the test can tell whether GetInventory wrote
        // anything at all, even a null.
        IWYRRedfishInventoryResult* out = sentinel();
        const int code = object.GetInventory(&out);
        returned_untouched = out == sentinel();
        // Anything written is adopted, including a null written on failure. That leaves `result`
        // null and `returned_untouched` false, which is how the failure tests tell "wrote null"
        // from "left alone".
        if (!returned_untouched) result.reset(out);
        return code;
    }

    // A function-local static that is never adopted by `result`, because read() compares against
    // it before calling reset.
    static IWYRRedfishInventoryResult* sentinel() {
        static WYRImplRedfishInventoryResult marker;
        return &marker;
    }

    // The settings handed over only when wait_settings points here. The ready-check test switches
    // their zmReadyCheck field off at the end.
    JobWaitStatusInfo waits{1, 30, 30, 1800, 10, 1, 1};
    JobWaitStatusInfo* wait_settings = nullptr;
    std::unique_ptr<WYRImplRedfishSoftwareInventory> inventory;
    std::unique_ptr<IWYRRedfishInventoryResult> result;
    // True when the last read left `out` at the sentinel.
    bool returned_untouched = false;
};

// Before K17 the Olvex asks only for the references that contain "Installed", in collection order.
// A member without either id ("Bare") or without an OEM object ("Plain") is asked for but gives no
// record.
TEST_F(InventoryTest, AnOlvexBeforeK17FetchesItsInstalledMembers) {
    const std::string nic = member_path("Installed-101-22.31");
    const std::string bios = member_path("Installed-159-2.1.7");
    const std::string bare = member_path("Installed-55-1.0");
    const std::string plain = member_path("Installed-56-1.0");
    // The Previous member has a fixture yet is never asked for. This shows the filter at work, not
    // a missing fixture.
    auto& object = serve(
        kOlvex, kK16,
        {{kInventoryPath, collection({nic, member_path("Previous-101-22.30"), bios,
                                      member_path("Available-159-2.2"), bare, plain})},
         {nic, olvex_member("NIC", "22.31", R"("ElementName": "Ethernet", "ComponentID": "101",
              "ComponentType": "FRMW", "DeviceID": "1572", "SubDeviceID": "6",
              "VendorID": "FFFF", "SubVendorID": "FFFF")")},
         {bios, olvex_member("BIOS", "2.1.7", R"("ComponentID": "159", "ComponentType": "BIOS")")},
         {bare, olvex_member("Bare", "1.0", R"("ElementName": "Bare")")},
         {plain, R"({"Name": "Plain", "Version": "1.0"})"},
         {member_path("Previous-101-22.30"), olvex_member("Old", "1", R"("ComponentID": "1")")}});
    TraceMark mark;
    ASSERT_EQ(read(object), 0);
    // The kind and generation come from set_controller(kOlvex, kK16).
    EXPECT_EQ(object.BMCKind(), 1u);
    EXPECT_EQ(object.Generation(), 5);
    EXPECT_EQ(dump(result.get()), (std::vector<std::string>{
                                      "NIC|Ethernet|22.31|101|FRMW|1|1572|6|FFFF|FFFF",
                                      "BIOS||2.1.7|159|BIOS|2||||",
                                  }));
    EXPECT_EQ(request_lines(),
              (std::vector<std::string>{std::string("GET ") + kInventoryPath, "GET " + nic,
                                        "GET " + bios, "GET " + bare, "GET " + plain}));
    const std::string trace = mark.text();
    EXPECT_NE(trace.find("getDeviceInventoryURLList retCode = 0, HTTP Status: 200"),
              std::string::npos);
    // Five answers of 200, one for the collection and one for each of the four installed members,
    // with no pause between them.
    EXPECT_EQ(occurrences(trace, "HTTP Status: 200\n"), 5u);
    EXPECT_TRUE(recorded_sleeps().empty());
}

// From K17 the Olvex still asks for the collection, but reads its devices from the
// kOlvexSoftwareInventoryUri resource. The collection's body is never parsed, so "this is no
// collection" still gives code 0.
TEST_F(InventoryTest, AnOlvexFromK17ReadsItsComponentsInline) {
    // The collection must answer, but what it says is not read.
    // One line, so that each trace piece is one line of the trace.
    std::string inline_body =
        R"({"Members": [{"ElementName": "NIC", "Status": "Installed", "Version": "22.1", )"
        R"("ComponentID": "101", "ComponentType": "FRMW", "DeviceID": "1572"}, )"
        R"({"ElementName": "Bare", "Status": "Installed"}, )"
        R"({"ElementName": "BIOS", "Status": "Installed", "Version": "2.1", )"
        R"("ComponentID": "159", "ComponentType": "BIOS"}], "Pad": ")";
    // The p's are sized so that the closing quote and brace bring the body to exactly 4500
    // characters. The trace then splits it into pieces of 2000, 2000 and 500.
    inline_body += std::string(4500 - inline_body.size() - 2, 'p') + "\"}";
    ASSERT_EQ(inline_body.size(), 4500u);
    auto& object = serve(
        kOlvex, kK17,
        {{kInventoryPath, "this is no collection"}, {kOlvexSoftwareInventoryUri, inline_body}});
    TraceMark mark;
    ASSERT_EQ(read(object), 0);
    EXPECT_EQ(object.Generation(), 6);
    // The NIC carries only a DeviceID, so it is kind 1 with the other PCI ids empty. "Bare" has no
    // ComponentID and is dropped.
    EXPECT_EQ(dump(result.get()), (std::vector<std::string>{
                                      "NIC|NIC|22.1|101|FRMW|1|1572|||",
                                      "BIOS|BIOS|2.1|159|BIOS|2||||",
                                  }));
    EXPECT_EQ(request_lines(),
              (std::vector<std::string>{std::string("GET ") + kInventoryPath,
                                        std::string("GET ") + kOlvexSoftwareInventoryUri}));
    const std::vector<std::string> lines = messages(mark.text());
    // Finds the opening frame line. The three pieces and the closing line must follow it directly.
    const auto open =
        std::find(lines.begin(), lines.end(), "QuonSoftwareInventory response : ------[");
    ASSERT_NE(open, lines.end());
    // At least five lines from `open` onward, so open[4] is in range.
    ASSERT_GE(lines.end() - open, 5);
    EXPECT_EQ(open[1], inline_body.substr(0, 2000));
    EXPECT_EQ(open[2], inline_body.substr(2000, 2000));
    EXPECT_EQ(open[3], inline_body.substr(4000));
    EXPECT_EQ(open[4], "]------");
}

// Settings are set, yet the OpenBMC-based controller never asks kZMServicePath. The host member
// uses the nested OEM form and SoftwareId 159, and gets "BIOS" from the table the constructor
// fills. The BMC member's number id 12 is read as "12". The staged member is not "Installed", and
// the blank one has an empty instance type, which is logged as an error.
TEST_F(InventoryTest, TheOpenBmcControllersMembersCarryTheirInstanceType) {
    const std::string host = member_path("bios_active");
    const std::string bmc = member_path("bmc_active");
    const std::string staged = member_path("bios_staged");
    const std::string blank = member_path("cpld");
    // The OpenBMC-based controller is not waited for.
    wait_settings = &waits;
    auto& object =
        serve(kOpenBmc, kK16,
              {{kInventoryPath, collection({host, bmc, staged, blank})},
               {host, R"({"Description": "Host Firmware", "Version": "3.4", "SoftwareId": "159",
             "Oem": {"QuonOpenBMC": {"QuonOpenBMCSoftwareInventory": {"InstanceType": "Installed"}}}})"},
               {bmc, R"({"Description": "BMC", "Version": "9.1", "SoftwareId": 12,
             "Oem": {"Quon": {"InstanceType": "Installed"}}})"},
               {staged, R"({"Description": "Host Firmware", "SoftwareId": "159",
             "Oem": {"Quon": {"InstanceType": "Staged"}}})"},
               {blank, R"({"Description": "CPLD", "SoftwareId": "31",
             "Oem": {"Quon": {"InstanceType": ""}}})"}});
    TraceMark mark;
    ASSERT_EQ(read(object), 0);
    EXPECT_EQ(object.BMCKind(), 2u);
    // A fatal check, so the index into GetDevices() below is valid.
    ASSERT_EQ(dump(result.get()), (std::vector<std::string>{
                                      "Host Firmware|Host Firmware|3.4|159|BIOS|2||||",
                                      "BMC|BMC|9.1|12|FRMW|2||||",
                                  }));
    const DevicePCIIds ids = result->GetDevices()[0]->GetPCIIds();
    EXPECT_EQ(ids.DeviceID + ids.SubDeviceID + ids.VendorID + ids.SubVendorID, "");
    // The collection plus all four members: the members that give no record are still asked for.
    EXPECT_EQ(request_lines().size(), 5u);
    EXPECT_TRUE(requests_to(kZMServicePath).empty());
    const std::string trace = mark.text();
    EXPECT_NE(trace.find("Instance Type for component (CPLD) is : "), std::string::npos);
    EXPECT_NE(trace.find("Error reading Instance Type for component"), std::string::npos);
}

// An empty collection still gives a result, just with no devices.
TEST_F(InventoryTest, EmptyAndUnreadableMembers) {
    const std::string good = member_path("Installed-7-1");
    const std::string gone = member_path("Installed-8-1");
    const std::string garbled = member_path("Installed-9-1");
    struct Case {
        const char* name;
        std::string collectionBody;
        std::vector<std::string> devices;
        std::size_t goneRequests;
    };
    // The number of requests to "gone" is counted per case, because each case calls serve again.
    // "gone" has no fixture, so the simulator answers it 404. In the cases that do not reference
    // it, the count is 0.
    const std::vector<Case> cases = {
        {"empty Members", R"({"Members": []})", {}, 0},
        // A member that answers 404 (asked as often as the transport asks a
        // 404) or that is not JSON is left out.
        {"failed and garbled members",
         collection({gone, good, garbled}),
         {"Seven||1|7||2||||"},
         11},
        {"names in other letter cases",
         R"({"MEMBERS": [{"@Odata.Id": ")" + good + R"("}]})",
         {"Seven||1|7||2||||"},
         0},
    };
    for (const Case& c : cases) {
        auto& object = serve(kOlvex, kK16,
                             {{kInventoryPath, c.collectionBody},
                              {good, olvex_member("Seven", "1", R"("ComponentID": 7)")},
                              {garbled, "<html>Installed</html>"}});
        ASSERT_EQ(read(object), 0) << c.name;
        ASSERT_NE(result, nullptr) << c.name;
        EXPECT_EQ(dump(result.get()), c.devices) << c.name;
        EXPECT_EQ(requests_to(gone).size(), c.goneRequests) << c.name;
    }
}

// 0xE194 is 0xE000 | 404, the same form the busy test builds with 0xE000 | status. A K17 read
// fails the same way when its inline resource is missing, even though the collection answered
// "{}".
TEST_F(InventoryTest, AFailedCollectionReturnsItsCodeAndNoResult) {
    struct Case {
        const char* name;
        std::uint8_t generation;
        std::map<std::string, std::string> fixtures;
        int code;
    };
    const std::vector<Case> cases = {
        {"collection missing", kK16, {}, 0xE194},
        {"K17 resource missing", kK17, {{kInventoryPath, "{}"}}, 0xE194},
        // An answer that is no inventory is not an empty one.
        {"collection not JSON", kK16, {{kInventoryPath, "<html/>"}}, 0xE006},
        {"collection without Members", kK16, {{kInventoryPath, R"({"Name": "x"})"}}, 0xE006},
        {"K17 resource not JSON",
         kK17,
         {{kInventoryPath, "{}"}, {kOlvexSoftwareInventoryUri, "<html/>"}},
         0xE006},
    };
    // Every failure here writes a null into `out` instead of leaving it alone.
    for (const Case& c : cases) {
        auto& object = serve(kOlvex, c.generation, c.fixtures);
        EXPECT_EQ(read(object), c.code) << c.name;
        EXPECT_FALSE(returned_untouched) << c.name;
        EXPECT_EQ(result, nullptr) << c.name;
    }
}

// The whole read succeeds with an empty result even though the first inventory round saw only 503
// answers.
TEST_F(InventoryTest, ABusyCollectionIsAskedAgainAfterTenSeconds) {
    // Eleven 503 answers use up the transport's own retries; the twelfth
    // request, the inventory's second, is answered.
    std::string script = std::string(R"({"GET )") + kInventoryPath + R"(": [)";
    // Eleven 503 answers in a row, then one 200 with an empty Members list.
    for (int i = 0; i < 11; ++i) script += R"({"status": 503, "body": {"Busy": true}}, )";
    script += R"({"status": 200, "body": {"Members": []}}]})";
    auto& object = serve(kOlvex, kK16, {}, script);
    TraceMark mark;
    ASSERT_EQ(read(object), 0);
    EXPECT_TRUE(dump(result.get()).empty());
    EXPECT_EQ(requests_to(kInventoryPath).size(), 12u);
    // The transport's ten pauses between its attempts and the inventory's own.
    EXPECT_EQ(recorded_sleeps(), std::vector<std::uint64_t>(11, 10000));
    const std::string trace = mark.text();
    // Only the inventory's first round logs the busy line, and it carries retCount = 10.
    EXPECT_EQ(occurrences(trace,
                          " getDeviceInventoryURLList HTTP Status: 503, sleepSec = 10, "
                          "retCount = 10"),
              1u);
    EXPECT_NE(trace.find("getDeviceInventoryURLList retCode = 0, HTTP Status: 200"),
              std::string::npos);
}

// A collection that is busy for good, each answer taking 4 s: the
// inventory's rounds and the transport's attempts inside them are one read,
// which begins no attempt after five minutes: the eleven attempts of two
// rounds, 14 s apart, and no third round nor a pause after the last.
TEST_F(InventoryTest, ABusyCollectionIsGivenUpAfterFiveMinutes) {
    // A 401 answer is handled like a 503 and gives the same two rounds. The code becomes 0xE000 |
    // status.
    for (const int status : {401, 503}) {
        SCOPED_TRACE(status);
        // Pauses are cleared for each status, so the check counts only this read's pauses.
        sleeps.clear();
        // serve is called here only to start the simulator and the controller. The object that is
        // read is the local one built below with the slow authentication.
        serve(kOlvex, kK16, {},
              std::string(R"({"GET )") + kInventoryPath + R"(": [{"status": )" +
                  std::to_string(status) + "}]}");
        // Each answer takes 4000 ms, so the five-minute limit is reached after two rounds.
        SlowRequests slow(4000);
        RedfishConnectionInfo connection;
        connection.socket = socket_info();
        connection.auth = slow.auth();
        WYRImplRedfishSoftwareInventory object(connection, kInventoryPath);
        TraceMark mark;
        quon::testing::hold_real_time_for_testing();
        // The start time is taken just before the read, so the helper can check that no attempt
        // begins after five minutes.
        const std::uint64_t start = quon::platform::monotonic_ms();
        EXPECT_EQ(read(object), 0xE000 | status);
        EXPECT_EQ(result, nullptr);
        ExpectAReadGivenUpAfterFiveMinutes(requests_to(kInventoryPath).size(), recorded_sleeps(),
                                           start);
        const std::string trace = mark.text();
        const std::string busy =
            " getDeviceInventoryURLList HTTP Status: " + std::to_string(status);
        // Two rounds give two busy lines. One of them carries retCount = 9, one below the value
        // the previous test sees on its first round.
        EXPECT_EQ(occurrences(trace, busy), 2u);
        EXPECT_NE(trace.find(busy + ", sleepSec = 10, retCount = 9"), std::string::npos);
        EXPECT_NE(
            trace.find("getDeviceInventoryURLList retCode = " + std::to_string(0xE000 | status) +
                       ", HTTP Status: " + std::to_string(status)),
            std::string::npos);
    }
}

// A single bad reference fails the whole read with 0xE006 before any member is asked for.
TEST_F(InventoryTest, MemberReferencesOutsideTheControllersTreeAreRefused) {
    const std::string good = member_path("Installed-7-1");
    struct Case {
        const char* name;
        std::uint8_t kind;
        std::string reference;  // "PORT" stands for redfish-sim's port
    };
    // The Olvex before K17 only follows references that name "Installed".
    const std::vector<Case> cases = {
        {"another host", kOlvex, "https://192.0.2.7:PORT/redfish/v1/Installed-1"},
        {"another port", kOlvex, "https://127.0.0.1:1/redfish/v1/Installed-1"},
        {"plain http", kOlvex, "http://127.0.0.1:PORT/redfish/v1/Installed-1"},
        {"a user in the authority", kOlvex, "https://x@127.0.0.1:PORT/redfish/v1/Installed"},
        {"a dot-dot segment", kOlvex, "/redfish/v1/../../Installed-1"},
        {"an at sign", kOpenBmc, "/redfish/v1/x@192.0.2.7/Installed"},
        {"a query", kOpenBmc, "/redfish/v1/Installed?next=//192.0.2.7"},
        {"a blank", kOpenBmc, "/redfish/v1/Installed 1"},
        {"outside /redfish/v1", kOpenBmc, "/cgi-bin/Installed"},
        {"a host-relative reference", kOpenBmc, "//192.0.2.7/redfish/v1/x"},
        {"a number", kOpenBmc, "7"},
    };
    for (const Case& c : cases) {
        auto& object =
            serve(c.kind, kK16, {{good, olvex_member("Seven", "1", R"("ComponentID": 7)")}});
        // "PORT" is replaced with the simulator's real port, so the other-host and http cases
        // differ from the good address only in the part under test.
        std::string reference = c.reference;
        if (const auto at = reference.find("PORT"); at != std::string::npos)
            reference.replace(at, 4, std::to_string(redfish_sim->port()));
        // The collection is set only after serve, because the port is known only once the
        // simulator runs.
        redfish_sim->set_fixture(kInventoryPath, collection({good, reference}));
        EXPECT_EQ(read(object), 0xE006) << c.name;
        EXPECT_EQ(result, nullptr) << c.name;
        // Not even the good member is asked for.
        EXPECT_EQ(request_lines(), std::vector<std::string>{std::string("GET ") + kInventoryPath})
            << c.name;
    }
}

// A full https URL with the simulator's own host and port is accepted. It is asked for once, by
// its path.
TEST_F(InventoryTest, AnAbsoluteReferenceToTheControllerItselfIsFollowed) {
    const std::string good = member_path("Installed-7-1");
    auto& object = serve(kOlvex, kK16, {{good, olvex_member("Seven", "1", R"("ComponentID": 7)")}});
    redfish_sim->set_fixture(
        kInventoryPath,
        collection({"https://127.0.0.1:" + std::to_string(redfish_sim->port()) + good}));
    ASSERT_EQ(read(object), 0);
    EXPECT_EQ(dump(result.get()), std::vector<std::string>{"Seven||1|7||2||||"});
    EXPECT_EQ(requests_to(good).size(), 1u);
}

// A path that climbs out with dot-dot segments is refused with 0xE006 before any request is sent.
TEST_F(InventoryTest, AnInventoryUriOutsideTheTreeIsNeverAsked) {
    auto& object = serve(kOlvex, kK16, {}, "", "/redfish/v1/../../etc");
    EXPECT_EQ(read(object), 0xE006);
    EXPECT_EQ(result, nullptr);
    EXPECT_TRUE(redfish_sim->requests().empty());
}

// When the IPMI query for the controller kind or for the generation gets no answer, the read
// returns 0xE000 and writes nothing into `out`. No Redfish request is sent in that case.
TEST_F(InventoryTest, ControllerQueriesThatFailLeaveTheResultAlone) {
    struct Case {
        const char* name;
        std::uint8_t cmd;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"controller kind", 0xA2, "Failed to retreive BMC type."},
        {"generation", 0xBD, "Failed to retreive system generation type."},
    };
    for (const Case& c : cases) {
        auto& object = serve(kOlvex, kK16, {{kInventoryPath, R"({"Members": []})"}});
        // Leaves this one IPMI command unanswered, so only that query fails.
        sim.inject(unanswered(0x30, c.cmd));
        TraceMark mark;
        EXPECT_EQ(read(object), 0xE000) << c.name;
        EXPECT_TRUE(returned_untouched) << c.name;
        EXPECT_NE(mark.text().find(c.logged), std::string::npos) << c.name;
        EXPECT_TRUE(redfish_sim->requests().empty()) << c.name;
        // Clears the fault, so the next case's controller answers again.
        sim.clear_faults();
    }
}

// With the helper destroyed after serve, the read returns 0xE00F before any query, and `out` is
// left alone.
TEST_F(InventoryTest, WithoutTheIpmiHelperNothingIsAsked) {
    auto& object = serve(kOlvex, kK16, {{kInventoryPath, R"({"Members": []})"}});
    WYRUsbnicIPMIHelper::Destroy();
    EXPECT_EQ(read(object), 0xE00F);
    EXPECT_TRUE(returned_untouched);
    EXPECT_TRUE(redfish_sim->requests().empty());
}

// With the settings on, the Olvex asks kZMServicePath first. "Ready" takes one query before the
// inventory is read. "Busy" takes two queries 30 s apart, then gives up with 0xE000 without asking
// for the inventory.
TEST_F(InventoryTest, AnOlvexIsWaitedForWhenTheSettingsAskForIt) {
    struct Case {
        const char* name;
        std::string readiness;
        int code;
        std::size_t queries;
    };
    const std::vector<Case> cases = {
        {"ready", "Ready", 0, 1},
        // 30 s between queries, given up once more than 30 s were waited.
        {"never ready", "Busy", 0xE000, 2},
    };
    wait_settings = &waits;
    for (const Case& c : cases) {
        auto& object = serve(kOlvex, kK16, {{kInventoryPath, R"({"Members": []})"}},
                             ready_script(c.readiness));
        // Pauses from the previous case are cleared first.
        sleeps.clear();
        TraceMark mark;
        EXPECT_EQ(read(object), c.code) << c.name;
        EXPECT_EQ(returned_untouched, c.code != 0) << c.name;
        EXPECT_EQ(requests_to(kZMServicePath).size(), c.queries) << c.name;
        EXPECT_EQ(requests_to(kInventoryPath).size(), c.code == 0 ? 1u : 0u) << c.name;
        const std::string trace = mark.text();
        EXPECT_NE(trace.find("Setting the jobwaitstatusinfo to = 30"), std::string::npos);
        // 57344 is 0xE000 written in decimal.
        EXPECT_EQ(trace.find("Olvex is not Ready status : 57344") != std::string::npos, c.code != 0)
            << c.name;
    }
    // Switched off, nothing is asked.
    waits.zmReadyCheck = 0;
    // With zmReadyCheck at 0, no readiness query is sent even though the settings are present.
    auto& object = serve(kOlvex, kK16, {{kInventoryPath, R"({"Members": []})"}});
    EXPECT_EQ(read(object), 0);
    EXPECT_TRUE(requests_to(kZMServicePath).empty());
}

// With basic authentication, the generation is read from kGenerationPath's SystemGeneration text
// instead of over IPMI. "K16 Modular" leads to the member reading and "K17" to the inline reading.
// Without the resource, the read fails with 0xE000 and `out` is left alone.
TEST_F(InventoryTest, BasicAuthenticationReadsTheGenerationOverRedfish) {
    IWYRRedfishBasicAuthMethod* basic = nullptr;
    ASSERT_EQ(API_WYR_REDFISH::CreateRedfishBasicAuthIF("operator", "Pw-inv-5", &basic), 0);
    // `owned` frees the basic-auth object at the end of the test. Each case's connection only
    // borrows the raw pointer.
    std::unique_ptr<IWYRRedfishBasicAuthMethod> owned(basic);
    struct Case {
        const char* name;
        std::string generation;  // the answer's text; empty: no resource
        int code;
        std::vector<std::string> inventoryPaths;
    };
    const std::string member = member_path("Installed-7-1");
    const std::vector<Case> cases = {
        {"K16 reads its members", "K16 Modular", 0, {kInventoryPath, member}},
        {"K17 reads inline", "K17", 0, {kInventoryPath, kOlvexSoftwareInventoryUri}},
        // An unknown generation would pick a reading at random.
        {"unknown generation", "", 0xE000, {}},
    };
    for (const Case& c : cases) {
        quon::testing::RedfishSimOptions options;
        options.basic = {{"operator", "Pw-inv-5"}};
        options.fixtures = {
            {kInventoryPath, collection({member})},
            {member, olvex_member("Seven", "1", R"("ComponentID": 7)")},
            {kOlvexSoftwareInventoryUri,
             R"({"Members": [{"ElementName": "Seven", "Status": "Installed", "ComponentID": "7"}]})"}};
        // The generation resource is served only when the case gives a text.
        if (!c.generation.empty())
            options.fixtures[kGenerationPath] = R"({"SystemGeneration": ")" + c.generation + "\"}";
        start_sim("127.0.0.1", options, false);
        RedfishConnectionInfo connection;
        connection.socket = socket_info();
        connection.auth = AuthInfo{kAuthTypeBasic, basic};
        WYRImplRedfishSoftwareInventory object(connection, kInventoryPath);
        TraceMark mark;
        EXPECT_EQ(read(object), c.code) << c.name;
        std::vector<std::string> asked;
        for (const auto& r : redfish_sim->requests()) {
            // No request is refused with 401, so the credentials were accepted.
            EXPECT_NE(r.status, 401) << c.name << " " << r.path;
            // The generation request is left out, so `asked` holds only the inventory reads.
            if (r.path != kGenerationPath) asked.push_back(r.path);
        }
        EXPECT_EQ(asked, c.inventoryPaths) << c.name;
        if (c.code == 0) {
            EXPECT_EQ(dump(result.get()).size(), 1u) << c.name;
            EXPECT_NE(mark.text().find(" RemoteSystemGeneration: "), std::string::npos);
        } else {
            EXPECT_TRUE(returned_untouched) << c.name;
            EXPECT_NE(mark.text().find("Failed to retreive Remote system generation type."),
                      std::string::npos);
        }
    }
    // No IPMI request was needed.
    EXPECT_TRUE(sim.requests().empty());
}

// While `failing` lives, every non-throwing allocation of the result's size returns null.
// GetInventory then writes null and returns 0xE004.
TEST_F(InventoryTest, AResultThatCannotBeAllocatedIsAFailure) {
    auto& object = serve(kOlvex, kK16, {{kInventoryPath, R"({"Members": []})"}});
    int code = 0;
    {
        // The scope ends before the checks, so allocations of this size work again afterwards.
        FailingNothrowAllocations failing(sizeof(WYRImplRedfishInventoryResult));
        code = read(object);
    }
    EXPECT_EQ(code, 0xE004);
    EXPECT_FALSE(returned_untouched);
    EXPECT_EQ(result, nullptr);
}

// ComponentTypeMap is one shared table. Building an object leaves a filled table as it is and
// fills an empty one with the single default entry {"159", "BIOS"}.
TEST_F(InventoryTest, OddCallsAndTheComponentTypeTable) {
    // Each test starts with an empty table.
    EXPECT_TRUE(ComponentTypeMap().empty());
    ComponentTypeMap()["159"] = "SYSTEM-BIOS";
    auto& object = serve(kOpenBmc, kK16, {});
    EXPECT_EQ(ComponentTypeMap().at("159"), "SYSTEM-BIOS");
    ComponentTypeMap().clear();
    WYRImplRedfishSoftwareInventory another(RedfishConnectionInfo{}, kInventoryPath);
    EXPECT_EQ(ComponentTypeMap(), (std::map<std::string, std::string>{{"159", "BIOS"}}));

    // A null output pointer returns 0xE00B.
    EXPECT_EQ(object.GetInventory(nullptr), 0xE00B);
    TraceMark mark;
    EXPECT_EQ(object.NotImplemented(), 0xE000);
    EXPECT_NE(mark.text().find("Not Implemented"), std::string::npos);
    // None of these calls sends a request.
    EXPECT_TRUE(redfish_sim->requests().empty());
}

// ---------------------------------------------------------------------------
// Through the library's factory, with the controller's tokens.

class InventoryFactoryTest : public CallHost {
  protected:
    // The OAuth object comes from the library. TearDown deletes it before the host's teardown.
    void SetUp() override {
        CallHost::SetUp();
        ASSERT_EQ(API_WYR_REDFISH::Initialize("debug_status.log"), 0);
        ASSERT_EQ(API_WYR_REDFISH::CreateRedfishOAuthAuthIF(&oauth), 0);
    }
    void TearDown() override {
        delete oauth;
        CallHost::TearDown();
    }

    RedfishConnectionInfo connection() const {
        RedfishConnectionInfo out;
        out.socket = socket_info();
        out.socket.family = 0;
        // The token method is passed as the authentication, so the controller's bearer tokens are
        // used.
        out.auth = AuthInfo{kAuthTypeOAuth, oauth};
        return out;
    }

    IWYRRedfishOAuthMethod* oauth = nullptr;
};

// The factory finds the inventory through the update service. The object it returns reads the
// inline resource, giving one BIOS device.
TEST_F(InventoryFactoryTest, TheFactoryHandsOutAnInventoryThatReadsTheController) {
    const std::string member = member_path("Installed-159-2.1");
    start_controller(
        "127.0.0.1",
        {{kServicePath,
          R"({"FirmwareInventory": {"@odata.id": "/redfish/v1/UpdateService/FirmwareInventory"}})"},
         {kInventoryPath, "{}"},
         {kOlvexSoftwareInventoryUri,
          R"({"Members": [{"ElementName": "BIOS", "Status": "Installed", "Version": "2.1",
              "ComponentID": "159", "ComponentType": "BIOS"}]})"}});
    IWYRRedfishSoftwareInventory* created = nullptr;
    ASSERT_EQ(API_WYR_REDFISH::CreateRedfishInventoryIF(connection(), &created), 0);
    std::unique_ptr<IWYRRedfishSoftwareInventory> object(created);
    IWYRRedfishInventoryResult* out = nullptr;
    ASSERT_EQ(object->GetInventory(&out), 0);
    std::unique_ptr<IWYRRedfishInventoryResult> owned(out);
    EXPECT_EQ(dump(out), std::vector<std::string>{"BIOS|BIOS|2.1|159|BIOS|2||||"});
    // Every request carried the token the controller handed out for it.
    const auto requests = redfish_sim->requests();
    // Three requests were sent, and each must have been answered 200 with an Authorization header
    // that starts with "bearer ".
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.status, 200) << r.path;
        EXPECT_EQ(r.header("Authorization").rfind("bearer ", 0), 0u) << r.path;
    }
}

// An update service without a FirmwareInventory link gives 0xE005. 57349 is 0xE005 in decimal, as
// it appears in the log.
TEST_F(InventoryFactoryTest, TheFactoryRefusesWhatItCannotBuild) {
    start_controller("127.0.0.1", {{kServicePath, R"({"HttpPushUri": "/redfish/v1/x"})"}});
    // A marker pointer that is never dereferenced. It is compared afterwards to show that the
    // failed calls left `created` unchanged.
    IWYRRedfishSoftwareInventory* untouched = reinterpret_cast<IWYRRedfishSoftwareInventory*>(8);
    IWYRRedfishSoftwareInventory* created = untouched;
    TraceMark mark;
    EXPECT_EQ(API_WYR_REDFISH::CreateRedfishInventoryIF(connection(), &created), 0xE005);
    EXPECT_EQ(created, untouched);
    EXPECT_NE(mark.text().find("CreateRedfishInventoryIF Ret Code = 57349"), std::string::npos);
    // A null output pointer or a missing authentication object returns 0xE00B.
    EXPECT_EQ(API_WYR_REDFISH::CreateRedfishInventoryIF(connection(), nullptr), 0xE00B);
    RedfishConnectionInfo noAuth = connection();
    noAuth.auth.authObject = nullptr;
    EXPECT_EQ(API_WYR_REDFISH::CreateRedfishInventoryIF(noAuth, &created), 0xE00B);
    // After Finalize, the factory refuses with 0xE00A.
    API_WYR_REDFISH::Finalize();
    EXPECT_EQ(API_WYR_REDFISH::CreateRedfishInventoryIF(connection(), &created), 0xE00A);
    // The later calls fail on their arguments or on finalisation before sending any request, which
    // the service request count confirms.
    EXPECT_EQ(created, untouched);
    // Only the first call reached the update service.
    EXPECT_EQ(requests_to(kServicePath).size(), 1u);
}

}  // namespace
}  // namespace quon::redfish_test
