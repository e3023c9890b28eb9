// The three exported entry points, seen as the runner sees them: through the C
// header alone, in the extraction folder with a UTF-16LE package.xml and a
// validation.xml. The trace log and the kept message are process-wide; both
// start afresh before every test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include "quon/library_side.h"
#include "rules_test_support.h"

namespace {

namespace fs = std::filesystem;
using quon::rules::testing::ReadFile;
using quon::rules::testing::ScratchDir;
using quon::rules::testing::TraceMessages;
using quon::rules::testing::Utf16LeWithBom;
using quon::rules::testing::WriteFile;

// The fixture folder comes from the build, through QUON_FIXTURES_DIR.
const fs::path kFixtures = fs::path(QUON_FIXTURES_DIR) / "rules";

std::u16string Widen(const std::string& ascii) {
    // Each byte becomes one UTF-16 unit, which is correct only for ASCII input.
    return std::u16string(ascii.begin(), ascii.end());
}

// Works in a scratch folder as the runner works in the extraction folder.
class EntryPoints : public ::testing::Test {
  protected:
    // The entry points find package.xml and validation.xml, and write activationre.log, in the
    // current folder, so each test moves into its scratch folder. TearDown moves back before dir_
    // is destroyed.
    void SetUp() override {
        previous_ = fs::current_path();
        fs::current_path(dir_.path());
    }
    void TearDown() override { fs::current_path(previous_); }

    // Overwrites, so a test can replace a file it copied or wrote earlier.
    void CopyFixture(const char* name, const char* as) {
        fs::copy_file(kFixtures / name, dir_.path() / as, fs::copy_options::overwrite_existing);
    }
    void WritePackage(const std::u16string& rules) {
        // The rules go inside a SoftwareComponent under a UTF-16 XML declaration with CRLF line
        // ends. The whole text is written as UTF-16LE behind a byte-order mark.
        WriteFile(dir_.path() / "package.xml",
                  Utf16LeWithBom(u"<?xml version=\"1.0\" encoding=\"utf-16\"?>\r\n"
                                 u"<SoftwareComponent vendorVersion=\"2.2.0\">\r\n" +
                                 rules + u"\r\n</SoftwareComponent>\r\n"));
    }
    void WritePackage(const std::string& rules) { WritePackage(Widen(rules)); }
    bool HasTrace() const { return fs::exists(dir_.path() / "activationre.log"); }
    std::vector<std::string> Trace() const {
        return TraceMessages(ReadFile(dir_.path() / "activationre.log"));
    }

