// Non-throwing allocations of one size that fail while a test asks for it:
// how a test makes a result or a copy impossible to allocate. A test binary
// that includes this links failing_nothrow_new.cpp, which replaces the
// global non-throwing operator new.
#pragma once

#include <cstddef>

namespace quon::redfish_test {

// Non-throwing allocations of `size` bytes fail until this goes out of scope.
class FailingNothrowAllocations {
  public:
    explicit FailingNothrowAllocations(std::size_t size);
    ~FailingNothrowAllocations();
    FailingNothrowAllocations(const FailingNothrowAllocations&) = delete;
    FailingNothrowAllocations& operator=(const FailingNothrowAllocations&) = delete;
};

}  // namespace quon::redfish_test
