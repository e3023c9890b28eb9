// The one-shot archive commands of the front end: --list prints the members
// of the package's archive, --extract unpacks it into a new folder.
#pragma once

#include <string>
#include <vector>

#include "core/result_codes.h"

namespace quon {

// --list: every member name on its own line in archive order (logged instead
// of printed with quiet). 0, or 1 when the archive cannot be read.
ResultCode handle_list_cmd(bool quiet);

// --extract <path> (only without -q): the path must be new or an empty
// directory; the archive is unpacked there and made runnable. 0 on success, 1
// on a failed creation or extraction, 142 on a missing or occupied path.
ResultCode get_is_extract_path_set(const std::string& extract_path);

}  // namespace quon
