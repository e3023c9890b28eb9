// The USB-NIC IPMI helper against the simulated controller: the request bytes
// of every OEM command, how their answers are decoded, the access token read in
// chunks (and kept out of the IPMI trace), and the instance's lifetime.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "redfish/controller_constants.h"
#include "usbnic_test_support.h"

namespace quon::redfish_test {
namespace {

using quon::sim::ControllerState;

class UsbnicHelperTest : public UsbnicHost {
  protected:
    // Returns the cached instance and asks Instance() only while none is held, so repeated calls
    // within one test reach the same object, along with its cached generation and controller kind.
    WYRUsbnicIPMIHelper& helper() {
        if (!helper_) helper_ = WYRUsbnicIPMIHelper::Instance();
        EXPECT_NE(helper_, nullptr);
        return *helper_;
    }
    // The fixture's own hold is dropped before the base releases the library. A shared holder
    // keeps the instance alive (HoldersKeepTheInstanceAfterDestroy relies on that), so otherwise
    // the fixture would keep it past the release.
    void release_library() override {
        helper_.reset();
        UsbnicHost::release_library();
    }

    // Stays empty until helper() first runs, so a test can change the controller state or device
    // paths before any instance exists. release_library resets it, and so does the trace test
    // before it destroys the instance.
    std::shared_ptr<WYRUsbnicIPMIHelper> helper_;
};

// The enterprise number and requester identification as the requests carry them.
std::string iana_hex() {
    // Writes the low three bytes of the enterprise number, low byte first, the way the port
    // request carries them; 0x00ABCDEF would read "ef cd ab". The 16-byte buffer holds the eight
    // characters and the terminator.
    char text[16];
    const std::uint32_t n = quon::redfish::kMakerEnterpriseNumber;
    std::snprintf(text, sizeof text, "%02x %02x %02x", n & 0xFF, (n >> 8) & 0xFF, (n >> 16) & 0xFF);
    return text;
}

std::string requester_hex() {
    // Every requester-id byte is written with a leading space, and substr(1) drops the first one.
    // The id therefore needs at least one byte, or substr throws std::out_of_range. The four-byte
    // buffer fits " xx" plus its terminator.
    std::string text;
    char byte[4];
    for (std::uint8_t b : quon::redfish::kOAuthRequesterId) {
        std::snprintf(byte, sizeof byte, " %02x", b);
        text += byte;
    }
    return text.substr(1);
}

// One OEM call. name names the test instance, call runs the call and returns the value compared
// with result, and requests lists every request it sends, in order, as lowercase hex from the
// network function on.
struct RequestCase {
    const char* name;
    std::function<int(WYRUsbnicIPMIHelper&)> call;
    std::vector<std::string> requests;
    int result;
};
// gtest prints a parameter through PrintTo when a check fails; without it, the std::function
// member would be dumped as raw bytes.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class UsbnicRequestBytesTest : public UsbnicHelperTest,
                               public ::testing::WithParamInterface<RequestCase> {};

TEST_P(UsbnicRequestBytesTest, SendsTheControllersRequestBytes) {
    const RequestCase& c = GetParam();
    change_state([](ControllerState& s) {
        s.usbnic_address = "169.254.0.17";
        s.generation = 0x61;
    });
    WYRUsbnicIPMIHelper& h = helper();
    // Cleared after helper() so that any request the instance sends while it is being made is not
    // counted against the call.
    sim.clear_requests();
    EXPECT_EQ(c.call(h), c.result);
    EXPECT_EQ(request_hex(), c.requests);
}

INSTANTIATE_TEST_SUITE_P(
    EveryOemCommand, UsbnicRequestBytesTest,
    ::testing::Values(
        RequestCase{"GetNICStatus",
                    [](WYRUsbnicIPMIHelper& h) {
                        // 9 is a sentinel. Only the request bytes and the result are checked here;
                        // the decoded status is checked in DecodesTheUsbnicStatus.
                        std::uint8_t on = 9;
                        return h.GetNICStatus(on);
                    },
                    {"30 cf 01 00 04 00 00 00 00"},
                    0},
        RequestCase{"GetNICStatusK17",
                    [](WYRUsbnicIPMIHelper& h) {
                        // The K17 request puts 02 where the plain status request puts 00 in its
                        // fourth byte, and the rest of its bytes differ too.
                        std::uint8_t on = 9;
                        return h.GetNICStatusK17(on);
                    },
                    {"30 cf 01 02 1e 00 00 00 01"},
                    0},
        RequestCase{"GetNICPort",
                    [](WYRUsbnicIPMIHelper& h) {
                        std::uint32_t port = 0;
                        return h.GetNICPort(port);
                    },
                    {"2e 02 " + iana_hex() + " 00 0c 00 00 00 ff"},
                    0},
        RequestCase{"GetNICIpAddrLength",
                    [](WYRUsbnicIPMIHelper& h) {
                        std::uint32_t length = 0;
                        return h.GetNICIpAddrLength(length);
                    },
                    {"30 d6 01 00 01 00 00 00"},
                    0},
        RequestCase{"GetNICIpAddr",
                    [](WYRUsbnicIPMIHelper& h) {
                        // Two requests: the length first, then the address request carrying that
                        // length, 0c for the twelve characters of the address set above.
                        std::string address;
                        return h.GetNICIpAddr(address);
                    },
                    {"30 d6 01 00 01 00 00 00", "30 d6 01 00 0c 00 00 00"},
                    0},
        RequestCase{"SetIPandPTModeOn",
                    [](WYRUsbnicIPMIHelper& h) { return h.SetIPandPTMode(true); },
                    {"30 cf 00 00 04 00 00 00 2a 00 00 15"},
                    0},
        RequestCase{"SetIPandPTModeOff",
                    [](WYRUsbnicIPMIHelper& h) { return h.SetIPandPTMode(false); },
                    {"30 cf 00 00 04 00 00 00 2a 00 00 00"},
                    0},
        RequestCase{"SetIPandPTModeK17",
                    [](WYRUsbnicIPMIHelper& h) { return h.SetIPandPTModeK17(1); },
                    {"30 cf 00 02 18 00 00 00 18 00 01 01 00 00 00 00 00 00 00 00 00 00 00 "
                     "00 00 00 00 00 00 00 00 00"},
                    0},
        RequestCase{"SetOlvexIPAddr",
                    [](WYRUsbnicIPMIHelper& h) { return h.SetOlvexIPAddr("169.254.1.1"); },
                    {"30 cf 00 00 10 00 04 00 31 36 39 2e 32 35 34 2e 31 2e 31 00 00 00 00 00"},
                    0},
        RequestCase{"SetOlvexIPAddrEmpty",
                    [](WYRUsbnicIPMIHelper& h) { return h.SetOlvexIPAddr(""); },
                    {"30 cf 00 00 10 00 10 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
                    0},
        RequestCase{"SetHostIPAddrEmpty",
                    [](WYRUsbnicIPMIHelper& h) { return h.SetHostIPAddr(""); },
                    {"30 cf 00 00 10 00 14 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
                    0},
        RequestCase{"SetHostIPAddrLongTextCut",
                    [](WYRUsbnicIPMIHelper& h) { return h.SetHostIPAddr("0123456789abcdefXYZ"); },
                    {"30 cf 00 00 10 00 14 00 30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66"},
                    0},
        RequestCase{"SetIPSubnetAddr",
                    [](WYRUsbnicIPMIHelper& h) { return h.SetIPSubnetAddr(); },
                    {"30 cf 00 00 04 00 24 00 00 00 00 00"},
                    0},
        RequestCase{"SetVLANId",
                    [](WYRUsbnicIPMIHelper& h) { return h.SetVLANId(); },
                    {"30 cf 00 00 02 00 28 00 00 00"},
                    0},
        RequestCase{"SetOlvexIPAddrK17",
                    [](WYRUsbnicIPMIHelper& h) { return h.SetOlvexIPAddrK17("1.2.3.4"); },
                    {"30 cf 00 02 10 00 04 00 31 2e 32 2e 33 2e 34 00 00 00 00 00 00 00 00 00"},
                    0},
        RequestCase{"SetHostIPAddrK17",
                    [](WYRUsbnicIPMIHelper& h) { return h.SetHostIPAddrK17("1.2.3.5"); },
                    {"30 cf 00 02 10 00 14 00 31 2e 32 2e 33 2e 35 00 00 00 00 00 00 00 00 00"},
                    0},
        RequestCase{"SetIPSubnetAddrK17",
                    [](WYRUsbnicIPMIHelper& h) { return h.SetIPSubnetAddrK17(); },
                    {"30 cf 00 02 04 00 24 00 00 00 00 00"},
                    0},
        RequestCase{"GetOAuthTokenLengthBeforeHandOut",
                    [](WYRUsbnicIPMIHelper& h) {
                        // 7 is a sentinel, so the check below can see that the call wrote a zero
                        // length.
                        std::uint16_t length = 7;
                        const int ret = h.GetOAuthTokenLength(length);
                        // Before any SetDataForOAuth, the length request must fail with 1 and a
                        // zero length. Only that pair maps to -1, so any other outcome, a success
                        // included, misses the expected -1.
                        return ret == 1 && length == 0 ? -1 : ret;
                    },
                    {"30 d6 01 06 02 00 00 00"},
                    -1},
        RequestCase{"SetDataForOAuth",
                    [](WYRUsbnicIPMIHelper& h) { return h.SetDataForOAuth(); },
                    {"30 d6 00 06 08 00 00 00 08 00 " + requester_hex()},
                    0},
        RequestCase{"GetOAuthTokenChunk",
                    [](WYRUsbnicIPMIHelper& h) {
                        // The offset 0x0102 goes out low byte first, as "02 01", after the chunk
                        // size 0x40. Before any hand-out the chunk comes back empty, so the
                        // expected size is 0.
                        return static_cast<int>(h.GetOAuthTokenChunk(0x0102, 0x40).size());
                    },
                    {"30 d6 01 06 40 00 02 01"},
                    0},
        RequestCase{"GetLockDownStatus",
                    [](WYRUsbnicIPMIHelper& h) {
                        std::uint8_t locked = 9;
                        return h.GetLockDownStatus(locked);
                    },
                    {"30 d0 01 29 08 00 00 00"},
                    0},
        RequestCase{"GetConnectedBMC",
                    [](WYRUsbnicIPMIHelper& h) {
                        std::uint32_t type = 0;
                        return h.GetConnectedBMC(type);
                    },
                    {"30 a2 10 00 00 00 00 00"},
                    0},
        RequestCase{"GetSystemGeneration",
                    [](WYRUsbnicIPMIHelper& h) { return h.GetSystemGeneration(); },
                    {"30 bd"},
                    6}),
    [](const ::testing::TestParamInfo<RequestCase>& info) { return info.param.name; });

// Every answer whose fields a run reads, answered with its completion code (00)
// alone and with one byte fewer than its fields need: a failed request, whose
// outputs keep their values or take the request's failure values, never
// fields read as zero. The whole answer, asked last, reads otherwise.
struct ShortAnswerCase {
    // Names the test instance and is what PrintTo writes.
    const char* name;
    // The network function of the request whose answer is cut; the command follows.
    std::uint8_t netfn;
    std::uint8_t cmd;
    std::vector<std::uint8_t> data;  // the sub-command the cut hits
    std::size_t needs;               // answer bytes its fields need, completion code included
    std::size_t expected;            // answer bytes its request expects, network function on
    int after;                       // matching requests answered whole first
    // Renders the result and the outputs through text_of, so one string comparison covers them
    // all.
    std::function<std::string(WYRUsbnicIPMIHelper&)> call;  // result and outputs
    // What call must render for both cut answers: the completion code alone, and needs minus one
    // bytes.
    std::string failed;
    // What call must render for an answer cut to exactly expected bytes, and again with no cut at
    // all.
    std::string whole;
};
// Prints the case name for the same reason as the PrintTo above.
void PrintTo(const ShortAnswerCase& c, std::ostream* os) { *os << c.name; }

class UsbnicShortAnswerTest : public UsbnicHelperTest,
                              public ::testing::WithParamInterface<ShortAnswerCase> {};

// Joins each value's std::to_string with single spaces. A uint8_t therefore prints as a number ("1
// 7") rather than as a character, and only arithmetic arguments compile. The comma fold runs left
// to right, so the values keep their order.
template <class... Values>
std::string text_of(Values... values) {
    std::string text;
    ((text += (text.empty() ? "" : " ") + std::to_string(values)), ...);
    return text;
}

TEST_P(UsbnicShortAnswerTest, AnAnswerShortOfItsFieldsFailsTheRequest) {
    const ShortAnswerCase& c = GetParam();
    // Every field a whole answer can show is moved away from its default. Each whole string ("0
    // 1", "0 8443", the v6 address) then proves the fields were read and not left alone.
    change_state([](ControllerState& s) {
        s.usbnic_on = true;
        s.usbnic_ipv6 = "fde1:53ba:e9a0:de11::1";
        s.locked = true;
        s.generation = 0x61;
        s.https_port = 8443;
        // The address's length counts its zero byte.
        s.usbnic_length_with_nul = true;
    });
    // Two cuts per case. For GetNICStatus, needs is 9, so the answers hold 1 and 8 bytes, and both
    // must print "1 7".
    for (const std::size_t bytes : {std::size_t{1}, c.needs - 1}) {
        SCOPED_TRACE(bytes);
        // Each cut replaces the one before it; without the clear, both would be injected together.
        sim.clear_faults();
        sim.inject(on_data(cut_to(bytes, c.netfn, c.cmd, -1, c.after), c.data));
        EXPECT_EQ(c.call(helper()), c.failed);
    }
    // An answer of just the length its request expects (for the address, of
    // every announced byte) is whole.
    sim.clear_faults();
    // expected counts from the network function and cut_to from the completion code, hence the 2
    // subtracted. GetNICStatus expects 12, so its answer is cut to 10 bytes.
    sim.inject(on_data(cut_to(c.expected - 2, c.netfn, c.cmd, -1, c.after), c.data));
    EXPECT_EQ(c.call(helper()), c.whole);
    sim.clear_faults();
    // With no fault at all the call must print the same thing, so an answer cut exactly at
    // expected cannot be told from the full one.
    EXPECT_EQ(c.call(helper()), c.whole);
}

std::string k17_status(WYRUsbnicIPMIHelper& h) {
    // The result, the status byte, the cached IPv6 text, and " v6" only when HasNICIPv6Addr is
    // true. On a cut answer the cache stays all zeros with no v6 mark, as the failed string shows.
    std::uint8_t on = 7;
    const int ret = h.GetNICStatusK17(on);
    std::string cache;
    // The return value is ignored; the text it leaves is what the case compares.
    h.GetNICIPv6Addr(cache);
    return text_of(ret, on) + " " + cache + (h.HasNICIPv6Addr() ? " v6" : "");
}

// The cases fail in different ways. GetNICStatus keeps its 7 and GetLockDownStatus its 9, while
// GetNICPort and GetNICIpAddrLength zero their 99. GetSystemGeneration returns 320, the same code
// an unanswered request gives, and leaves the cached generation at -1.
INSTANTIATE_TEST_SUITE_P(
    EveryAnswerWithFields, UsbnicShortAnswerTest,
    ::testing::Values(ShortAnswerCase{"GetNICStatus",
                                      0x30,
                                      0xCF,
                                      {0x01, 0x00},
                                      9,
                                      12,
                                      0,
                                      [](WYRUsbnicIPMIHelper& h) {
                                          std::uint8_t on = 7;
                                          const int ret = h.GetNICStatus(on);
                                          return text_of(ret, on);
                                      },
                                      "1 7",
                                      "0 1"},
                      ShortAnswerCase{"GetNICStatusK17",
                                      0x30,
                                      0xCF,
                                      {0x01, 0x02},
                                      36,
                                      38,
                                      0,
                                      k17_status,
                                      "1 7 0000:0000:0000:0000:0000:0000:0000:0000",
                                      "0 1 fde1:53ba:e9a0:de11:0000:0000:0000:0001 v6"},
                      ShortAnswerCase{"GetNICPort",
                                      0x2E,
                                      0x02,
                                      {},
                                      23,
                                      32,
                                      0,
                                      [](WYRUsbnicIPMIHelper& h) {
                                          // 99 shows that a failure zeroes the port rather than
                                          // leaving it alone.
                                          std::uint32_t port = 99;
                                          const int ret = h.GetNICPort(port);
                                          return text_of(ret, port);
                                      },
                                      "1 0",
                                      "0 8443"},
                      ShortAnswerCase{"GetNICIpAddrLength",
                                      0x30,
                                      0xD6,
                                      {0x01, 0x00},
                                      7,
                                      9,
                                      0,
                                      [](WYRUsbnicIPMIHelper& h) {
                                          // 99 shows that a failure zeroes the length as well.
                                          std::uint32_t length = 99;
                                          const int ret = h.GetNICIpAddrLength(length);
                                          return text_of(ret, length);
                                      },
                                      "1 0",
                                      "0 13"},
                      ShortAnswerCase{"GetNICIpAddr",
                                      0x30,
                                      0xD6,
                                      {0x01, 0x00},
                                      1 + 7 + 1,
                                      // Every announced byte: one more than
                                      // the length + 9 its request expects.
                                      13 + 10,
                                      1,
                                      [](WYRUsbnicIPMIHelper& h) {
                                          // The text stays "unchanged" when the address answer is
                                          // cut. The length request before it is answered whole,
                                          // because after is 1.
                                          std::string address = "unchanged";
                                          const int ret = h.GetNICIpAddr(address);
                                          return std::to_string(ret) + " " + address;
                                      },
                                      "1 unchanged",
                                      "0 169.254.0.17"},
                      ShortAnswerCase{"GetOAuthTokenLength",
                                      0x30,
                                      0xD6,
                                      {0x01, 0x06, 0x02, 0x00, 0x00, 0x00},
                                      8,
                                      10,
                                      0,
                                      [](WYRUsbnicIPMIHelper& h) {
                                          // The hand-out comes first so that the length request
                                          // can succeed. The whole answer gives the simulator's
                                          // 130-byte token length.
                                          EXPECT_EQ(h.SetDataForOAuth(), 0);
                                          std::uint16_t length = 5;
                                          const int ret = h.GetOAuthTokenLength(length);
                                          return text_of(ret, length);
                                      },
                                      "1 5",
                                      "0 130"},
                      ShortAnswerCase{"GetOAuthTokenChunk",
                                      0x30,
                                      0xD6,
                                      {0x01, 0x06, 0x40, 0x00, 0x02, 0x00},
                                      1 + 5 + 64,
                                      64 + 8,
                                      0,
                                      [](WYRUsbnicIPMIHelper& h) {
                                          EXPECT_EQ(h.SetDataForOAuth(), 0);
                                          // A cut chunk yields an empty string; a whole one yields
                                          // the 64 bytes asked for from offset 2.
                                          return text_of(h.GetOAuthTokenChunk(2, 64).size());
                                      },
                                      "0",
                                      "64"},
                      ShortAnswerCase{"GetLockDownStatus",
                                      0x30,
                                      0xD0,
                                      {},
                                      9,
                                      32,
                                      0,
                                      [](WYRUsbnicIPMIHelper& h) {
                                          std::uint8_t locked = 9;
                                          const int ret = h.GetLockDownStatus(locked);
                                          return text_of(ret, locked);
                                      },
                                      "1 9",
                                      "0 1"},
                      ShortAnswerCase{"GetSystemGeneration",
                                      0x30,
                                      0xBD,
                                      {},
                                      7,
                                      32,
                                      0,
                                      [](WYRUsbnicIPMIHelper& h) {
                                          // GenerationCode shows the cache: -1 while no generation
                                          // has been read, 6 once 0x61 has been read.
                                          const int ret = h.GetSystemGeneration();
                                          return text_of(ret, h.GenerationCode());
                                      },
                                      "320 -1",
                                      "6 6"}),
    [](const ::testing::TestParamInfo<ShortAnswerCase>& info) { return info.param.name; });

// A request read for its completion code alone takes that code as its whole
// answer; only an answer without it fails.
TEST_F(UsbnicHelperTest, CompletionCodeAloneIsTheWholeAnswerOfCodeOnlyRequests) {
    // A code-only answer to A2 succeeds and yields OLVEX. The A2 cut stays in place while the CF
    // one is added, and clear_faults removes both.
    sim.inject(cut_to(1, 0x30, 0xA2));
    std::uint32_t type = 0;
    EXPECT_EQ(helper().GetConnectedBMC(type), 0);
    EXPECT_EQ(type, BMC_TYPE_OLVEX);
    sim.inject(cut_to(1, 0x30, 0xCF));
    EXPECT_EQ(helper().SetIPandPTMode(true), 0);
    sim.clear_faults();

    // bmc_kind 2 reads as OpenBMC (see LockDownAndControllerKind). A cached type that stays OLVEX
    // below therefore shows that the failed request left the cache alone.
    change_state([](ControllerState& s) { s.bmc_kind = 2; });
    // Cut to zero bytes: not even the completion code arrives.
    sim.inject(cut_to(0, 0x30, 0xA2));
    type = 0;
    // Fails with 1 and zeroes the output argument.
    EXPECT_EQ(helper().GetConnectedBMC(type), 1);
    EXPECT_EQ(type, 0u);
    EXPECT_EQ(helper().ConnectedBMCType(), BMC_TYPE_OLVEX);
    sim.inject(cut_to(0, 0x30, 0xCF));
    EXPECT_EQ(helper().SetIPandPTMode(false), 1);
}

// One row of the generation table: the byte the controller reports, and the code the helper must
// return and cache.
struct GenerationCase {
    std::uint8_t byte;
    SystemGenerationCode code;
};

TEST_F(UsbnicHelperTest, MapsTheGenerationByte) {
    // Codes come in windows: 15 to 21 give 1, 48 to 50 give 3, 64 to 66 give 4, 80 to 82 give 5,
    // 96 to 98 give 6 and 112 to 114 give 7. Bytes 0 and 14 give 0, while 22, 51, 67, 99, 115 and
    // 255 give 2. The edges of each window are listed so that an off-by-one shows.
    const GenerationCase cases[] = {{0, 0},  {14, 0},  {15, 1},  {21, 1},  {22, 2},
                                    {48, 3}, {50, 3},  {51, 2},  {64, 4},  {66, 4},
                                    {67, 2}, {80, 5},  {82, 5},  {96, 6},  {98, 6},
                                    {99, 2}, {112, 7}, {114, 7}, {115, 2}, {255, 2}};
    for (const auto& c : cases) {
        // Only the state changes between rows. The results follow it, so one instance reads the
        // byte again on every call.
        change_state([&](ControllerState& s) { s.generation = c.byte; });
        EXPECT_EQ(helper().GetSystemGeneration(), c.code) << "byte " << int(c.byte);
        EXPECT_EQ(helper().GenerationCode(), c.code);
    }
}

TEST_F(UsbnicHelperTest, GenerationRefusalAndFailure) {
    change_state([](ControllerState& s) { s.generation = 0x61; });
    EXPECT_EQ(helper().GetSystemGeneration(), 6);
    // D5 is retried by the IPMI library: the fault holds for every retry.
    sim.inject(fault_on(0x30, 0xBD, 0xD5));
    // A refusal yields 0, both as the result and as the cached code, and replaces the 6.
    EXPECT_EQ(helper().GetSystemGeneration(), 0);
    EXPECT_EQ(helper().GenerationCode(), 0);
    sim.clear_faults();

    // No answer at all: the IPMI library's code, nothing cached, and the
    // controller still counts as responsive.
    EXPECT_EQ(helper().GetSystemGeneration(), 6);
    sim.inject(unanswered());
    // With no answer the call returns 320, and the 6 cached by the call just before it stays.
    EXPECT_EQ(helper().GetSystemGeneration(), 320);
    EXPECT_EQ(helper().GenerationCode(), 6);
    // The unanswered fault is still injected when responsiveness is asked here.
    EXPECT_TRUE(helper().IsIPMIResponsive());
}

TEST_F(UsbnicHelperTest, ResponsivenessTurnsOnFourCompletionCodes) {
    struct Case {
        std::uint8_t code;
        bool responsive;
    };
    // Of the six codes tried, C0, CE, D5 and FF make the controller unresponsive. C1 and CC are
    // refusals too, yet still count as answers.
    for (const Case c : {Case{0xC0, false}, Case{0xCE, false}, Case{0xD5, false}, Case{0xFF, false},
                         Case{0xC1, true}, Case{0xCC, true}}) {
        // One code per round; the previous round's code is removed first.
        sim.clear_faults();
        sim.inject(fault_on(0x30, 0xCF, c.code));
        EXPECT_EQ(helper().IsIPMIResponsive(), c.responsive) << std::hex << int(c.code);
    }
}

TEST_F(UsbnicHelperTest, ResponsivenessAsksTheK17StatusOfAK17Olvex) {
    // The default controller reads as OLVEX. With 0x61 mapping to 6, responsiveness first asks for
    // the generation and then sends the K17 status request instead of the plain one.
    change_state([](ControllerState& s) { s.generation = 0x61; });
    std::uint32_t type = 0;
    ASSERT_EQ(helper().GetConnectedBMC(type), 0);
    // Cleared after GetConnectedBMC so that only the requests made for responsiveness are
    // compared.
    sim.clear_requests();
    EXPECT_TRUE(helper().IsIPMIResponsive());
    EXPECT_EQ(request_hex(), (std::vector<std::string>{"30 bd", "30 cf 01 02 1e 00 00 00 01"}));
}

TEST_F(UsbnicHelperTest, DecodesTheUsbnicStatus) {
    std::uint8_t on = 7;
    // The default USB NIC is off, so the status reads 0.
    EXPECT_EQ(helper().GetNICStatus(on), 0);
    EXPECT_EQ(on, 0);
    change_state([](ControllerState& s) { s.usbnic_on = true; });
    EXPECT_EQ(helper().GetNICStatus(on), 0);
    EXPECT_EQ(on, 1);
    // A refused request leaves the argument as it was.
    sim.inject(fault_on(0x30, 0xCF, 0xC0));
    on = 7;
    // A refusal returns its own completion code, 0xC0, as the result, whereas a cut answer returns
    // 1.
    EXPECT_EQ(helper().GetNICStatus(on), 0xC0);
    EXPECT_EQ(on, 7);
}

TEST_F(UsbnicHelperTest, K17StatusWithAndWithoutAnIPv6Address) {
    // The controller's IPv6 text, the expanded text the helper must cache, whether the cache
    // counts as an address, and the subnet bytes the K17 mode request must then carry.
    struct Case {
        const char* ipv6;
        const char* cached;
        bool has_ipv6;
        std::array<std::uint8_t, 4> subnet;
    };
    // Without an IPv6 address the cache still holds text, yet HasNICIPv6Addr is false and the
    // subnet goes out as zeros. The first address byte the K17 request sends follows the cache's
    // first byte, FD or A9.
    const Case cases[] = {
        {"fde1:53ba:e9a0:de11::1",
         "fde1:53ba:e9a0:de11:0000:0000:0000:0001",
         true,
         {255, 255, 255, 0}},
        {"", "a9fe:0101:0000:0000:0000:0000:0000:0000", false, {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        change_state([&](ControllerState& s) {
            s.usbnic_on = true;
            s.usbnic_ipv6 = c.ipv6;
        });
        std::uint8_t on = 0;
        ASSERT_EQ(helper().GetNICStatusK17(on), 0);
        EXPECT_EQ(on, 1);
        std::string text;
        EXPECT_EQ(helper().GetNICIPv6Addr(text), 0);
        // The compressed "::1" form comes back expanded to eight groups of four digits.
        EXPECT_EQ(text, c.cached);
        EXPECT_EQ(helper().HasNICIPv6Addr(), c.has_ipv6);
        // The cache and the subnet bytes go back with the K17 mode request.
        ASSERT_EQ(helper().SetIPandPTModeK17(1), 0);
        EXPECT_EQ(sim.state().k17_subnet_sent, c.subnet);
        EXPECT_EQ(sim.state().k17_address_sent[0], c.has_ipv6 ? 0xFD : 0xA9);
    }
}

TEST_F(UsbnicHelperTest, SetNICIPv6AddrTakesOnlyAFullyWrittenAddress) {
    // Of the texts tried, only the eight-group form with four hex digits per group is taken.
    // "fde1::2" and a group written "zzz1" both return 1 and leave the earlier address cached.
    EXPECT_EQ(helper().SetNICIPv6Addr("fde1:53ba:e9a0:de11:0000:0000:0000:0001"), 0);
    std::string text;
    helper().GetNICIPv6Addr(text);
    EXPECT_EQ(text, "fde1:53ba:e9a0:de11:0000:0000:0000:0001");
    EXPECT_TRUE(helper().HasNICIPv6Addr());
    EXPECT_EQ(helper().SetNICIPv6Addr("fde1::2"), 1);
    EXPECT_EQ(helper().SetNICIPv6Addr("zzz1:53ba:e9a0:de11:0000:0000:0000:0001"), 1);
    helper().GetNICIPv6Addr(text);
    EXPECT_EQ(text, "fde1:53ba:e9a0:de11:0000:0000:0000:0001");
}

TEST_F(UsbnicHelperTest, DecodesPortAndAddress) {
    struct PortCase {
        std::uint16_t reported;
        std::optional<std::uint8_t> refusal;
        int result;
        std::uint32_t port;
    };
    // 0x1234 has different high and low bytes, so a swapped byte order would show. A C1 refusal
    // returns C1 and zeroes the port.
    for (const PortCase c :
         {PortCase{8443, std::nullopt, 0, 8443}, PortCase{0x1234, std::nullopt, 0, 0x1234},
          PortCase{443, std::uint8_t{0xC1}, 0xC1, 0}}) {
        // Cleared first so that one row's refusal cannot reach the next row.
        sim.clear_faults();
        change_state([&](ControllerState& s) { s.https_port = c.reported; });
        if (c.refusal) sim.inject(fault_on(0x2E, 0x02, *c.refusal));
        std::uint32_t port = 99;
        EXPECT_EQ(helper().GetNICPort(port), c.result);
        EXPECT_EQ(port, c.port);
    }
    sim.clear_faults();

    // The length is big-endian; the address text is bounded by it.
    change_state([](ControllerState& s) { s.usbnic_address = "169.254.0.17#trailing"; });
    std::uint32_t length = 0;
    EXPECT_EQ(helper().GetNICIpAddrLength(length), 0);
    EXPECT_EQ(length, 21u);
    std::string address;
    EXPECT_EQ(helper().GetNICIpAddr(address), 0);
    EXPECT_EQ(address, "169.254.0.17#trailing");

    // The text runs from data byte 7 to its first zero byte or the end of the
    // announced length, never further. The whole answer holds every announced
    // byte: 10 bytes before the text, then the announced length. The text is
    // taken when all the announced bytes arrived, or when a zero byte ends it
    // within what arrived; an answer cut anywhere else failed, whether the
    // length counts the zero byte or not.
    struct AddressCase {
        // Shown in the trace together with the byte count.
        const char* name;
        std::string text;
        // Whether the announced length counts the zero byte after the text.
        bool with_nul;
        std::optional<std::size_t> received;  // answer bytes, from the network function on
        int result;
        // What the argument holds after the call; "unchanged" means it was left alone.
        std::string address;
        std::optional<std::size_t> announced = std::nullopt;  // instead of the text's length
    };
    // Take "a zero byte within what arrived": the length announces 20, the text has 12 characters,
    // and 25 bytes arrive. So 15 text bytes came, and the zero at index 12 is among them and ends
    // the text. "Longer than announced" with 9 keeps "169.254.0", as sent or cut to exactly 19
    // bytes.
    std::vector<AddressCase> cases = {
        AddressCase{"whole, as sent", "169.254.0.17", true, std::nullopt, 0, "169.254.0.17"},
        AddressCase{"a zero byte within what arrived", "169.254.0.17", false, 10 + 20 - 5, 0,
                    "169.254.0.17", 20},
        AddressCase{"without data byte 7", "169.254.0.17", true, 10, 1, "unchanged"},
        AddressCase{"completion code alone", "169.254.0.17", true, 3, 1, "unchanged"},
        AddressCase{"empty text", "", false, std::nullopt, 0, ""},
        AddressCase{"longer than announced", "169.254.0.17", false, std::nullopt, 0, "169.254.0",
                    9},
        AddressCase{"longer than announced, whole", "169.254.0.17", false, 10 + 9, 0, "169.254.0",
                    9},
    };
    // The whole answer, with the length counting the zero byte or not, and
    // the same cut by 1, 2 and 5 bytes.
    for (const bool withNul : {false, true}) {
        // With the zero byte counted, the whole answer is 23 bytes; otherwise it is 22. Cutting 1
        // from 23 leaves all twelve characters but not their zero byte, and that still fails,
        // since neither every announced byte nor a zero arrived.
        const std::size_t whole = 10 + 12 + (withNul ? 1 : 0);
        for (const std::size_t cut : {0u, 1u, 2u, 5u}) {
            cases.push_back(AddressCase{withNul ? "with the zero byte" : "without the zero byte",
                                        "169.254.0.17", withNul, whole - cut, cut == 0 ? 0 : 1,
                                        cut == 0 ? "169.254.0.17" : "unchanged"});
        }
    }
    for (const AddressCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", " +
                     (c.received ? std::to_string(*c.received) + " bytes" : "as sent"));
        sim.clear_faults();
        // Every row sets all three fields, so no row inherits an announced length or zero-byte
        // setting from the row before.
        change_state([&](ControllerState& s) {
            s.usbnic_address = c.text;
            s.usbnic_length_with_nul = c.with_nul;
            s.usbnic_announced_length = c.announced;
        });
        // The second 30 D6 01 00 request is the address's.
        if (c.received) sim.inject(cut_to(*c.received - 2, 0x30, 0xD6, 1, 1));
        // Reset so that a call that leaves the argument alone shows as "unchanged".
        address = "unchanged";
        EXPECT_EQ(helper().GetNICIpAddr(address), c.result);
        EXPECT_EQ(address, c.address);
    }
    sim.clear_faults();
    // Back to the plain address so that the refusal check below reads the ordinary length.
    change_state([](ControllerState& s) {
        s.usbnic_length_with_nul = false;
        s.usbnic_announced_length.reset();
    });

    // A refused length request is returned and the address is not asked for.
    sim.inject(fault_on(0x30, 0xD6, 0xCC));
    sim.clear_requests();
    address = "unchanged";
    EXPECT_EQ(helper().GetNICIpAddr(address), 0xCC);
    EXPECT_EQ(address, "unchanged");
    // Only the length request went out.
    EXPECT_EQ(request_hex().size(), 1u);
}

TEST_F(UsbnicHelperTest, LockDownAndControllerKind) {
    std::uint8_t locked = 9;
    EXPECT_EQ(helper().GetLockDownStatus(locked), 0);
    EXPECT_EQ(locked, 0);
    change_state([](ControllerState& s) { s.locked = true; });
    EXPECT_EQ(helper().GetLockDownStatus(locked), 0);
    EXPECT_EQ(locked, 1);
    sim.inject(fault_on(0x30, 0xD0, 0xD5));
    EXPECT_EQ(helper().GetLockDownStatus(locked), 0xD5);
    // A refused lockdown request returns D5 and sets locked to 0, unlike GetNICStatus, which
    // leaves its argument alone.
    EXPECT_EQ(locked, 0);
    sim.clear_faults();

    // A fresh helper takes the controller for the OpenBMC-based kind until asked.
    EXPECT_EQ(helper().ConnectedBMCType(), BMC_TYPE_OPENBMC);
    std::uint32_t type = 0;
    EXPECT_EQ(helper().GetConnectedBMC(type), 0);
    // The default simulated controller answers as OLVEX.
    EXPECT_EQ(type, BMC_TYPE_OLVEX);
    change_state([](ControllerState& s) { s.bmc_kind = 2; });
    EXPECT_EQ(helper().GetConnectedBMC(type), 0);
    EXPECT_EQ(type, BMC_TYPE_OPENBMC);
    // The cached kind follows the latest successful answer.
    EXPECT_EQ(helper().ConnectedBMCType(), BMC_TYPE_OPENBMC);
}

TEST_F(UsbnicHelperTest, ReadsTheTokenInChunksAfterTheIdentification) {
    // The token file lives in a subdirectory made beforehand; it is read back below and compared
    // with the returned token.
    const fs::path tokenFile = work_dir() / "token-dir" / "token";
    fs::create_directories(tokenFile.parent_path());
    change_state([&](ControllerState& s) {
        s.token_length = 130;
        s.token_file = tokenFile.string();
    });
    WYRUsbnicIPMIHelper& h = helper();
    sim.clear_requests();
    const std::string token = h.GetOAuthToken();
    EXPECT_EQ(token.size(), 130u);
    EXPECT_EQ(token, sim.state().token);
    EXPECT_EQ(read_text(tokenFile), token);
    // The identification goes first, then the length request, then chunks of at most 0x40 bytes
    // from offset 2. That is 64 bytes at 0x02, 64 at 0x42 (66) and the last 2 at 0x82 (130), which
    // add up to the 130 announced.
    EXPECT_EQ(request_hex(), (std::vector<std::string>{
                                 "30 d6 00 06 08 00 00 00 08 00 " + requester_hex(),
                                 "30 d6 01 06 02 00 00 00",
                                 "30 d6 01 06 40 00 02 00",
                                 "30 d6 01 06 40 00 42 00",
                                 "30 d6 01 06 02 00 82 00",
                             }));

    // Every hand-out is a new token.
    const std::string next = h.GetOAuthToken();
    // Each call hands out a different token and overwrites the file, and the simulator counts both
    // hand-outs.
    EXPECT_NE(next, token);
    EXPECT_EQ(read_text(tokenFile), next);
    EXPECT_EQ(sim.state().token_handouts, 2);
}

TEST_F(UsbnicHelperTest, TokenRoundsEndAfterFive) {
    // An empty payload fails every round.
    change_state([](ControllerState& s) { s.token_length = 0; });
    sim.clear_requests();
    EXPECT_EQ(helper().GetOAuthToken(), "");
    // Each of the five rounds sends the identification and the length request and stops there,
    // which makes ten requests.
    EXPECT_EQ(request_hex().size(), 10u);

    // A chunk refused once costs one round; the next round reads it whole.
    change_state([](ControllerState& s) { s.token_length = 70; });
    sim.inject(fault_on(0x30, 0xD6, 0xCC, 1, 2));
    sim.clear_requests();
    const std::string token = helper().GetOAuthToken();
    EXPECT_EQ(token.size(), 70u);
    EXPECT_EQ(token, sim.state().token);
    // The first round sends the identification, the length and the refused first chunk, which is
    // 3. The second sends the identification, the length and chunks of 64 and 6 bytes, which is 4.
    // A refused chunk starts the next round over from the identification.
    EXPECT_EQ(request_hex().size(), 3u + 4u);

    // A controller without OAuth answers C1 to the length request.
    change_state([](ControllerState& s) { s.oauth_supported = false; });
    std::uint16_t length = 5;
    EXPECT_EQ(helper().GetOAuthTokenLength(length), 0xC1);
    // With the length refused, GetOAuthToken gives up and returns an empty string.
    EXPECT_EQ(helper().GetOAuthToken(), "");
}

// Every file under `dir` that holds `needle`.
std::vector<std::string> files_holding(const fs::path& dir, const std::string& needle) {
    std::vector<std::string> found;
    // Walks every directory below dir. Only regular files are read whole and searched, and each
    // match adds its path.
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        if (read_text(entry.path()).find(needle) != std::string::npos)
            found.push_back(entry.path().string());
    }
    return found;
}

TEST_F(UsbnicHelperTest, TheTokenNeverReachesTheIpmiTrace) {
    write_text(work_dir() / "qafdebuglog", "");
    // The token file lives outside the work directory and is removed once read, so the scan of the
    // work directory below cannot find the token in its own file.
    const fs::path tokenDir =
        fs::temp_directory_path() / ("quon-token-" + std::to_string(::getpid()));
    fs::create_directories(tokenDir);
    change_state([&](ControllerState& s) { s.token_file = (tokenDir / "token").string(); });
    const std::string token = helper().GetOAuthToken();
    // Checked first so that the substr calls below stay within the token's 130 bytes.
    ASSERT_EQ(token.size(), 130u);
    const std::string written = read_text(tokenDir / "token");
    fs::remove_all(tokenDir);
    EXPECT_EQ(written, token);
    // The fixture's hold is dropped first so that it does not keep the instance alive across
    // Destroy.
    helper_.reset();
    WYRUsbnicIPMIHelper::Destroy();  // closes the trace

    // The trace was written, token requests and answers' headers included.
    const std::string trace = read_text(work_dir() / "zrmipmi_internal.log");
    // The chunk request at offset 2 must be in the trace. This proves the file recorded the token
    // requests, so an empty trace cannot pass the checks below.
    ASSERT_NE(trace.find("0x30 0xd6 0x01 0x06 0x40 0x00 0x02 0x00"), std::string::npos);
    // Neither the token, nor any chunk of it, nor its bytes as the dump writes them.
    std::string dumped;
    char byte[8];
    // The first eight token bytes, each written as " 0x%02x", the same form the trace uses for the
    // request bytes above. The eight-byte buffer holds " 0xNN" and its terminator.
    for (std::size_t i = 0; i < 8; ++i) {
        std::snprintf(byte, sizeof byte, " 0x%02x", static_cast<unsigned char>(token[i]));
        dumped += byte;
    }
    for (const std::string& needle :
         {token, token.substr(0, 64), token.substr(64, 64), token.substr(10, 16), dumped}) {
        EXPECT_EQ(files_holding(work_dir(), needle), std::vector<std::string>{}) << needle;
    }
}

TEST_F(UsbnicHelperTest, HoldersKeepTheInstanceAfterDestroy) {
    auto first = WYRUsbnicIPMIHelper::Instance();
    ASSERT_NE(first, nullptr);
    // Create and Get work on the same instance that Instance() made.
    EXPECT_TRUE(CreateUsbnicIPMIHelper());
    EXPECT_EQ(GetUsbnicIPMIHelper(), first);
    DestroyUsbnicIPMIHelper();
    // Destroy clears Current, yet first still holds its instance, which keeps answering below.
    EXPECT_EQ(WYRUsbnicIPMIHelper::Current(), nullptr);
    // The holder's instance still talks to the controller.
    std::uint8_t on = 9;
    EXPECT_EQ(first->GetNICStatus(on), 0);
    EXPECT_EQ(on, 0);
    // The next user gets a fresh instance.
    auto second = WYRUsbnicIPMIHelper::Instance();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    // A fresh instance: a different pointer, and no generation cached yet (-1).
    EXPECT_EQ(second->GenerationCode(), -1);
    first.reset();
    // After the first holder lets go, the second instance still reads a generation: 5 for the
    // simulator's unchanged byte.
    EXPECT_EQ(second->GetSystemGeneration(), 5);
}

TEST_F(UsbnicHelperTest, NoInstanceWithoutAnIpmiDevice) {
    // With no device paths no instance can be made: Instance returns null, Create returns false
    // and Current stays null.
    device.set_device_paths({});
    EXPECT_EQ(WYRUsbnicIPMIHelper::Instance(), nullptr);
    EXPECT_FALSE(CreateUsbnicIPMIHelper());
    EXPECT_EQ(WYRUsbnicIPMIHelper::Current(), nullptr);
}

}  // namespace
}  // namespace quon::redfish_test
