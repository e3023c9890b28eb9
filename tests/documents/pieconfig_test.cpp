// PIEConfig.xml: the full fixture, the edge cases as one table, and the
// rule that an element's text is only the character data inside it.
#include "documents/pieconfig.h"

#include <gtest/gtest.h>

#include <functional>

#include "documents/text_files.h"
#include "documents_test_util.h"

namespace quon {
namespace {

using testing::DocumentsTest;
using testing::fixture_path;

// parse writes the text as PIEConfig.xml in dir_ and parses that directory, so each call replaces
// the previous file.
class DocPieConfigTest : public DocumentsTest {
  protected:
    std::optional<PIEConfig> parse(const std::string& text) {
        testing::write_bytes(path("PIEConfig.xml"), text);
        return parse_pieconfig_xml(dir_);
    }
};

// Each plugin's expected value is built field by field and compared whole, so any stray field that
// was set makes the test fail.
TEST_F(DocPieConfigTest, FixtureYieldsEveryRoleFeatureAndFlag) {
    auto parsed = parse_pieconfig_xml(std::string(QUON_FIXTURES_DIR) + "/documents");
    ASSERT_TRUE(parsed.has_value());
    const PIEConfig& c = *parsed;
    EXPECT_EQ(c.OperatingSystem, "Linux");
    EXPECT_FALSE(c.CopyRequired);
    EXPECT_TRUE(c.RebootRequired);
    EXPECT_TRUE(c.RedfishRollbackRequired);

    PluginConfig inv;
    inv.description = "Inventory";
    inv.timeout = 600;
    inv.Startfile = "./invcol";
    inv.CliToStdout = "./invcol -stdout";
    inv.CliToFile = {"./invcol -inv", "inv.xml"};
    inv.modules = {"libinv.so", "libxmlhelper.so"};
    // Two messages with the same id are both kept, in file order.
    inv.messages = {{1, "Inventory collected"}, {1, "Same id again"}};
    EXPECT_EQ(c.plugins.Inventory, inv);

    PluginConfig exec;
    exec.description = "Execution";
    exec.timeout = 1800;
    exec.other_attribute = 3;
    exec.Startfile = "./updater";
    exec.CliToStdout = "./updater -u";
    exec.CliToFile = {"./updater -u -o", "update.xml"};
    exec.CliforceToStdout = "./updater -u -f";
    exec.CliforceToFile = {"./updater -u -f -o", "update_force.xml"};
    exec.messages = {{7, "Update & reboot"}};
    EXPECT_EQ(c.plugins.Execution, exec);

    EXPECT_EQ(c.plugins.UnInstall.Startfile, "./uninstall.sh");
    EXPECT_EQ(c.plugins.UnInstall.timeout, 120u);
    EXPECT_EQ(c.plugins.UnInstall.CliToFile, (CommandOutput{"./uninstall.sh -q", "uninstall.xml"}));
    EXPECT_EQ(c.plugins.PreInstall.Startfile, "./pre.sh");
    EXPECT_EQ(c.plugins.PreInstall.CliToStdout, "./pre.sh --check");
    EXPECT_EQ(c.plugins.PreInstall.timeout, 30u);
    EXPECT_EQ(c.plugins.PostInstall.CliToStdout, "./post.sh --finish");
    EXPECT_EQ(c.plugins.PostInstall.timeout, 45u);
    // plugins_at_plugins_end is the copy taken at the end of Plugins; equality shows nothing
    // changed the plugins after that point.
    EXPECT_EQ(c.plugins_at_plugins_end, c.plugins);

    EXPECT_EQ(c.features.ExtractDrivers, (Feature{"ExtractDrivers", {"-drivers=", "path"}}));
    EXPECT_EQ(c.features.InstallDriversOnly,
              (Feature{"InstallDriversOnly", {"-drivers-only", ""}}));
    EXPECT_EQ(c.features.InstallPath, (Feature{"InstallPath", {"--installpath=", "dir"}}));
    // DisableForceUpdate has no commandLine, so its pair stays empty.
    EXPECT_EQ(c.features.DisableForceUpdate, (Feature{"DisableForceUpdate", {}}));
    EXPECT_EQ(c.features.SelectiveUpdate, (Feature{"SelectiveUpdate", {"-su=", ""}}));
    EXPECT_EQ(c.features.UnInstallSupported, (Feature{"UnInstallSupported", {"-x", ""}}));
    EXPECT_EQ(c.features_at_featureset_end, c.features);
}

// A missing file, empty text, a declaration alone and unclosed elements all give nullopt.
TEST_F(DocPieConfigTest, MissingFileOrBrokenDocumentGivesNothing) {
    EXPECT_FALSE(parse_pieconfig_xml(path("nowhere")).has_value());
    const char* broken[] = {
        "",
        "<?xml version=\"1.0\"?>",  // only the declaration
        "<PIEConfig><Plugins></PIEConfig>",
        "<PIEConfig>",
    };
    for (const char* text : broken) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse(text).has_value());
    }
    // Saved as UTF-16: not valid UTF-8, so the text is empty.
    EXPECT_FALSE(parse(testing::utf8_to_utf16le_with_mark("<PIEConfig/>")).has_value());
}

