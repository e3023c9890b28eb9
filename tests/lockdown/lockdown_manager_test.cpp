// The lockdown and branding manager against the simulated controller and
// fixture SMBIOS tables: the record it fills for each identity-module status,
// the rewrite of a package text for each branding, the record line in the debug
// log, and the single questions (generation, reset, smbios_inv.xml, rule message).
// The record is filled once per process: it starts afresh before every test.
#include "lockdown/lockdown_manager.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/logger.h"
#include "core/testing_hooks.h"
#include "platform/testing_hooks.h"
#include "platform/wait_clock.h"
#include "quon/library_side.h"
#include "support/reset_between_tests.h"
#include "support/simulated_host.h"
#include "support/smbios_tables.h"

namespace quon::platform_test {
namespace {

using quon::sim::ControllerState;

// The runner core and the record as in a fresh process.
void ResetProcessState() {
    // The cached server generation is cleared too, so a generation learnt in one test never
    // answers a later one; the generation tests rely on starting with nothing learnt, which is why
    // they can expect NotKnown after a stop.
    quon::testing::reset_core_state_for_testing();
    quon::testing::reset_server_generation_for_testing();
    // The record is replaced under the same mutex that record() takes, so every test starts from a
    // default SEBrandInfo and the first get_sebrand_details call of the test fills it again.
    std::lock_guard lock(PM_STATIC_STRUCT().mutex);
    PM_STATIC_STRUCT().info = SEBrandInfo();
}
// Registers ResetProcessState to run before each test, because the record is otherwise filled only
// once per process.
QUON_RESET_BEFORE_EACH_TEST(ResetProcessState);

// Each SMBIOS fixture is a directory holding an smbios_entry_point file and a DMI file, as
// use_smbios_fixture reads them.
const fs::path kSmbiosFixtures = fs::path(QUON_FIXTURES_DIR) / "platform" / "smbios";
const fs::path kRuleFixtures = fs::path(QUON_FIXTURES_DIR) / "rules";

// A package text with every name the rewrite touches.
const char kPackageText[] =
    "<SoftwareComponent quonVersion=\"2.1\" vendor=\"Quon\">"
    "<Name>Quon QPR Velkarion firmware</Name>"
    "<Legal>Copyright Quon, Inc.</Legal>"
    "<Help>See https://quon.example/up for help.</Help>"
    "<Note>Quon recommends Tressadyne and Kavelorium updates.</Note>"
    "</SoftwareComponent>";

// Fixture built on the simulated host, which supplies sim, device, commands and work_dir. SetUp
// points the package directory and every SMBIOS source into the test's work directory, so nothing
// outside it is read or written.
class LockdownManagerTest : public SimulatedHost {
  protected:
    void SetUp() override {
        SimulatedHost::SetUp();
        // The update package directory is passed as a string ending in a slash, under the work
        // directory.
        quon::testing::set_updatepackage_dir_for_testing(work_dir().string() + "/updatepackage/");
        // The log/support tree under the package directory exists before init_logger runs.
        fs::create_directories(work_dir() / "updatepackage" / "log" / "support");
        init_logger("", false, 0);
        // Each SMBIOS source names a file that is never created. A test that picks no fixture
        // therefore runs with no table at all, and the case whose smbios field is "" relies on
        // this.
        sources_.entry_point_file = (work_dir() / "no-entry-point").string();
        sources_.table_file = (work_dir() / "no-table").string();
        sources_.memory_device = (work_dir() / "no-mem").string();
        sources_.esxi_device = (work_dir() / "no-esxi").string();
        quon::testing::set_smbios_sources_for_testing(sources_);
    }
    void TearDown() override {
        // Restores the SMBIOS sources so a later test does not read paths from this test's removed
        // work directory.
        quon::testing::reset_smbios_sources_for_testing();
        SimulatedHost::TearDown();
    }

    // Read-modify-write of the whole simulated controller state. Fields that `change` does not
    // touch keep the values they already had.
    void set_state(const std::function<void(ControllerState&)>& change) {
        ControllerState state = sim.state();
        change(state);
        sim.set_state(state);
    }

    // Only the entry point and table files are switched to the fixture. The memory and ESXi
    // sources keep their nonexistent paths.
    void use_smbios_fixture(const std::string& name) {
        sources_.entry_point_file = (kSmbiosFixtures / name / "smbios_entry_point").string();
        sources_.table_file = (kSmbiosFixtures / name / "DMI").string();
        quon::testing::set_smbios_sources_for_testing(sources_);
    }

