/*
 * Tests the command-line parser and the option-combination check, case by case from tables. Each
 * parse case builds its expected options by taking what a lone argument sets (alone()) and letting
 * the case's function adjust it. It then compares a field-by-field text dump of that against the
 * parsed result, and the console text against the case's printed string. The flag test checks that
 * each spelling sets its own member, and the combination table checks the verdict that
 * check_option_combination gives on parsed arguments.
 */
#include "runner/options.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "runner/framework_cli.h"
#include "support/runner_test_util.h"

namespace quon {
namespace {

// Every field, so one comparison shows every difference.
std::string describe(const CommandLineOptions& o) {
    std::ostringstream s;
// #f turns the member's own spelling into the label, so a failed comparison names each differing
// field; a member left off this list is never compared.
#define FIELD(f) s << #f << "=" << o.f << "\n"
    FIELD(bmc_path);
    FIELD(install_path);
    FIELD(passthrough);
    FIELD(log_path);
    FIELD(ulog_path);
    FIELD(extract_path);
    FIELD(selective_update_list);
    FIELD(xml_arg);
    FIELD(drivers);
    FIELD(inventory_timeout);
    FIELD(update_timeout);
    FIELD(any_argument);
    FIELD(invalid);
    FIELD(help);
    FIELD(quiet);
    FIELD(factory_install);
    FIELD(force);
    FIELD(check_only);
    FIELD(reboot);
    FIELD(i_option);
    FIELD(debug_inventory);
    FIELD(update_rollback);
    FIELD(query_inventory);
    FIELD(passthrough_given);
    FIELD(install_path_given);
    FIELD(bmc_path_given);
    FIELD(log_given);
    FIELD(ulog_given);
    FIELD(extract);
    FIELD(selective_update);
    FIELD(xml_given);
    FIELD(drivers_given);
    FIELD(list);
    FIELD(version);
    FIELD(framework_version);
    FIELD(installer_version);
    FIELD(other_argument);
    FIELD(inventory_timeout_given);
    FIELD(update_timeout_given);
    FIELD(stop_on_failure);
    FIELD(uninstall);
#undef FIELD
    return s.str();
}

// expect edits a copy of alone() into the result the arguments must give; printed is the exact
// console text the parse must write, empty when it must stay silent.
struct ParseCase {
    std::vector<std::string> args;  // after the program name
    void (*expect)(CommandLineOptions&);
    std::string printed;
};

// An option given alone sets any_argument and other_argument too.
CommandLineOptions alone() {
    CommandLineOptions o;
    o.any_argument = o.other_argument = true;
    return o;
}

TEST(RunnerOptions, ParseTable) {
    using O = CommandLineOptions;
    const ParseCase cases[] = {
        {{}, [](O& o) { o = O{}; }, ""},
        {{"-Q", "--LIST"}, [](O& o) { o.quiet = o.list = true; }, ""},
        {{"-l=/Tmp/Log.TXT"},
         [](O& o) {
             // "-l=" and "-LOG=" are the same option, with the letters of the option matched in
             // any case and the path kept as typed.
             o.log_given = true;
             o.log_path = "/Tmp/Log.TXT";
         },
         ""},
        {{"-LOG=Up"},
         [](O& o) {
             o.log_given = true;
             o.log_path = "Up";
         },
         ""},
        {{"-l="}, [](O& o) { o.invalid = true; }, ""},
        {{"-l=/"}, [](O& o) { o.invalid = true; }, ""},  // an existing directory
        {{"-u=a", "-ulog=B"},
         [](O& o) {
             // Given twice, the later ulog value wins: "-u=a" then "-ulog=B" leaves "B".
             o.ulog_given = true;
             o.ulog_path = std::string("B");
         },
         ""},
        {{"--EXTRACT", "folder"},
         [](O& o) { o.invalid = true; },
         "invalid option -- --extract\ninvalid option -- folder\n"},
        {{"--extract", "-q"},
         [](O& o) {
             // The "-q" after "--extract" sets neither quiet nor extract_path, and other_argument
             // stays set.
             o.extract = true;
             o.other_argument = true;
         },
         ""},
        {{"--extract"},
         [](O& o) {
             // "--extract" alone, or with a path, clears the other_argument that alone() set.
             o.extract = true;
             o.other_argument = false;
         },
         ""},
        {{"--extract", "/Out/Dir"},
         [](O& o) {
             o.extract = true;
             o.extract_path = "/Out/Dir";
             o.other_argument = false;
         },
         ""},
        {{"--extract=x", "dir"},
         [](O& o) {
             // The malformed "--extract=x" is reported and marks invalid, yet the next word is
             // still taken as the extract path.
             o.extract = o.invalid = true;
             o.extract_path = "dir";
             o.other_argument = false;
         },
         "Invalid option: --extract=x\n"},
        {{"-su=NIC1; BIOS"},
         [](O& o) {
             o.selective_update = true;
             // "NIC1; BIOS" comes back lower-cased with the semicolon and the space each turned
             // into a comma, hence "nic1,,bios".
             o.selective_update_list = "nic1,,bios";
         },
         ""},
        {{"--SelectiveUpdate="}, [](O& o) { o.selective_update = true; }, ""},
        {{"--invtimeout="}, [](O& o) { o.invalid = true; }, ""},
        {{"--invtimeout=-5"}, [](O& o) { o.invalid = true; }, ""},
        {{"--invtimeout=+30"},
         [](O& o) {
             // A leading plus is accepted, so "+30" gives 30, while "" and "-5" are invalid.
             o.inventory_timeout_given = true;
             o.inventory_timeout = 30;
         },
         ""},
        {{"--updtimeout=18446744073709551615"},
         [](O& o) {
             // 18446744073709551615 is the largest 64-bit value and is kept as UINT64_MAX; one
             // more overflows and marks invalid, as does a trailing "x".
             o.update_timeout_given = true;
             o.update_timeout = UINT64_MAX;
         },
         ""},
        {{"--updtimeout=18446744073709551616"}, [](O& o) { o.invalid = true; }, ""},
        {{"--updtimeout=1x"}, [](O& o) { o.invalid = true; }, ""},
        {{"--installpath=/Opt/App"},
         [](O& o) {
             o.install_path_given = true;
             o.install_path = "/Opt/App";
         },
         ""},
        {{"-installpath="}, [](O& o) { o.install_path_given = o.invalid = true; }, ""},
        {{"--bmcpath=", "--passthrough=Abc", "-xml=Q", "-drivers=D"},
         [](O& o) {
             // An empty "--bmcpath=" still counts as given but marks invalid; the other options
             // here keep their values exactly as typed.
             o.bmc_path_given = o.invalid = o.passthrough_given = o.xml_given = true;
             o.drivers_given = true;
             o.passthrough = "Abc";
             o.xml_arg = std::string("Q");
             o.drivers = std::string("D");
         },
         ""},
        {{"-xml=", "-drivers="},
         [](O& o) { o.xml_given = o.drivers_given = o.invalid = true; },
         ""},
        {{"-Bogus"}, [](O& o) { o.invalid = true; }, "invalid option -- -bogus\n"},
        {{""},
         [](O& o) {
             // An empty argument resets even what alone() set, leaving only invalid.
             o = O{};
             o.invalid = true;
         },
         ""},
    };
    for (const auto& c : cases) {
        // The program name is put first, as the parser expects its arguments to start with it.
        std::vector<std::string> args{"/path/Pkg.BIN"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // The expected options start from alone(), so each case states only what differs from a
        // lone argument.
        CommandLineOptions expected = alone();
        c.expect(expected);
        ::testing::internal::CaptureStdout();
        const CommandLineOptions parsed = parse_command_line(args);
        // Captured output is compared whole, so a missing or extra newline fails the case.
        const std::string printed = ::testing::internal::GetCapturedStdout();
        // The label lists the case's arguments in brackets, naming the failing case among the
        // table's many.
        std::string label;
        for (const auto& a : c.args) label += "[" + a + "] ";
        EXPECT_EQ(describe(parsed), describe(expected)) << label;
        EXPECT_EQ(printed, c.printed) << label;
    }
}

TEST(RunnerOptions, EveryFlag) {
    using O = CommandLineOptions;
    // Each spelling is paired with a pointer to the member it must set; "--HELP" and "-IV" show
    // that spellings are matched in any case.
    const std::pair<const char*, bool O::*> flags[] = {
        {"-h", &O::help},
        {"--HELP", &O::help},
        {"-v", &O::version},
        {"--version", &O::version},
        {"--frameworkversion", &O::framework_version},
        {"-fv", &O::framework_version},
        {"--installerversion", &O::installer_version},
        {"-IV", &O::installer_version},
        {"-q", &O::quiet},
        {"-f", &O::force},
        {"-r", &O::reboot},
        {"-c", &O::check_only},
        {"-i", &O::i_option},
        {"-debuginv", &O::debug_inventory},
        {"-qi", &O::query_inventory},
        {"--queryinventory", &O::query_inventory},
        {"-fi", &O::factory_install},
        {"-factoryinstall", &O::factory_install},
        {"-x", &O::uninstall},
        {"--stoponfailure", &O::stop_on_failure},
        {"--list", &O::list},
        {"--urb", &O::update_rollback},
    };
    for (const auto& [arg, field] : flags) {
        CommandLineOptions expected = alone();
        // Setting the member through the pointer leaves every other field as alone() made it, so a
        // flag that sets a second field fails.
        expected.*field = true;
        EXPECT_EQ(describe(parse_command_line({"p", arg})), describe(expected)) << arg;
    }
}

TEST(RunnerOptions, EmptyProgramNameIsInvalid) {
    // The program name is the first argument, so an empty one makes the whole parse invalid.
    EXPECT_TRUE(parse_command_line({""}).invalid);
    EXPECT_FALSE(parse_command_line({"p"}).invalid);
}

struct ComboCase {
    std::vector<std::string> args;
    OptionCheck expected;
};

TEST(RunnerOptions, CombinationCheckTable) {
    constexpr auto ok = OptionCheck::Accepted;
    constexpr auto combo = OptionCheck::InvalidCombination;
    constexpr auto bad = OptionCheck::InvalidArgument;
    // Several options pass only together with "-q": "-f", "-qi", "-su=" and "--installpath=" are
    // combinations alone and accepted with it, while "--extract" is refused once "-q" joins it.
    const ComboCase cases[] = {
        {{}, ok},
        {{"-h"}, ok},
        {{"-r"}, ok},
        {{"-x"}, ok},
        {{"-f"}, combo},
        {{"-f", "-q"}, ok},
        {{"-c"}, ok},
        {{"-c", "-f"}, combo},
        {{"-c", "-f", "-q"}, combo},
        {{"-c", "-r"}, combo},
        {{"-c", "-r", "-q"}, combo},
        {{"-qi"}, combo},
        {{"-qi", "-q"}, ok},
        {{"-qi", "-q", "-c"}, ok},
        {{"-qi", "-q", "-f"}, combo},
        {{"-qi", "-q", "-r"}, combo},
        {{"-qi", "-q", "--list"}, combo},
        {{"-qi", "-q", "-h"}, combo},
        {{"-qi", "-q", "-v"}, combo},
        {{"-qi", "-q", "-su=a"}, combo},
        {{"-qi", "-q", "--installpath=/x"}, combo},
        {{"-qi", "-q", "--extract"}, combo},
        {{"-su=a"}, combo},
        {{"-su=a", "-q"}, ok},
        {{"-su=", "-q"}, ok},
        {{"-su=a", "-q", "-v"}, combo},
        {{"-su=a", "-q", "--list"}, combo},
        {{"-su=a", "-q", "--installpath=/x"}, combo},
        {{"-su=a", "-q", "-c", "-f"}, combo},
        {{"-su=a", "-q", "-f"}, ok},
        {{"--installpath=/x"}, combo},
        {{"--installpath=/x", "-q"}, ok},
        {{"--installpath=/x", "-q", "-h"}, combo},
        {{"--installpath=/x", "-q", "--extract", "/d"}, combo},
        {{"--extract", "/d"}, ok},
        {{"--extract"}, ok},
        {{"--extract", "-q"}, combo},
        {{"-q", "--extract", "/d"}, combo},
        {{"--extract", "/d", "-c"}, combo},
        {{"-bogus"}, bad},
        {{"-bogus", "-f"}, bad},
        {{"-l="}, bad},
        {{"-q", "-h"}, ok},
        {{"--stoponfailure", "--list"}, ok},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"p"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ::testing::internal::CaptureStdout();
        const auto options = parse_command_line(args);
        ::testing::internal::GetCapturedStdout();
        std::string label;
        for (const auto& a : c.args) label += "[" + a + "] ";
        // Unknown options give InvalidArgument even when other flags would also be a bad
        // combination, as "-bogus" with "-f" shows.
        EXPECT_EQ(check_option_combination(options), c.expected) << label;
    }
}

}  // namespace
}  // namespace quon