// A whole configuration followed by white space past the documents' bound:
// refused unread, and the fault says why, as for every other document.
TEST_F(DocPieConfigTest, AFileOverTheBoundIsRefusedAndSaidSo) {
    const std::string whole =
        "<?xml version=\"1.0\"?>\n<PIEConfig><OperatingSystem>Linux</OperatingSystem>"
        "</PIEConfig>\n";
    const std::string larger =
        "is larger than " + std::to_string(textfile::kMaxDocumentBytes) + " bytes";
    struct Case {
        const char* name;
        std::size_t padding;
        bool read;
    };
    // 64 KiB of blanks stays within the bound and parses; both the file one byte past
    // kMaxDocumentBytes and the file padded to exactly 17 MiB in total are refused with the size
    // message.
    for (const Case c :
         {Case{"white_space_within_the_bound", std::size_t{64} << 10, true},
          Case{"one_byte_over", textfile::kMaxDocumentBytes - whole.size() + 1, false},
          Case{"a_mebibyte_over", (std::size_t{17} << 20) - whole.size(), false}}) {
        SCOPED_TRACE(c.name);
        testing::write_bytes(path("PIEConfig.xml"), whole + std::string(c.padding, ' '));
        // "earlier" must be replaced in every case: by "" on success and by the size message on
        // refusal.
        std::string fault = "earlier";
        const auto parsed = parse_pieconfig_xml(dir_, &fault);
        EXPECT_EQ(parsed.has_value(), c.read);
        EXPECT_EQ(fault, c.read ? "" : larger);
    }
}

