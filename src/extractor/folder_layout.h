// Makes the extraction folder runnable: the package's programs and libraries
// come out of its l64/ sub-folder into the folder itself, and every file and
// folder below it gets the execute bits.
#pragma once

#include <string>
#include <system_error>

namespace quon {

// Copies every entry of folder/name into the folder (files overwritten,
// folders merged). Never fails to its caller; each problem is a log line.
void correct_dir_structure(const std::string& folder, const std::string& name);

// Adds the execute bits below the folder. True when setting one failed.
bool add_execute_permission(const std::string& folder);

// Adds 0o111 to a file, or to a folder and everything below it (links
// followed). The first error ends the walk; changes made before it stay.
std::error_code add_execute_bits(const std::string& path);

}  // namespace quon
