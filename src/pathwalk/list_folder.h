// Listing a folder the run holds, by its descriptor: names only, no link
// followed, nothing reopened by a path.
#pragma once

#include <string>
#include <vector>

namespace quon::pathwalk {

// The entries of the opened `folder` in the order the system lists them,
// "." and ".." left out, appended to `names`. 0, or the system's error
// number. The caller's descriptor keeps its position.
int list_entries(int folder, std::vector<std::string>& names);

}  // namespace quon::pathwalk
