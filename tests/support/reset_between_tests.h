// Process-wide state (loggers, caches, seams) outlives a test. ctest starts one
// process per test, while a developer runs a whole binary: a reset registered
// here runs before every test, so both give the same verdict.
//
// Use at namespace scope in any source file of the binary:
//   QUON_RESET_BEFORE_EACH_TEST(quon::base::testing::reset_base_state_for_testing);
// The same reset registered from several files still runs once per test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace quon::testing {

class ResetBeforeEachTest : public ::testing::EmptyTestEventListener {
  public:
    using Reset = void (*)();

    // Runs before the fixture is built, so its members see the fresh state.
    void OnTestStart(const ::testing::TestInfo&) override {
        for (Reset reset : resets_) reset();
    }

    static bool add(Reset reset) {
        std::vector<Reset>& resets = instance().resets_;
        if (std::find(resets.begin(), resets.end(), reset) == resets.end()) {
            resets.push_back(reset);
        }
        return true;
    }

  private:
    // Handed to GoogleTest, which owns it from then on.
    static ResetBeforeEachTest& instance() {
        static ResetBeforeEachTest* listener = [] {
            auto* created = new ResetBeforeEachTest;
            ::testing::UnitTest::GetInstance()->listeners().Append(created);
            return created;
        }();
        return *listener;
    }

    std::vector<Reset> resets_;
};

}  // namespace quon::testing

#define QUON_RESET_CONCAT_INNER(a, b) a##b
#define QUON_RESET_CONCAT(a, b) QUON_RESET_CONCAT_INNER(a, b)
#define QUON_RESET_BEFORE_EACH_TEST(reset)                                                   \
    [[maybe_unused]] static const bool QUON_RESET_CONCAT(quon_reset_registered_, __COUNTER__) = \
        ::quon::testing::ResetBeforeEachTest::add(&(reset))
