// An assertion for texts that must hold some parts in a given order: a log,
// a console transcript.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quon::testing {

// Each part occurs in `text`, after the one before it.
inline void expect_in_order(const std::string& text, const std::vector<std::string>& parts) {
    std::size_t at = 0;
    for (const auto& part : parts) {
        const std::size_t found = text.find(part, at);
        ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << part << "\nin:\n"
                                            << text;
        at = found + part.size();
    }
}

}  // namespace quon::testing
