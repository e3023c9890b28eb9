// The command-line front end: refuses option combinations the package does not
// support, then hands the options to the dispatch of the one-shot commands and
// the flows.
#pragma once

#include "core/result_codes.h"
#include "documents/selfextractable_controller.h"
#include "runner/options.h"

namespace quon {

enum class OptionCheck : std::uint8_t {
    Accepted,
    InvalidArgument,     // the parser found a bad argument ("Invalid option:")
    InvalidCombination,  // "Invalid option combination"
};

// The option-combination rules, first matching rule decides.
OptionCheck check_option_combination(const CommandLineOptions& options);

// Runs the front end once for the run; returns the run's result code.
ResultCode launch_start_screen_cli(const CommandLineOptions& options);

// Runs the one command the options select, with the package information the
// front end read; 134 (VALD_CMD_OPTION) means the interactive update is to follow.
ResultCode handle_cmd_args(const CommandLineOptions& options, SelfExtractableController& package);

}  // namespace quon
