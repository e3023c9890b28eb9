#include "failing_nothrow_new.h"

#include <new>

namespace {

// Non-throwing allocations of this size fail while it is not 0.
std::size_t g_failing_nothrow_size = 0;

}  // namespace

namespace quon::redfish_test {

FailingNothrowAllocations::FailingNothrowAllocations(std::size_t size) {
    g_failing_nothrow_size = size;
}

FailingNothrowAllocations::~FailingNothrowAllocations() { g_failing_nothrow_size = 0; }

}  // namespace quon::redfish_test

// Everything else comes from the ordinary allocation, so the ordinary
// deletion matches it.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (size != 0 && size == g_failing_nothrow_size) return nullptr;
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* pointer, const std::nothrow_t&) noexcept { ::operator delete(pointer); }