// Each body is wrapped in a PIEConfig root behind a UTF-8 mark and checked by its own lambda.
TEST_F(DocPieConfigTest, EdgeCases) {
    struct Case {
        const char* label;
        const char* body;  // inside <PIEConfig>
        std::function<void(const PIEConfig&)> check;
    };
    const Case cases[] = {
        {"empty Startfile is empty, not the description before it",
         "<Plugin description=\"Inventory\"><Description>rm -rf /</Description><Startfile/>"
         "</Plugin>",
         [](const PIEConfig& c) { EXPECT_EQ(c.plugins.Inventory.Startfile, ""); }},
        {"empty pair behaves like self-closing",
         "<Plugin description=\"Inventory\"><Description>x</Description><Startfile></Startfile>"
         "</Plugin>",
         [](const PIEConfig& c) { EXPECT_EQ(c.plugins.Inventory.Startfile, ""); }},
        {"empty RedfishRollbackRequired after a 1 stays false",
         "<Other>1</Other><RedfishRollbackRequired/><RebootRequired></RebootRequired>",
         [](const PIEConfig& c) {
             // Both elements are empty, so the flags keep their false default; the 1 in Other does
             // not carry over.
             EXPECT_FALSE(c.RedfishRollbackRequired);
             EXPECT_FALSE(c.RebootRequired);
         }},
        {"empty CopyRequired after a 0 stays true", "<Other>0</Other><CopyRequired/>",
         [](const PIEConfig& c) { EXPECT_TRUE(c.CopyRequired); }},
        {"CDATA content is not character data",
         "<Plugin description=\"Inventory\"><Startfile><![CDATA[./x]]></Startfile></Plugin>",
         [](const PIEConfig& c) { EXPECT_EQ(c.plugins.Inventory.Startfile, ""); }},
        {"blanks kept, entity resolved",
         "<Plugin description=\"PreInstall\"><Startfile> a &amp; b </Startfile></Plugin>",
         [](const PIEConfig& c) { EXPECT_EQ(c.plugins.PreInstall.Startfile, " a & b "); }},
        {"only 0 and 1 count",
         "<CopyRequired>false</CopyRequired><RebootRequired>true</RebootRequired>",
         [](const PIEConfig& c) {
             // "false" and "true" are neither 0 nor 1, so CopyRequired keeps the parser's true and
             // RebootRequired keeps false.
             EXPECT_TRUE(c.CopyRequired);
             EXPECT_FALSE(c.RebootRequired);
         }},
        {"lower-case inventory is Execution; the second Inventory wins",
         "<Plugin description=\"inventory\"><Startfile>e</Startfile></Plugin>"
         "<Plugin description=\"Inventory\"><Startfile>i1</Startfile></Plugin>"
         "<Plugin description=\"Inventory\"><Startfile>i2</Startfile></Plugin>",
         [](const PIEConfig& c) {
             // "inventory" matches no role exactly and is taken as Execution; the second Inventory
             // overwrites i1.
             EXPECT_EQ(c.plugins.Execution.Startfile, "e");
             EXPECT_EQ(c.plugins.Inventory.Startfile, "i2");
         }},
        {"time-outs",
         "<Plugin description=\"Inventory\" timeout=\"600\"/>"
         "<Plugin description=\"UnInstall\" timeout=\"10m\"/>"
         "<Plugin description=\"PreInstall\" timeout=\"-1\"/>"
         "<Plugin description=\"PostInstall\" timeout=\"\"/>",
         [](const PIEConfig& c) {
             // "10m", "-1" and "" do not convert and leave the timeout at 0.
             EXPECT_EQ(c.plugins.Inventory.timeout, 600u);
             EXPECT_EQ(c.plugins.UnInstall.timeout, 0u);
             EXPECT_EQ(c.plugins.PreInstall.timeout, 0u);
             EXPECT_EQ(c.plugins.PostInstall.timeout, 0u);
         }},
        {"message ids carry over",
         "<Plugin description=\"Inventory\"><Message>first</Message><Message id=\"5\">a</Message>"
         "<Message>b</Message><Message id=\"-2\">c</Message></Plugin>",
         [](const PIEConfig& c) {
             // A Message without an id takes the last id seen, starting at 0: "first" gets 0, "a"
             // gets 5, "b" carries the 5, and "-2" gives 0.
             EXPECT_EQ(c.plugins.Inventory.messages,
                       (std::vector<PluginMessage>{{0, "first"}, {5, "a"}, {5, "b"}, {0, "c"}}));
         }},
        {"a Command after the Output waits for the next Output",
         "<Plugin description=\"Inventory\"><CliToFile><Command>c1</Command><Output>o1</Output>"
         "<Command>c2</Command></CliToFile></Plugin>"
         "<Plugin description=\"UnInstall\"><CliToFile><Output>o2</Output></CliToFile></Plugin>",
         [](const PIEConfig& c) {
             // c2, read after o1, is held and paired with the next Output, even in another plugin.
             EXPECT_EQ(c.plugins.Inventory.CliToFile, (CommandOutput{"c1", "o1"}));
             EXPECT_EQ(c.plugins.UnInstall.CliToFile, (CommandOutput{"c2", "o2"}));
         }},
        {"unknown feature dropped; a late commandLine goes to the next feature",
         "<FeatureSet><Feature name=\"Foo\"><commandLine value=\"f\"/></Feature>"
         "<commandLine value=\"late\"/><Feature name=\"InstallPath\"/></FeatureSet>",
         [](const PIEConfig& c) {
             // Foo is dropped and ExtractDrivers stays at its default; the loose commandLine is
             // held until InstallPath takes it.
             EXPECT_EQ(c.features.InstallPath, (Feature{"InstallPath", {"late", ""}}));
             EXPECT_EQ(c.features.ExtractDrivers, Feature{});
         }},
        {"a mark inside content disappears",
         "<Plugin description=\"Inventory\"><Startfile>./in\xEF\xBB\xBFv</Startfile></Plugin>",
         [](const PIEConfig& c) { EXPECT_EQ(c.plugins.Inventory.Startfile, "./inv"); }},
        {"Startfile outside a Plugin goes to the next Plugin",
         "<Startfile>s</Startfile><Plugin description=\"PostInstall\"/>",
         [](const PIEConfig& c) { EXPECT_EQ(c.plugins.PostInstall.Startfile, "s"); }},
        {"copies at the end of Plugins and FeatureSet",
         "<Plugins><Plugin description=\"Inventory\"><Startfile>a</Startfile></Plugin></Plugins>"
         "<Plugin description=\"Inventory\"><Startfile>b</Startfile></Plugin>",
         [](const PIEConfig& c) {
             // The copy taken at the end of Plugins keeps "a", while the later Plugin outside
             // Plugins changes the live record to "b".
             EXPECT_EQ(c.plugins_at_plugins_end.Inventory.Startfile, "a");
             EXPECT_EQ(c.plugins.Inventory.Startfile, "b");
         }},
        {"child text does not leak into the parent",
         "<Plugin description=\"Inventory\"><Message id=\"1\">outer<b>inner</b></Message></Plugin>",
         [](const PIEConfig& c) {
             // The text of the child b is not added, so the message is only "outer".
             EXPECT_EQ(c.plugins.Inventory.messages, (std::vector<PluginMessage>{{1, "outer"}}));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto parsed = parse(std::string("\xEF\xBB\xBF<PIEConfig>") + c.body + "</PIEConfig>");
        ASSERT_TRUE(parsed.has_value());
        c.check(*parsed);
    }
}

// Parsing "<Anything/>" gives the defaults except that CopyRequired is true, while a
// default-constructed PIEConfig has it false, so the parser sets it itself.
TEST_F(DocPieConfigTest, RootMayHaveAnyNameAndDefaultsAreAFreshConfiguration) {
    auto parsed = parse("<Anything/>");
    ASSERT_TRUE(parsed.has_value());
    PIEConfig expected;
    expected.CopyRequired = true;
    EXPECT_EQ(*parsed, expected);
    EXPECT_FALSE(PIEConfig{}.CopyRequired);
}

// The document still parses with its plain timeout of 60, but Startfile and the message text stay
// empty: no external entity adds text.
TEST_F(DocPieConfigTest, ExternalEntitiesAreNeverRead) {
    testing::write_bytes(path("PIEConfig.xml"), testing::fixture("xxe_PIEConfig.xml"));
    auto parsed = parse_pieconfig_xml(dir_);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->plugins.Inventory.timeout, 60u);
    EXPECT_EQ(parsed->plugins.Inventory.Startfile, "");
    ASSERT_EQ(parsed->plugins.Inventory.messages.size(), 1u);
    EXPECT_EQ(parsed->plugins.Inventory.messages[0].text, "");
}

}  // namespace
}  // namespace quon