    // A table whose system manufacturer is `name`.
    void use_manufacturer(const std::string& name) {
        // Builds one SMBIOS type 1 structure whose first string is `name`, followed by "P" and
        // "S". The version 3 entry point is sized to the built table, and both are written as
        // files under the work directory.
        const Bytes table = TableBuilder().add(1, system_info(), {name, "P", "S"}).end().bytes();
        write_bytes(work_dir() / "ep", entry_point_3(table.size()));
        write_bytes(work_dir() / "dmi", table);
        sources_.entry_point_file = (work_dir() / "ep").string();
        sources_.table_file = (work_dir() / "dmi").string();
        quon::testing::set_smbios_sources_for_testing(sources_);
    }

    // Rereads the whole debug log on each call. A find/rfind over its text therefore sees every
    // line written since the logger started.
    std::string debug_log() { return read_text(get_debug_log_path()); }

    // get_sebrand_details rewrites `text` in place and returns the copy. The first call in a
    // process also fills the record, so this call is what triggers every controller query the
    // branding tests check.
    std::string rewritten(std::string text = kPackageText) {
        get_sebrand_details(text);
        return text;
    }

    // Copies the record while holding its mutex, so the test reads a consistent snapshot.
    SEBrandInfo record() {
        std::lock_guard lock(PM_STATIC_STRUCT().mutex);
        return PM_STATIC_STRUCT().info;
    }

