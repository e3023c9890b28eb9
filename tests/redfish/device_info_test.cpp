// The device record and the inventory result that owns the records: copies,
// the lists the result hands out, and who deletes what.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "failing_nothrow_new.h"
#include "redfish/WYRImplDeviceInfo.h"
#include "redfish/WYRImplRedfishInventoryResult.h"
#include "redfish/inventory_parsers.h"

namespace {

using quon::redfish_test::FailingNothrowAllocations;

// A record that counts its deletions.
class CountedDevice : public WYRImplDeviceInfo {
  public:
    CountedDevice(int& deleted, const std::string& name) : deleted_(deleted) { SetName(name); }
    ~CountedDevice() override { ++deleted_; }

  private:
    int& deleted_;
};

WYRImplDeviceInfo filled() {
    WYRImplDeviceInfo device;
    device.SetName("NIC");
    device.SetElementName("Ethernet 10G");
    device.SetVersion("22.31.6");
    device.SetComponentID("101");
    device.SetComponentType("FRMW");
    device.SetIdentityKind(kIdentityKindPci);
    device.SetPCIIds({"1572", "0006", "FFFF", "FFFF"});
    return device;
}

std::vector<std::string> names(const std::vector<IWYRDeviceInfo*>& devices) {
    std::vector<std::string> out;
    for (IWYRDeviceInfo* device : devices) out.push_back(device ? device->GetName() : "null");
    return out;
}

TEST(DeviceInfo, ANewRecordIsEmptyAndARecordCopiesWhole) {
    WYRImplDeviceInfo empty;
    IWYRDeviceInfo& blank = empty;
    EXPECT_EQ(blank.GetName() + blank.GetElementName() + blank.GetVersion() +
                  blank.GetComponentID() + blank.GetComponentType(),
              "");
    EXPECT_EQ(blank.GetIdentityKind(), kIdentityKindNone);
    const DevicePCIIds none = blank.GetPCIIds();
    EXPECT_EQ(none.DeviceID + none.SubDeviceID + none.VendorID + none.SubVendorID, "");

    WYRImplDeviceInfo original = filled();
    WYRImplDeviceInfo copy = original;
    original.SetName("changed");
    original.SetPCIIds({});
    EXPECT_EQ(copy.GetName(), "NIC");
    EXPECT_EQ(copy.GetElementName(), "Ethernet 10G");
    EXPECT_EQ(copy.GetVersion(), "22.31.6");
    EXPECT_EQ(copy.GetComponentID(), "101");
    EXPECT_EQ(copy.GetComponentType(), "FRMW");
    EXPECT_EQ(copy.GetIdentityKind(), kIdentityKindPci);
    const DevicePCIIds ids = copy.GetPCIIds();
    EXPECT_EQ(ids.DeviceID, "1572");
    EXPECT_EQ(ids.SubDeviceID, "0006");
    EXPECT_EQ(ids.VendorID, "FFFF");
    EXPECT_EQ(ids.SubVendorID, "FFFF");
}

TEST(DeviceInfo, AnOpenBmcMemberHasNoPciIds) {
    const auto device = quon::redfish::parseSoftwareInventoryMemberZUL(
        R"({"Description": "BMC", "Version": "9.1", "SoftwareId": "12",
            "Oem": {"Quon": {"InstanceType": "Installed"}}})",
        {});
    ASSERT_TRUE(device);
    const DevicePCIIds ids = device->GetPCIIds();
    EXPECT_EQ(ids.DeviceID + ids.SubDeviceID + ids.VendorID + ids.SubVendorID, "");
    EXPECT_EQ(device->GetIdentityKind(), kIdentityKindComponent);
}

TEST(InventoryResult, AnEmptyResultListsNothing) {
    WYRImplRedfishInventoryResult result;
    EXPECT_TRUE(result.GetDevices().empty());
    EXPECT_EQ(result.GetText(), "");
    result.SetText("inventory");
    EXPECT_EQ(result.GetText(), "inventory");
    EXPECT_TRUE(result.GetDevices().empty());
}

TEST(InventoryResult, TheResultOwnsItsRecordsAndHandsOutListsOfThem) {
    int deleted = 0;
    auto* result = new WYRImplRedfishInventoryResult;
    quon::redfish::DeviceList first;
    first.push_back(std::make_unique<CountedDevice>(deleted, "a"));
    first.push_back(nullptr);
    first.push_back(std::make_unique<CountedDevice>(deleted, "b"));
    IWYRDeviceInfo* a = first[0].get();
    ASSERT_TRUE(result->AddDevices(std::move(first)));
    EXPECT_TRUE(first.empty());
    quon::redfish::DeviceList second;
    second.push_back(std::make_unique<CountedDevice>(deleted, "c"));
    ASSERT_TRUE(result->AddDevices(std::move(second)));
    EXPECT_EQ(deleted, 0);

    // Two separate lists of the same pointers, in order.
    auto one = std::make_unique<std::vector<IWYRDeviceInfo*>>(result->GetDevices());
    const std::vector<IWYRDeviceInfo*> two = result->GetDevices();
    EXPECT_EQ(names(*one), (std::vector<std::string>{"a", "null", "b", "c"}));
    EXPECT_EQ(*one, two);
    EXPECT_EQ(two[0], a);
    one.reset();
    EXPECT_EQ(deleted, 0);
    EXPECT_EQ(names(two), (std::vector<std::string>{"a", "null", "b", "c"}));

    // Deleting through the interface deletes every record, the null entry
    // passed over.
    IWYRRedfishInventoryResult* handedOut = result;
    delete handedOut;
    EXPECT_EQ(deleted, 3);
}

TEST(InventoryResult, ACopyIsAppendedUnlessItCannotBeAllocated) {
    WYRImplRedfishInventoryResult result;
    WYRImplDeviceInfo device = filled();
    result.AddDeviceCopy(device);
    device.SetName("changed");
    ASSERT_EQ(names(result.GetDevices()), std::vector<std::string>{"NIC"});
    EXPECT_NE(result.GetDevices()[0], static_cast<IWYRDeviceInfo*>(&device));
    EXPECT_EQ(result.GetDevices()[0]->GetPCIIds().VendorID, "FFFF");

    {
        FailingNothrowAllocations failing(sizeof(WYRImplDeviceInfo));
        result.AddDeviceCopy(device);
    }
    EXPECT_EQ(names(result.GetDevices()), std::vector<std::string>{"NIC"});
    result.AddDeviceCopy(device);
    EXPECT_EQ(names(result.GetDevices()), (std::vector<std::string>{"NIC", "changed"}));
}

}  // namespace
