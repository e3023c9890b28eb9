// The files below a folder of the extraction folder, listed by descriptor.
#pragma once

#include <string>
#include <vector>

namespace quon {

// Appends `prefix` + the path below the opened folder `folder` of every entry
// that is not a folder, by its bytes, UTF-8 or not, however deep. Links are
// not followed (a link is listed as the entry it is), and a folder on another
// mount (something mounted there) is not entered. 0, or the first error of
// listing a folder, or EXDEV for a folder not entered; the listing goes on
// past either.
int list_files_below(int folder, const std::string& prefix, std::vector<std::string>& files);

}  // namespace quon