    ScratchDir dir_;
    fs::path previous_;
};

// A single rule at index 1: a Message element, then the given body.
std::string OneRule(const std::string& body, const std::string& message = "Done.") {
    return "<ActivationRules><Rule index=\"1\"><Message text=\"" + message + "\"/>" + body +
           "</Rule></ActivationRules>";
}

TEST_F(EntryPoints, LowestTrueRuleDecidesAndItsMessageIsKept) {
    CopyFixture("package_rules.xml", "package.xml");
    CopyFixture("validation.xml", "validation.xml");
    // The kept message is process-wide, and it is null until a call keeps one.
    EXPECT_EQ(get_activation_rule_message(), nullptr) << "nothing kept before the first call";

    // The fixture's lowest-index rule that holds asks for a reboot. Its message is kept with two
    // trailing newlines.
    EXPECT_EQ(get_activation_rule_details(), ACTIVATION_REBOOT);
    const char* message = get_activation_rule_message();
    ASSERT_NE(message, nullptr);
    EXPECT_STREQ(message, "Restart the system to activate the new driver.\n\n");
    // Each call returns the same pointer, so the caller must not free it; only
    // free_activation_rule_message releases it.
    EXPECT_EQ(get_activation_rule_message(), message) << "handed out, not copied";

    free_activation_rule_message();
    EXPECT_EQ(get_activation_rule_message(), nullptr);
    free_activation_rule_message();  // a second free does nothing
    EXPECT_EQ(get_activation_rule_message(), nullptr);

    ASSERT_TRUE(HasTrace());
    const std::vector<std::string> trace = Trace();
    // One successful run writes two trace lines: the Initialize leaving line and the decided
    // message.
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_EQ(trace[0], "Leaving WYRImplActivationRuleEngine::Initialize().");
    EXPECT_EQ(trace[1], "Restart the system to activate the new driver.");
    const std::string text = ReadFile(dir_.path() / "activationre.log");
    // The file ends with the message's two newlines plus the newline that ends the trace line.
    EXPECT_EQ(text.substr(text.size() - 5), "r.\n\n\n") << "the kept text, two newlines included";
}

TEST_F(EntryPoints, RequirementLeafSelectsTheBit) {
    CopyFixture("validation.xml", "validation.xml");
    struct Case {
        const char* leaf;
        int mask;
    };
    const Case cases[] = {
        {"<RebootRequiredRule/>", ACTIVATION_REBOOT},
        {"<ContainerPowerCycleRequiredRule/>", ACTIVATION_POWER_CYCLE},
        {"<BMCResetRequiredRule/>", ACTIVATION_BMC_RESET},
        {"<OR><BMCResetRequiredRule/><RebootRequiredRule/></OR>", ACTIVATION_REBOOT},
        {"<NOT><RebootRequiredRule/></NOT>", 0}};
    // Each case rewrites package.xml, and the masks do not add up across calls. An OR of BMC reset
    // and reboot yields only the reboot bit. A requirement under NOT yields no bit at all.
    for (const Case& c : cases) {
        WritePackage(OneRule(c.leaf));
        EXPECT_EQ(get_activation_rule_details(), c.mask) << c.leaf;
    }
}

TEST_F(EntryPoints, RuleWithoutRequirementKeepsItsMessage) {
    CopyFixture("validation.xml", "validation.xml");
    WritePackage(OneRule("<VersionRule version=\"2.1.0\"/>", "Informational."));
    // A rule that holds with no requirement leaf gives 0, yet its message is still kept.
    EXPECT_EQ(get_activation_rule_details(), 0);
    ASSERT_NE(get_activation_rule_message(), nullptr);
    EXPECT_STREQ(get_activation_rule_message(), "Informational.\n\n");
    free_activation_rule_message();
}

TEST_F(EntryPoints, EmptyMessageOrNoRulesLeaveTheKeptMessage) {
    CopyFixture("package_rules.xml", "package.xml");
    CopyFixture("validation.xml", "validation.xml");
    ASSERT_EQ(get_activation_rule_details(), ACTIVATION_REBOOT);
    const std::string kept = get_activation_rule_message();

    WritePackage(OneRule("<BMCResetRequiredRule/>", ""));
    // An empty message still returns the rule's bit but does not replace the message kept by the
    // first call.
    EXPECT_EQ(get_activation_rule_details(), ACTIVATION_BMC_RESET);
    EXPECT_EQ(get_activation_rule_message(), kept);

    // A package without an ActivationRules element gives 0 and leaves the kept message alone.
    WritePackage(std::string("<ActivationRule/>"));
    EXPECT_EQ(get_activation_rule_details(), 0);
    EXPECT_EQ(get_activation_rule_message(), kept);
    free_activation_rule_message();
}

TEST_F(EntryPoints, NoRulesMeansNoTrace) {
    CopyFixture("validation.xml", "validation.xml");
    // An unknown root element gives 0 before the log is ever created.
    WritePackage(std::string("<ActivationRulesX><Rule index=\"1\"/></ActivationRulesX>"));
    EXPECT_EQ(get_activation_rule_details(), 0);
    EXPECT_FALSE(HasTrace());
}

TEST_F(EntryPoints, MissingOrUnreadableFilesGiveZero) {
    EXPECT_EQ(get_activation_rule_details(), 0) << "no package.xml";
    CopyFixture("package_rules.xml", "package.xml");
    EXPECT_EQ(get_activation_rule_details(), 0) << "no validation.xml";
    // A folder named validation.xml cannot be read as a file, so it counts like a missing file. No
    // message is kept by any of the three calls.
    fs::create_directory(dir_.path() / "validation.xml");
    EXPECT_EQ(get_activation_rule_details(), 0) << "validation.xml is a folder";
    EXPECT_EQ(get_activation_rule_message(), nullptr);
    // The trace opens only after both files were read, so none was written.
    EXPECT_FALSE(HasTrace());
}

TEST_F(EntryPoints, RulesWithoutRuleGiveZeroWithTheirTrace) {
    CopyFixture("validation.xml", "validation.xml");
    // An ActivationRules element with no Rule fails the build after validation succeeded, and its
    // four trace lines show that order.
    WritePackage(std::string("<ActivationRules><Message text=\"x\"/></ActivationRules>"));
    EXPECT_EQ(get_activation_rule_details(), 0);
    EXPECT_EQ(Trace(), (std::vector<std::string>{
                           "Leaving WYRImplActivationRuleEngine::Initialize().",
                           "Error occured during parsing the Activation rule data.",
                           "Error occured during parsing the activtion rule node from package.xml "
                           "file.",
                           "Error occurred during initialize activation rule engine."}));
}

TEST_F(EntryPoints, ValidationWithoutDevicesGivesZeroWithItsTrace) {
    WritePackage(OneRule("<RebootRequiredRule/>"));
    // A validation with no Device fails Initialize first, so the rules are never parsed.
    WriteFile(dir_.path() / "validation.xml",
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<RXVValidation lang=\"en\">\n"
              "  <System systemID=\"0x0C1A\" />\n  <TargetCompareState>-1</TargetCompareState>\n"
              "</RXVValidation>\n");
    EXPECT_EQ(get_activation_rule_details(), 0);
    EXPECT_EQ(Trace(), (std::vector<std::string>{
                           "Did not find any device information from validation xml file.",
                           "Leaving WYRImplActivationRuleEngine::Initialize().",
                           "Error occured during parsing the validation XML data.",
                           "Error occurred during initialize activation rule engine."}));
}

TEST_F(EntryPoints, TextBeyondAsciiStillEvaluates) {
    // A device name with a registered sign and a message with an umlaut.
    std::string validation = ReadFile(kFixtures / "validation.xml");
    const std::string name = "Quon 10GbE Adapter";
    // The validation file is UTF-8, and the inserted registered sign must not stop the device from
    // being read.
    validation.replace(validation.find(name), name.size(), "Quon\xC2\xAE 10GbE Adapter");
    WriteFile(dir_.path() / "validation.xml", validation);
    WritePackage(
        u"<ActivationRules><Rule index=\"1\"><Message text=\"Neustart f\u00fcr den "
        u"Treiber.\"/><RebootRequiredRule/></Rule></ActivationRules>");
    EXPECT_EQ(get_activation_rule_details(), ACTIVATION_REBOOT);
    ASSERT_NE(get_activation_rule_message(), nullptr);
    // The UTF-16 umlaut of the package message comes back UTF-8 encoded.
    EXPECT_STREQ(get_activation_rule_message(), "Neustart f\xC3\xBCr den Treiber.\n\n");
    free_activation_rule_message();
}

// The same descriptor with its bytes in big-endian order, as the runner also
// reads it, keeps its rules.
TEST_F(EntryPoints, BigEndianPackageKeepsItsRules) {
    CopyFixture("validation.xml", "validation.xml");
    std::string bytes = ReadFile(kFixtures / "package_rules.xml");
    // The fixture starts with the UTF-16LE byte-order mark. Swapping every byte pair turns the
    // whole file, mark included, into UTF-16BE, and a trailing odd byte would stay in place.
    ASSERT_EQ(bytes.substr(0, 2), "\xFF\xFE");
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
    WriteFile(dir_.path() / "package.xml", bytes);
    EXPECT_EQ(get_activation_rule_details(), ACTIVATION_REBOOT);
    ASSERT_NE(get_activation_rule_message(), nullptr);
    EXPECT_STREQ(get_activation_rule_message(),
                 "Restart the system to activate the new driver.\n\n");
    free_activation_rule_message();
}

// A descriptor far above any real one is refused unread, as the runner refuses it.
TEST_F(EntryPoints, HugePackageIsRefusedUnread) {
    CopyFixture("validation.xml", "validation.xml");
    CopyFixture("package_rules.xml", "package.xml");
    // Extends the file to 100 MiB (100 << 20 bytes) by appending zero bytes. The size alone gets
    // it refused before anything is read, so no trace is opened.
    fs::resize_file(dir_.path() / "package.xml", std::uintmax_t{100} << 20);
    EXPECT_EQ(get_activation_rule_details(), 0);
    EXPECT_FALSE(HasTrace());
}

TEST_F(EntryPoints, ValidationThatIsNotUtf8GivesZero) {
    WritePackage(OneRule("<RebootRequiredRule/>"));
    std::string validation = ReadFile(kFixtures / "validation.xml");
    // A lone 0xE9 byte is not valid UTF-8, so the validation file is refused and the result is 0.
    validation.replace(validation.find("Adapter"), 7, "Adapt\xE9r");
    WriteFile(dir_.path() / "validation.xml", validation);
    EXPECT_EQ(get_activation_rule_details(), 0);
}

TEST_F(EntryPoints, NestedRuleCannotRedirectTheRequirement) {
    // A crafted package: a Rule nested in a condition that drops it, followed by
    // a requirement leaf. The nested Rule is ignored and the requirement stays
    // with the enclosing rule.
    CopyFixture("validation.xml", "validation.xml");
    // A Rule nested inside ComponentRule, an empty Rule and an empty AND come before the
    // requirement leaf. The reboot and the message "outer" still belong to the enclosing index-1
    // rule.
    WritePackage(std::string(
        "<ActivationRules><Rule index=\"1\"><Message text=\"outer\"/><ComponentRule><Rule "
        "index=\"0\"><Message text=\"inner\"/></Rule></ComponentRule><Rule/><AND/>"
        "<RebootRequiredRule/></Rule></ActivationRules>"));
    EXPECT_EQ(get_activation_rule_details(), ACTIVATION_REBOOT);
    EXPECT_STREQ(get_activation_rule_message(), "outer\n\n");
    free_activation_rule_message();
}

}  // namespace
