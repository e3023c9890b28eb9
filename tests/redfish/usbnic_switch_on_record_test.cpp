// The record of a USB-NIC switch-on against the simulated controller, below
// K17 and from K17 on: it stands, naming this process, when the switch-on
// request leaves, so that a run killed at any moment after the controller took
// it leaves the record for the next run; it goes when the switch-on is undone
// or did not take (the USB-NIC reads off after it), and it stays, with the
// USB-NIC this object's to switch off, when a failed switch-on request may
// have been acted on (the USB-NIC reads on, or cannot be read). A USB-NIC
// found on gets no switch-on and no record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "redfish/usbnic_record.h"
#include "usbnic_test_support.h"

namespace quon::redfish_test {
namespace {

using quon::redfish::UsbnicRecordOwner;
using quon::sim::ControllerState;

// The first bytes of the switch-on's mode request and of the status read.
const std::vector<std::uint8_t> kModeOnK16 = {0x00, 0x00, 0x04, 0x00, 0x00,
                                              0x00, 0x2A, 0x00, 0x00, 0x15};
const std::vector<std::uint8_t> kModeOnK17 = {0x00, 0x02, 0x18, 0x00, 0x00,
                                              0x00, 0x18, 0x00, 0x01, 0x01};
const std::vector<std::uint8_t> kStatusK16 = {0x01, 0x00};
const std::vector<std::uint8_t> kStatusK17 = {0x01, 0x02};

bool begins_with(const std::vector<std::uint8_t>& data, const std::vector<std::uint8_t>& head) {
    return data.size() >= head.size() && std::equal(head.begin(), head.end(), data.begin());
}

// The simulated device, noting whom the record named each time a switch-on's
// mode request left for the controller.
class RecordWatchingDevice : public quon::platform::IpmiDevice {
  public:
    explicit RecordWatchingDevice(quon::platform::IpmiDevice& inner) : inner_(inner) {}
    int Open(const char* path) override { return inner_.Open(path); }
    void Close(int fd) override { inner_.Close(fd); }
    int Send(int fd, ipmi_req& request) override {
        const std::vector<std::uint8_t> data(request.msg.data,
                                             request.msg.data + request.msg.data_len);
        if (request.msg.netfn == 0x30 && request.msg.cmd == 0xCF &&
            (begins_with(data, kModeOnK16) || begins_with(data, kModeOnK17)))
            owners_at_switch_on.push_back(quon::redfish::ReadUsbnicRecordOwner());
        return inner_.Send(fd, request);
    }
    int Wait(int fd, const timespec& timeout, bool& readable) override {
        return inner_.Wait(fd, timeout, readable);
    }
    int Receive(int fd, ipmi_recv& received) override { return inner_.Receive(fd, received); }

    std::vector<UsbnicRecordOwner> owners_at_switch_on;

  private:
    quon::platform::IpmiDevice& inner_;
};

struct Generation {
    const char* name;
    std::uint8_t code;
    const std::vector<std::uint8_t>& mode_on;
    const std::vector<std::uint8_t>& status;
};
const Generation kGenerations[] = {
    {"below K17", 0x50, kModeOnK16, kStatusK16},
    {"K17", 0x61, kModeOnK17, kStatusK17},
};

class UsbnicSwitchOnRecordTest : public UsbnicHost {
  protected:
    void SetUp() override {
        UsbnicHost::SetUp();
        quon::testing::set_ipmi_device_for_testing(&watching);
    }

    // A USB-NIC object of the generation's controller, the USB-NIC `on` or
    // off, no record and nothing noted yet.
    WYRImplUsbnicInterface& nic_of(const Generation& g, bool on) {
        change_state([&](ControllerState& s) {
            s.generation = g.code;
            s.usbnic_on = on;
        });
        std::remove(usbnic_record().c_str());
        WYRImplUsbnicInterface& n = make_nic();
        watching.owners_at_switch_on.clear();
        return n;
    }

    UsbnicRecordOwner owner() const { return quon::redfish::ReadUsbnicRecordOwner(); }

    RecordWatchingDevice watching{device};
};

TEST_F(UsbnicSwitchOnRecordTest, StandsBeforeTheSwitchOnLeavesAndGoesWhenItIsUndone) {
    for (const Generation& g : kGenerations) {
        SCOPED_TRACE(g.name);
        WYRImplUsbnicInterface& n = nic_of(g, false);
        EXPECT_EQ(n.SetUsbnicState(true), 0);
        EXPECT_TRUE(sim.state().usbnic_on);
        EXPECT_EQ(watching.owners_at_switch_on,
                  std::vector<UsbnicRecordOwner>{UsbnicRecordOwner::kThisProcess})
            << "the switch-on left before its record stood";
        EXPECT_EQ(n.EnabledByThisObject(), 1);
        EXPECT_EQ(owner(), UsbnicRecordOwner::kThisProcess);

        EXPECT_EQ(n.Disable(), 0);
        EXPECT_FALSE(sim.state().usbnic_on);
        EXPECT_FALSE(fs::exists(usbnic_record()));
    }
}

// A failed switch-on request (refused, or its answer lost): the USB-NIC's
// state after it tells whether the controller acted on it.
TEST_F(UsbnicSwitchOnRecordTest, AFailedSwitchOnRequestIsSettledByTheStateAfterIt) {
    struct Case {
        const char* name;
        bool answered;         // refused with a completion code, else unanswered
        bool status_readable;  // the status read after it is answered
        bool reads_on;         // the USB-NIC reads on after it (the controller acted)
        bool held;             // the USB-NIC is this object's to switch off, recorded
    };
    const Case cases[] = {
        {"refused, reads off", true, true, false, false},
        {"unanswered, reads off", false, true, false, false},
        {"refused, reads on", true, true, true, true},
        {"unanswered, reads on", false, true, true, true},
        {"unanswered, state unreadable", false, false, false, true},
    };
    for (const Generation& g : kGenerations) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(g.name) + ": " + c.name);
            // A controller that acted on the request is played by one whose
            // USB-NIC is on already: the object sees the same.
            WYRImplUsbnicInterface& n = nic_of(g, c.reads_on);
            sim.inject(on_data(
                c.answered ? refused(0xCC, 0x30, 0xCF, 1) : unanswered(0x30, 0xCF, 1), g.mode_on));
            if (!c.status_readable) sim.inject(on_data(unanswered(0x30, 0xCF, 1), g.status));
            EXPECT_EQ(n.SetUsbnicState(true), 1);
            EXPECT_EQ(watching.owners_at_switch_on,
                      std::vector<UsbnicRecordOwner>{UsbnicRecordOwner::kThisProcess});
            EXPECT_EQ(n.EnabledByThisObject(), c.held ? 1 : 0);
            EXPECT_EQ(owner(), c.held ? UsbnicRecordOwner::kThisProcess : UsbnicRecordOwner::kNone);