    quon::platform::SmbiosSources sources_;
};

struct BrandingCase {
    const char* name;
    std::uint8_t pm_status;
    const char* product_name;
    const char* default_product_name;
    const char* smbios;  // fixture name, "" for no table, or "=Name" for that manufacturer
    const char* record;
    const char* text;
};
// Makes gtest print a failing case by its name rather than as raw struct bytes.
void PrintTo(const BrandingCase& c, std::ostream* os) { *os << c.name; }

class BrandingTest : public LockdownManagerTest,
                     public ::testing::WithParamInterface<BrandingCase> {};

// Each case sets the identity-module status and names, picks the SMBIOS source, runs one rewrite
// and then checks the rewritten text, the record, the log and the two accessors.
TEST_P(BrandingTest, FillsTheRecordAndRewritesThePackageText) {
    const BrandingCase& c = GetParam();
    set_state([&](ControllerState& s) {
        s.pm_status = c.pm_status;
        s.product_name = c.product_name;
        s.default_product_name = c.default_product_name;
        // The record shows this id as "0A1B", four upper-case hex digits. In the
        // no_identity_module case it stays "" because the id is never asked for.
        s.system_id = 0x0A1B;
        // Every case expects pm_is_locked() to be true, so the lockdown flag is read in each case,
        // whatever the status.
        s.locked = true;
    });
    const std::string smbios = c.smbios;
    // rfind with start position 0 is a prefix test. "=Name" yields a generated table whose
    // manufacturer is Name, "" keeps the nonexistent sources from SetUp, and any other value names
    // a fixture directory.
    if (smbios.rfind('=', 0) == 0) {
        use_manufacturer(smbios.substr(1));
    } else if (!smbios.empty()) {
        use_smbios_fixture(smbios);
    }

    // rewritten() runs first because it is the call that fills the record. The log must then hold
    // the exact record line, terminated by a newline, and pm_branding_type() must agree with the
    // record.
    EXPECT_EQ(rewritten(), c.text);
    EXPECT_EQ(describe_sebrand_info(record()), c.record);
    EXPECT_NE(debug_log().find(std::string(c.record) + "\n"), std::string::npos);
    EXPECT_TRUE(pm_is_locked());
    EXPECT_EQ(debug_log().find("Lockdown status query failed"), std::string::npos);
    EXPECT_EQ(pm_branding_type(), record().branding_type);
}

// kUnchanged spells out the same characters as kPackageText. Cases that expect no rewrite compare
// against it.
const char kUnchanged[] =
    "<SoftwareComponent quonVersion=\"2.1\" vendor=\"Quon\">"
    "<Name>Quon QPR Velkarion firmware</Name>"
    "<Legal>Copyright Quon, Inc.</Legal>"
    "<Help>See https://quon.example/up for help.</Help>"
    "<Note>Quon recommends Tressadyne and Kavelorium updates.</Note>"
    "</SoftwareComponent>";

// Status 0 gives SEBISUnavailable with the default branding and an empty text rewrite, 1 a
// debrand, 2 a string rebrand, 3 a complete rebrand, 4 the maker brand and 9 the default branding
// with SEBISIPMISubSystemFailure. When rewriting, brand names become the manufacturer, with & and
// quotes escaped as &amp; and &quot;, and other brand strings become empty. A debrand also
// shortens the version attribute name and says "The service provider recommends". A complete
// rebrand whose manufacturer equals the maker's name leaves the text unchanged.
INSTANTIATE_TEST_SUITE_P(
    Statuses, BrandingTest,
    ::testing::Values(
        BrandingCase{"no_identity_module", 0, "", "", "quon_server",
                     "SEBrandInfo { is_initialized: true, brand_info_status: SEBISUnavailable, "
                     "branding_type: SEBTDefault, manufacturer_name: \"\", system_id: \"\", "
                     "product_name: \"\", default_product_name: \"\", branding_information_path: "
                     "\"\", url: \"\", legal_name: \"\", is_locked: true, ipmi_driver_error: 0, "
                     "branding_information_populated: false, product_code: 7 }",
                     kUnchanged},
        // "Quon Inc." comes back as "Quon " and so differs from "Quon".
        BrandingCase{"maker_branded", 4, "", "", "quon_server",
                     "SEBrandInfo { is_initialized: true, brand_info_status: SEBISAvailable, "
                     "branding_type: SEBTQuonbrand, manufacturer_name: \"Quon \", system_id: "
                     "\"0A1B\", product_name: \"\", default_product_name: \"\", "
                     "branding_information_path: \"\", url: \"\", legal_name: \"\", is_locked: "
                     "true, ipmi_driver_error: 0, branding_information_populated: false, "
                     "product_code: 7 }",
                     "<SoftwareComponent quonVersion=\"2.1\" vendor=\"Quon \">"
                     "<Name>Quon    firmware</Name>"
                     "<Legal>Copyright </Legal>"
                     "<Help>See  for help.</Help>"
                     "<Note>Quon  recommends  and  updates.</Note>"
                     "</SoftwareComponent>"},
        BrandingCase{"debrand_without_manufacturer", 1, "", "Generic Server", "",
                     "SEBrandInfo { is_initialized: true, brand_info_status: SEBISAvailable, "
                     "branding_type: SEBTDebrand, manufacturer_name: \"\", system_id: \"0A1B\", "
                     "product_name: \"\", default_product_name: \"Generic Server\", "
                     "branding_information_path: \"\", url: \"\", legal_name: \"\", is_locked: "
                     "true, ipmi_driver_error: 0, branding_information_populated: false, "
                     "product_code: 7 }",
                     "<SoftwareComponent Version=\"2.1\" vendor=\"\">"
                     "<Name>   firmware</Name>"
                     "<Legal>Copyright </Legal>"
                     "<Help>See  for help.</Help>"
                     "<Note>The service provider recommends  and  updates.</Note>"
                     "</SoftwareComponent>"},
        BrandingCase{"string_rebrand_without_product_name", 2, "", "", "other_vendor",
                     "SEBrandInfo { is_initialized: true, brand_info_status: "
                     "SEBISIPMISubSystemFailure, branding_type: SEBTStringRebrand, "
                     "manufacturer_name: \"Example Systems\", system_id: \"0A1B\", product_name: "
                     "\"\", default_product_name: \"\", branding_information_path: \"\", url: "
                     "\"\", legal_name: \"\", is_locked: true, ipmi_driver_error: 0, "
                     "branding_information_populated: false, product_code: 7 }",
                     "<SoftwareComponent quonVersion=\"2.1\" vendor=\"Example Systems\">"
                     "<Name>Example Systems   firmware</Name>"
                     "<Legal>Copyright </Legal>"
                     "<Help>See  for help.</Help>"
                     "<Note>Example Systems recommends  and  updates.</Note>"
                     "</SoftwareComponent>"},
        BrandingCase{
            "complete_rebrand_with_markup_in_name", 3, "Acme Box", "Acme Default",
            "=Acme & \"Sons\"",
            "SEBrandInfo { is_initialized: true, brand_info_status: SEBISAvailable, "
            "branding_type: SEBTCompleteRebrand, manufacturer_name: "
            "\"Acme & \\\"Sons\\\"\", system_id: \"0A1B\", product_name: \"Acme Box\", "
            "default_product_name: \"Acme Default\", branding_information_path: \"\", "
            "url: \"\", legal_name: \"\", is_locked: true, ipmi_driver_error: 0, "
            "branding_information_populated: false, product_code: 7 }",
            "<SoftwareComponent quonVersion=\"2.1\" vendor=\"Acme &amp; &quot;Sons&quot;\">"
            "<Name>Acme &amp; &quot;Sons&quot;   firmware</Name>"
            "<Legal>Copyright </Legal>"
            "<Help>See  for help.</Help>"
            "<Note>Acme &amp; &quot;Sons&quot; recommends  and  updates.</Note>"
            "</SoftwareComponent>"},
        BrandingCase{"manufacturer_is_the_maker", 3, "Acme Box", "", "=Quon",
                     "SEBrandInfo { is_initialized: true, brand_info_status: SEBISAvailable, "
                     "branding_type: SEBTCompleteRebrand, manufacturer_name: \"Quon\", system_id: "
                     "\"0A1B\", product_name: \"Acme Box\", default_product_name: \"\", "
                     "branding_information_path: \"\", url: \"\", legal_name: \"\", is_locked: "
                     "true, ipmi_driver_error: 0, branding_information_populated: false, "
                     "product_code: 7 }",
                     kUnchanged},
        BrandingCase{"unknown_status", 9, "", "", "other_vendor",
                     "SEBrandInfo { is_initialized: true, brand_info_status: "
                     "SEBISIPMISubSystemFailure, branding_type: SEBTDefault, manufacturer_name: "
                     "\"Example Systems\", system_id: \"0A1B\", product_name: \"\", "
                     "default_product_name: \"\", branding_information_path: \"\", url: \"\", "
                     "legal_name: \"\", is_locked: true, ipmi_driver_error: 0, "
                     "branding_information_populated: false, product_code: 7 }",
                     kUnchanged}),
    [](const auto& info) { return std::string(info.param.name); });

// With status 0 only the two requests below reach the controller: no system id query is sent and
// the fixture table is not used. An empty qafdebuglog file is placed in the work directory, and
// even so no baseutils.log appears.
TEST_F(LockdownManagerTest, NoIdentityModuleAsksNeitherTablesNorSystemId) {
    use_smbios_fixture("quon_server");
    write_text(work_dir() / "qafdebuglog", "");
    EXPECT_EQ(rewritten(), kUnchanged);
    // request_hex lists every request sent, in order, as space-separated hex bytes.
    EXPECT_EQ(request_hex(),
              (std::vector<std::string>{"30 a9 12 00 00 00", "30 d0 01 29 08 00 00 00"}));
    EXPECT_FALSE(fs::exists(work_dir() / "baseutils.log"));
}

// A lockdown answer without its flag (its completion code alone, or one byte
// short) is a failed query: logged, and lockdown taken as not enabled, as for
// a controller that does not answer.
TEST_F(LockdownManagerTest, LockdownAnswerWithoutItsFlagIsLoggedAsAFailedQuery) {
    // The controller does report lockdown, so pm_is_locked() turning false can only come from the
    // answer being unreadable.
    set_state([](ControllerState& s) { s.locked = true; });
    const std::string failed = "Lockdown status query failed; lockdown mode taken as not enabled";
    std::size_t runs = 0;
    // Two passes. Each one lowers the answer to a different length and must add exactly one
    // failure line to the log.
    for (const std::size_t bytes : {std::size_t{1}, std::size_t{8}}) {
        SCOPED_TRACE(bytes);
        {
            // The record is cleared between passes. Because the record is filled once per process,
            // the second pass would otherwise send no query at all.
            std::lock_guard lock(PM_STATIC_STRUCT().mutex);
            PM_STATIC_STRUCT().info = SEBrandInfo();
        }
        // The fault cuts the answer to the request with netfn 0x30 and cmd 0xD0, the second
        // request seen in the no-module test, down to `bytes` bytes.
        quon::sim::Fault cut;
        cut.kind = quon::sim::FaultKind::Cut;
        cut.size = bytes;
        cut.netfn = 0x30;
        cut.cmd = 0xD0;
        sim.inject(cut);
        rewritten();
        // Faults are cleared before the next pass injects its own.
        sim.clear_faults();
        EXPECT_FALSE(pm_is_locked());
        const std::string log = debug_log();
        std::size_t lines = 0;
        // Counts every occurrence by resuming the search one character past the last match.
        for (auto at = log.find(failed); at != std::string::npos; at = log.find(failed, at + 1))
            ++lines;
        // The log keeps growing, so the expected count is 1 after the first pass and 2 after the
        // second.
        EXPECT_EQ(lines, ++runs) << log;
    }
}

// After the first fill the test snapshots the request count, device opens and program runs. The
// second rewrite must change none of them and must still produce the same text.
TEST_F(LockdownManagerTest, SecondCallRewritesWithoutAnyIpmiTraffic) {
    set_state([](ControllerState& s) { s.pm_status = 4; });
    use_smbios_fixture("other_vendor");
    const std::string first = rewritten();
    const std::size_t requests = sim.requests().size();
    const int opened = device.opened();
    const std::size_t programs = commands.size();

    EXPECT_EQ(rewritten(), first);
    EXPECT_EQ(sim.requests().size(), requests);
    EXPECT_EQ(device.opened(), opened);
    EXPECT_EQ(commands.size(), programs);  // not even the module check
    const std::string log = debug_log();
    EXPECT_NE(log.find("PM data available."), std::string::npos);
    // When find and rfind agree, the line appears exactly once, so the record was filled only
    // once.
    EXPECT_EQ(log.find("PM data available."), log.rfind("PM data available."));
}

TEST_F(LockdownManagerTest, WithoutIpmiTheRecordStaysUnfilledAndIsTriedAgain) {
    // With no device paths, no IPMI device can be opened. Stderr is captured only to silence it
    // and is then discarded.
    device.set_device_paths({});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(rewritten(), kUnchanged);
    EXPECT_EQ(rewritten(), kUnchanged);
    ::testing::internal::GetCapturedStderr();
    // A failed fill leaves is_initialized false, which is why the second rewrite tries the devices
    // again.
    EXPECT_FALSE(record().is_initialized);
    EXPECT_EQ(device.open_attempts(), 30);  // five passes of three paths, twice
    const std::string log = debug_log();
    const std::string line = "Unable to load the ZRMIPMI Library. Returning NULL";
    // When find and rfind differ, the line appears at least twice, once per rewrite.
    EXPECT_NE(log.find(line), log.rfind(line));
    EXPECT_NE(log.find("Default PM or no Identity Module installed, no need to process anything."),
              std::string::npos);
    EXPECT_FALSE(pm_is_locked());
    // With an unfilled record both accessors fall back to not locked and the default branding.
    EXPECT_EQ(pm_branding_type(), SEBrandType::SEBTDefault);
}

// The generation is asked on every call rather than cached while the run goes on. Two different
// answers come back, and two identical requests are recorded.
TEST_F(LockdownManagerTest, GenerationQuestionAskedAnewEachTime) {
    set_state([](ControllerState& s) { s.generation = 0x61; });
    EXPECT_EQ(get_is_system_k17_or_higher(), ServerGeneration::K17OrLater);
    set_state([](ControllerState& s) { s.generation = 0x50; });
    EXPECT_EQ(get_is_system_k17_or_higher(), ServerGeneration::EarlierThanK17);
    EXPECT_EQ(request_hex(), (std::vector<std::string>{"30 bd", "30 bd"}));
    EXPECT_EQ(device.open_descriptors(), 0);  // released after each question
    const std::string log = debug_log();
    EXPECT_NE(log.find("System is K17 or higher"), std::string::npos);
    EXPECT_NE(log.find("System is Pre K17"), std::string::npos);
    EXPECT_NE(log.find("get_is_system_k17_or_higher(): End"), std::string::npos);

    // With no device at all the answer is EarlierThanK17. The log's end line is then written with
    // a space before the colon, unlike the line checked above.
    device.set_device_paths({});
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(get_is_system_k17_or_higher(), ServerGeneration::EarlierThanK17);
    ::testing::internal::GetCapturedStderr();
    EXPECT_NE(debug_log().find("get_is_system_k17_or_higher() : End"), std::string::npos);
}

// Once the run is ending the controller is no longer asked: a refused query
// is no answer. The generation is then the one an earlier query of the run
// learnt, whichever it was, and without one it is not known; a controller
// that does not answer while the run goes on still counts as earlier.
TEST_F(LockdownManagerTest, AfterAStopTheGenerationIsTheOneLearntEarlierOrNotKnown) {
    // A stop before anything has been learnt gives NotKnown, and no request is sent.
    set_state([](ControllerState& s) { s.generation = 0x61; });
    quon::platform::request_stop();
    EXPECT_EQ(get_is_system_k17_or_higher(), ServerGeneration::NotKnown);
    EXPECT_NE(debug_log().find("The server's generation is not known: the run is ending"),
              std::string::npos);
    EXPECT_EQ(request_hex(), std::vector<std::string>{});

    for (const auto& [code, learnt] : {std::pair{0x61, ServerGeneration::K17OrLater},
                                       std::pair{0x50, ServerGeneration::EarlierThanK17}}) {
        // Resetting the wait clock lets the next query reach the controller again after the
        // previous pass's stop, as the answer expected from it shows.
        quon::testing::reset_wait_clock_for_testing();
        // The structured binding is copied through an init-capture for use in the lambda.
        set_state([code = code](ControllerState& s) { s.generation = code; });
        EXPECT_EQ(get_is_system_k17_or_higher(), learnt);
        // The controller would now answer otherwise: it is not asked.
        set_state([code = code](ControllerState& s) { s.generation = code == 0x61 ? 0x50 : 0x61; });
        quon::platform::request_stop();
        // Requests are cleared, so an empty list proves nothing was sent after the stop.
        sim.clear_requests();
        EXPECT_EQ(get_is_system_k17_or_higher(), learnt);
        EXPECT_EQ(request_hex(), std::vector<std::string>{});
    }
    EXPECT_NE(
        debug_log().find("The run is ending: the server's generation is the one learnt earlier"),
        std::string::npos);

    // While the run goes on, a controller that never answers yields EarlierThanK17, even though a
    // generation was learnt earlier.
    quon::testing::reset_wait_clock_for_testing();
    quon::sim::Fault silent;
    silent.kind = quon::sim::FaultKind::NoAnswer;
    silent.count = -1;
    sim.inject(silent);
    EXPECT_EQ(get_is_system_k17_or_higher(), ServerGeneration::EarlierThanK17);
}

// Only an answer is learnt: a query the controller leaves unanswered, or
// refuses, while the run goes on counts as earlier than K17 for itself alone,
// and a stop that comes after it still finds the generation of the last
// answer.
TEST_F(LockdownManagerTest, AQueryTheControllerDidNotAnswerIsNotLearnt) {
    // Both failures are tried: no answer at all, and an answer carrying completion code 0xC1.
    for (const auto kind : {quon::sim::FaultKind::NoAnswer, quon::sim::FaultKind::CompletionCode}) {
        SCOPED_TRACE(static_cast<int>(kind));
        quon::testing::reset_wait_clock_for_testing();
        // Each pass starts with no generation learnt, so the K17OrLater checked after the stop can
        // only come from this pass's first answer.
        quon::testing::reset_server_generation_for_testing();
        set_state([](ControllerState& s) { s.generation = 0x61; });
        EXPECT_EQ(get_is_system_k17_or_higher(), ServerGeneration::K17OrLater);
        quon::sim::Fault silent;
        silent.kind = kind;
        silent.completion_code = 0xC1;
        silent.count = -1;
        sim.inject(silent);
        // The failed query is reported as EarlierThanK17 and logged. The stop below still finds
        // K17OrLater, so the failure was not stored over the earlier answer.
        EXPECT_EQ(get_is_system_k17_or_higher(), ServerGeneration::EarlierThanK17);
        EXPECT_NE(debug_log().find("The controller did not tell the server's generation"),
                  std::string::npos);
        quon::platform::request_stop();
        EXPECT_EQ(get_is_system_k17_or_higher(), ServerGeneration::K17OrLater);
        // The fault is cleared so the next pass's first query is answered.
        sim.clear_faults();
    }
    // Without an answer before it, the stop finds no generation at all.
    quon::testing::reset_wait_clock_for_testing();
    // Nothing is learnt here before the failure, so after the stop there is no generation to give
    // back.
    quon::testing::reset_server_generation_for_testing();
    quon::sim::Fault silent;
    silent.kind = quon::sim::FaultKind::NoAnswer;
    silent.count = -1;
    sim.inject(silent);
    EXPECT_EQ(get_is_system_k17_or_higher(), ServerGeneration::EarlierThanK17);
    quon::platform::request_stop();
    EXPECT_EQ(get_is_system_k17_or_higher(), ServerGeneration::NotKnown);
}

// A successful reset sends one request, bumps the simulated reset count to 1 and logs no failure
// line.
TEST_F(LockdownManagerTest, ControllerResetIsSentAndFailuresLogged) {
    send_bmc_reset_cmd();
    EXPECT_EQ(sim.state().resets, 1);
    EXPECT_EQ(request_hex(), std::vector<std::string>{"06 02"});
    EXPECT_EQ(debug_log().find("Failed to send BMC reset command"), std::string::npos);

    quon::sim::Fault silent;
    silent.kind = quon::sim::FaultKind::NoAnswer;
    sim.inject(silent);
    // Unanswered, the reset is logged as failed, and the function still logs its end line.
    send_bmc_reset_cmd();
    const std::string log = debug_log();
    EXPECT_NE(log.find("Failed to send BMC reset command"), std::string::npos);
    EXPECT_NE(log.find("send_bmc_reset_cmd : End"), std::string::npos);
}

// The document goes to the directory set by set_temp_dir_path. A first call writes it from the
// fixture table, returning code 1 with an empty failure.
TEST_F(LockdownManagerTest, SmbiosInventoryWrittenOnlyWhenMissing) {
    use_smbios_fixture("quon_server");
    set_temp_dir_path(work_dir().string());
    const SmbiosInventoryResult first = generate_smbios_inventory();
    EXPECT_EQ(first.code, 1u);
    EXPECT_EQ(first.failure, "");
    const std::string written = read_text(work_dir() / "smbios_inv.xml");
    EXPECT_NE(written.find("ServiceTag= \"QF7X2B3\""), std::string::npos);

    // An existing file is left as it is. The call still returns code 1 and logs that the file
    // exists.
    write_text(work_dir() / "smbios_inv.xml", "kept");
    EXPECT_EQ(generate_smbios_inventory().code, 1u);
    EXPECT_EQ(read_text(work_dir() / "smbios_inv.xml"), "kept");
    const std::string log = debug_log();
    EXPECT_NE(log.find("tempdir path " + work_dir().string()), std::string::npos);
    EXPECT_NE(log.find("smbios file exist"), std::string::npos);
}

// The document cannot be written (here the working directory, where the
// writer puts it, is gone): the result says so, with the file and the cause.
TEST_F(LockdownManagerTest, SmbiosInventoryThatCannotBeWrittenIsSaid) {
    use_smbios_fixture("quon_server");
    // The working directory is switched to a directory that is then removed, so writing there
    // fails with ENOENT.
    set_temp_dir_path(work_dir().string());
    const fs::path gone = work_dir() / "gone";
    fs::create_directory(gone);
    fs::current_path(gone);
    fs::remove(gone);
    const SmbiosInventoryResult result = generate_smbios_inventory();
    // The working directory is restored before the checks, so later code runs in a directory that
    // exists.
    fs::current_path(work_dir());
    // Code 0, and the failure text names the full path under the temp directory along with the
    // system error message.
    EXPECT_EQ(result.code, 0u);
    EXPECT_EQ(result.failure, "The SMBIOS inventory document " +
                                  (work_dir() / "smbios_inv.xml").string() +
                                  " could not be written: No such file or directory");
    EXPECT_FALSE(fs::exists(work_dir() / "smbios_inv.xml"));
}

TEST_F(LockdownManagerTest, ActivationRuleMessageIsCopiedAndReleased) {
    // Without rule files the message is NULL. The text is then left as it was and the NULL is
    // logged.
    std::string text = "unchanged";
    get_activation_rule_msg(text);
    EXPECT_EQ(text, "unchanged");
    EXPECT_NE(debug_log().find("get_activation_rule_message returned NULL"), std::string::npos);

    // Copies the rule fixtures into the work directory, and get_activation_rule_details then
    // produces a message from them.
    fs::copy_file(kRuleFixtures / "package_rules.xml", work_dir() / "package.xml");
    fs::copy_file(kRuleFixtures / "validation.xml", work_dir() / "validation.xml");
    get_activation_rule_details();
    ASSERT_NE(get_activation_rule_message(), nullptr);
    // Copying the message out also releases it, so the next read returns nullptr. The copied text
    // keeps its two trailing newlines.
    get_activation_rule_msg(text);
    EXPECT_EQ(text, "Restart the system to activate the new driver.\n\n");
    EXPECT_EQ(get_activation_rule_message(), nullptr);
    EXPECT_NE(debug_log().find("rule_msg : Restart the system"), std::string::npos);
}

}  // namespace
}  // namespace quon::platform_test
