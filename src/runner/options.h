// The command line as one record. The parser only records what was given and
// whether anything was wrong; the dispatch decides what may be combined.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quon {

struct CommandLineOptions {
    std::string bmc_path;
    std::string install_path;
    std::string passthrough;
    std::string log_path;
    std::string ulog_path;
    std::string extract_path;
    std::string selective_update_list;
    std::string xml_arg;
    std::string drivers;
    std::uint64_t inventory_timeout = 0;
    std::uint64_t update_timeout = 0;
    bool any_argument = false;
    bool invalid = false;
    bool help = false;
    bool quiet = false;
    bool factory_install = false;
    bool force = false;
    bool check_only = false;
    bool reboot = false;
    bool i_option = false;
    bool debug_inventory = false;
    bool update_rollback = false;
    bool query_inventory = false;
    bool passthrough_given = false;
    bool install_path_given = false;
    bool bmc_path_given = false;
    bool log_given = false;
    bool ulog_given = false;
    bool extract = false;
    bool selective_update = false;
    bool xml_given = false;
    bool drivers_given = false;
    bool list = false;
    bool version = false;
    bool framework_version = false;
    bool installer_version = false;
    bool other_argument = false;
    bool inventory_timeout_given = false;
    bool update_timeout_given = false;
    bool stop_on_failure = false;
    bool uninstall = false;

    void set_extract_path(std::string path);
};

// Parses the process arguments (program name first). Prints its diagnostics
// ("invalid option -- ", "Invalid option: ") on standard output; logs nothing,
// since the logger does not exist yet.
CommandLineOptions parse_command_line(const std::vector<std::string>& args);

}  // namespace quon
