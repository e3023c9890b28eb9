// Writing a whole text to a descriptor, across short writes and signals.
#pragma once

#include <string_view>

namespace quon::redfish {

// Writes all of `text` to `fd`, again after a short write or an interrupted
// one; false at the first error or a write of nothing.
bool WriteWhole(int fd, std::string_view text);

}  // namespace quon::redfish
