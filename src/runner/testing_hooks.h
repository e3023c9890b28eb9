// Test-only seams of the runner. Nothing in the product includes this header
// but the file that defines them.
#pragma once

namespace quon::testing {

// Lets go of the instance name and the root lock, as the end of the process
// would: a test takes the guard again in the same process.
void let_go_of_the_guard_for_testing();

}  // namespace quon::testing
