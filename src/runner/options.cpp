/*
 * Turns the process arguments into one CommandLineOptions record. parse_command_line skips the
 * program name and handles "--extract…" itself, taking the next argument as the folder. Every
 * other argument is lower-cased, then tried against the whole-word flags and then against the
 * prefixed options. The value helpers either store a value with its "given" flag or mark the
 * record invalid. An unknown argument is printed and marks the record invalid, but parsing carries
 * on, and no combination of options is judged here.
 */
#include "runner/options.h"

#include <sys/stat.h>

#include <limits>
#include <optional>
#include <string_view>

#include "core/utility.h"
#include "runner/console.h"

namespace quon {
namespace {

// substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of throwing.
bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// stat follows links, so a link to a folder counts as a directory; a missing path gives false.
bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An unsigned 64-bit decimal: optional "+", digits only, no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    // A lone "+" becomes empty and is refused next; a "-" sign fails the digit test.
    if (starts_with(text, "+")) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // value*10+digit fits exactly when value <= (kMax-digit)/10. With 1844674407370955161 as
        // value, digit 5 reaches the maximum and is accepted; digit 6 gives a bound of
        // 1844674407370955160 and is refused.
        if (value > (kMax - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Flags matched by the whole lower-cased argument.
bool match_flag(CommandLineOptions& o, const std::string& arg) {
    struct Flag {
        const char* name;
        bool CommandLineOptions::*field;
    };
    // Several spellings set the same field; matching is against the lower-cased argument, so "-H"
    // also sets help.
    static constexpr Flag kFlags[] = {
        {"-h", &CommandLineOptions::help},
        {"--help", &CommandLineOptions::help},
        {"-v", &CommandLineOptions::version},
        {"--version", &CommandLineOptions::version},
        {"--frameworkversion", &CommandLineOptions::framework_version},
        {"-fv", &CommandLineOptions::framework_version},
        {"--installerversion", &CommandLineOptions::installer_version},
        {"-iv", &CommandLineOptions::installer_version},
        {"-q", &CommandLineOptions::quiet},
        {"-f", &CommandLineOptions::force},
        {"-r", &CommandLineOptions::reboot},
        {"-c", &CommandLineOptions::check_only},
        {"-i", &CommandLineOptions::i_option},
        {"-debuginv", &CommandLineOptions::debug_inventory},
        {"-qi", &CommandLineOptions::query_inventory},
        {"--queryinventory", &CommandLineOptions::query_inventory},
        {"-fi", &CommandLineOptions::factory_install},
        {"-factoryinstall", &CommandLineOptions::factory_install},
        {"-x", &CommandLineOptions::uninstall},
        {"--stoponfailure", &CommandLineOptions::stop_on_failure},
        {"--list", &CommandLineOptions::list},
        {"--urb", &CommandLineOptions::update_rollback},
    };
    for (const auto& flag : kFlags) {
        if (arg == flag.name) {
            // A repeated flag just sets the same field again.
            o.*flag.field = true;
            return true;
        }
    }
    return false;
}

// A text option that must not be empty: sets its "given" flag, stores the value.
void take_value(CommandLineOptions& o, bool CommandLineOptions::*given,
                std::string CommandLineOptions::*field, std::string value) {
    // The given flag is set even for an empty value, which marks the record invalid and leaves the
    // field as it was; a repeated option overwrites the earlier value.
    o.*given = true;
    if (value.empty()) {
        o.invalid = true;
    } else {
        o.*field = std::move(value);
    }
}

// The user-log options: an empty value or an existing directory is refused.
void take_log_path(CommandLineOptions& o, bool CommandLineOptions::*given,
                   std::string CommandLineOptions::*field, std::string value) {
    // Unlike take_value, a refused path leaves the given flag unset.
    if (value.empty() || is_directory(value)) {
        o.invalid = true;
        return;
    }
    o.*given = true;
    o.*field = std::move(value);
}

void take_timeout(CommandLineOptions& o, bool CommandLineOptions::*given,
                  std::uint64_t CommandLineOptions::*field, std::string_view value) {
    // An empty, signed, non-digit or overflowing value marks the record invalid; a leading "+" is
    // accepted.
    if (const auto seconds = parse_u64(value)) {
        o.*given = true;
        o.*field = *seconds;
    } else {
        o.invalid = true;
    }
}

// Semicolons and blanks become commas and the result is lowered, so "A;B c" gives "a,b,c".
std::string selective_update_value(std::string_view value) {
    std::string out(value);
    for (char& c : out) {
        if (c == ';' || c == ' ') c = ',';
    }
    return to_lower_ascii(out);
}

// Options with a value after a prefix; the value keeps the case it was typed in.
bool match_prefixed(CommandLineOptions& o, const std::string& lower, const std::string& arg) {
    // The prefix is matched on the lowered copy and the value cut from the typed argument, so
    // "-XML=Foo" stores "Foo".
    const auto value_after = [&](std::string_view prefix) -> std::optional<std::string> {
        if (!starts_with(lower, prefix)) return std::nullopt;
        return arg.substr(prefix.size());
    };
    using O = CommandLineOptions;
    if (auto v = value_after("-xml=")) {
        take_value(o, &O::xml_given, &O::xml_arg, *v);
    } else if (auto v = value_after("-log=")) {
        take_log_path(o, &O::log_given, &O::log_path, *v);
    } else if (auto v = value_after("-l=")) {
        take_log_path(o, &O::log_given, &O::log_path, *v);
    } else if (auto v = value_after("-ulog=")) {
        take_log_path(o, &O::ulog_given, &O::ulog_path, *v);
    } else if (auto v = value_after("-u=")) {
        take_log_path(o, &O::ulog_given, &O::ulog_path, *v);
    } else if (auto v = value_after("-su=")) {
        // An empty selective-update list is accepted: the flag is set and nothing is marked
        // invalid.
        o.selective_update = true;
        o.selective_update_list = selective_update_value(*v);
    } else if (auto v = value_after("--selectiveupdate=")) {
        o.selective_update = true;
        o.selective_update_list = selective_update_value(*v);
    } else if (auto v = value_after("-drivers=")) {
        take_value(o, &O::drivers_given, &O::drivers, *v);
    } else if (auto v = value_after("--installpath=")) {
        take_value(o, &O::install_path_given, &O::install_path, *v);
    } else if (auto v = value_after("-installpath=")) {
        take_value(o, &O::install_path_given, &O::install_path, *v);
    } else if (auto v = value_after("--bmcpath=")) {
        take_value(o, &O::bmc_path_given, &O::bmc_path, *v);
    } else if (auto v = value_after("--passthrough=")) {
        take_value(o, &O::passthrough_given, &O::passthrough, *v);
    } else if (auto v = value_after("--invtimeout=")) {
        take_timeout(o, &O::inventory_timeout_given, &O::inventory_timeout, *v);
    } else if (auto v = value_after("--updtimeout=")) {
        take_timeout(o, &O::update_timeout_given, &O::update_timeout, *v);
    } else {
        return false;
    }
    return true;
}

}  // namespace

// extract is set even for an empty path, which stands for a folder that was not given.
void CommandLineOptions::set_extract_path(std::string path) {
    extract_path = std::move(path);
    extract = true;
}

CommandLineOptions parse_command_line(const std::vector<std::string>& args) {
    CommandLineOptions o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // This check comes before the program-name skip, so an empty argument at index 0 also
        // marks the record invalid.
        if (arg.empty()) {
            o.invalid = true;
            continue;
        }
        if (i == 0) continue;  // the program name
        o.any_argument = true;

        // A prefix match, so "--extract=dir" also lands here; the "=" then marks it invalid, yet
        // the next argument is still taken as the folder.
        if (starts_with(arg, "--extract")) {
            if (i + 1 >= args.size()) {
                o.set_extract_path("");
            } else {
                const std::string& folder = args[++i];
                // An argument starting with "-" is consumed as well, not parsed as an option; the
                // extract path stays empty.
                if (starts_with(folder, "-")) {
                    o.set_extract_path("");
                    o.other_argument = true;
                } else {
                    o.set_extract_path(folder);
                }
            }
            if (arg.find('=') != std::string::npos) {
                print_line("Invalid option: " + arg);
                o.invalid = true;
            }
            continue;
        }

        const std::string lower = to_lower_ascii(arg);
        if (!match_flag(o, lower) && !match_prefixed(o, lower, arg)) {
            print_line("invalid option -- " + lower);
            o.invalid = true;
        }
        // Every non-extract argument, recognized or not, sets other_argument.
        o.other_argument = true;
    }
    return o;
}

}  // namespace quon