            // The end of the run: a switch-off only of what may be on by this
            // object's doing; once done, the record goes.
            sim.clear_requests();
            EXPECT_EQ(n.Disable(), 0);
            EXPECT_EQ(request_hex().empty(), !c.held);
            EXPECT_FALSE(sim.state().usbnic_on);
            EXPECT_FALSE(fs::exists(usbnic_record()));
            sim.clear_faults();
        }
    }
}

// A switch-on the controller accepts but after which the USB-NIC reads off
// did not take: its record goes. Below K17 the USB-NIC is read after the
// switch-on only when its last step, the VLAN request, is refused.
TEST_F(UsbnicSwitchOnRecordTest, ASwitchOnAfterWhichTheUsbnicReadsOffLeavesNoRecord) {
    // The controller takes the switch-on and drops the USB-NIC again at once.
    sim.set_link_listener([this](const quon::sim::UsbnicLink& link) {
        if (link.on) change_state([](ControllerState& s) { s.usbnic_on = false; });
    });
    for (const Generation& g : kGenerations) {
        SCOPED_TRACE(g.name);
        WYRImplUsbnicInterface& n = nic_of(g, false);
        sim.inject(on_data(refused(0xCC, 0x30, 0xCF, 1), {0x00, 0x00, 0x02, 0x00, 0x28}));
        EXPECT_EQ(n.SetUsbnicState(true), 0);
        EXPECT_EQ(watching.owners_at_switch_on,
                  std::vector<UsbnicRecordOwner>{UsbnicRecordOwner::kThisProcess});
        EXPECT_EQ(n.EnabledByThisObject(), 0);
        EXPECT_FALSE(fs::exists(usbnic_record()));
        sim.clear_faults();
    }
}

// A switch-on whose record cannot be written (here a folder stands where its
// fresh file is made) is not sent: the USB-NIC stays off, nothing is this
// object's to switch off, and why is kept for the console, once.
TEST_F(UsbnicSwitchOnRecordTest, NoSwitchOnIsSentWithoutItsRecord) {
    for (const Generation& g : kGenerations) {
        SCOPED_TRACE(g.name);
        const fs::path folder = work_dir() / ("unwritable-" + std::to_string(g.code));
        fs::create_directories(folder / ".usbnic.new");
        const std::string record = (folder / ".usbnic").string();
        WYRImplUsbnicInterface& n = nic_of(g, false);
        quon::redfish::testing::set_usbnic_record_file_for_testing(record);
        std::uint8_t state = 1;
        EXPECT_NE(n.EnableWithRetryStatus(state), 0);
        EXPECT_EQ(state, 0);
        EXPECT_TRUE(watching.owners_at_switch_on.empty()) << "the switch-on was sent";
        EXPECT_FALSE(sim.state().usbnic_on);
        EXPECT_EQ(n.EnabledByThisObject(), 0);
        const std::string why = quon::redfish::TakeSwitchOnRefusal();
        EXPECT_EQ(why, "its record " + record + " could not be written: File exists");
        EXPECT_EQ(n.SetUsbnicState(true), 1);
        EXPECT_EQ(quon::redfish::TakeSwitchOnRefusal(), "") << "said once";
        quon::redfish::testing::set_usbnic_record_file_for_testing(usbnic_record().string());
    }
}

// A USB-NIC that reads on gets no switch-on: nothing is recorded.
TEST_F(UsbnicSwitchOnRecordTest, AUsbnicFoundOnIsNotRecorded) {
    for (const Generation& g : kGenerations) {
        SCOPED_TRACE(g.name);
        WYRImplUsbnicInterface& n = nic_of(g, true);
        std::uint8_t state = 0;
        EXPECT_EQ(n.EnableWithRetryStatus(state), 0);
        EXPECT_EQ(state, 1);
        EXPECT_TRUE(watching.owners_at_switch_on.empty());
        EXPECT_EQ(n.EnabledByThisObject(), 0);
        EXPECT_FALSE(fs::exists(usbnic_record()));
    }
}

}  // namespace
}  // namespace quon::redfish_test
