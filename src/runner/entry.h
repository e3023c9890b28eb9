// Program entry and shut-down of the package file.
#pragma once

#include <string>
#include <string_view>

#include "core/result_codes.h"

namespace quon {

// The whole run: start-up, the command-line front end, shut-down. Returns the
// process exit code. The package file is the running executable; tests pass
// another file in its place.
ExitCode run_main(int argc, char** argv, const std::string& exe_link = "/proc/self/exe");

// Copies selected files of the extraction folder into the debug log (for a
// failed run) and removes the folder.
void delete_temp_dir(ResultCode result);

// Appends the debug log to the support log and deletes it, only once the
// append succeeded; a failed append leaves the debug log where it is.
void fold_debug_log_into_support_log();

// The "val xml string is " record of a label and a document text: both quoted,
// with quotes, backslashes and control characters escaped.
std::string quoted_document_pair(std::string_view label, std::string_view text);

}  // namespace quon
