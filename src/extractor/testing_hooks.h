// Test-only seams of the extractor. Nothing in the product includes this header.
#pragma once

#include <functional>

namespace quon::testing {

// Runs `hook` after each block that log_package_hashes has hashed, of
// temp.exe or of one of its members; an empty hook removes it.
void set_hashed_block_hook_for_testing(std::function<void()> hook);

}  // namespace quon::testing
