// The points at which the pause preload (pause_at_line.cpp) holds a run, as
// the preload and the tests that drive it both name them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>

namespace quon::e2e {

// The suffix of the marker files ("paused", "resume") of point `number`, 1
// for the first: none for it, "-N" for the N-th.
inline std::string pause_suffix(std::size_t number) {
    if (number == 1) return {};
    // Formatted, not concatenated: GCC 12 warns (-Wrestrict) of its own
    // string copies once they are inlined in a Release build.
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "-%zu", number);
    return suffix;
}

// How many points QUON_PAUSE_TEXT names with `texts`, separated by "|"; at
// least one, the open of QUON_PAUSE_OPEN, when it is empty.
inline std::size_t pause_points(const std::string& texts) {
    return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), '|')) + 1;
}

}  // namespace quon::e2e
