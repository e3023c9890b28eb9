/*
 * Checks map_exit_code on every byte value against a fixed table, and checks that mapping an exit
 * code a second time changes only 9 and 11. Also checks that exit_message gives the right text for
 * each exit code and "Unknown return code" for every other byte.
 */
#include "core/result_codes.h"

#include <gtest/gtest.h>

#include <map>

namespace quon {
namespace {

// Every result code 0..255 against the published map; codes that are not in
// it pass through unchanged.
TEST(RunnerResultCodes, ExitCodeMapCoversEveryByte) {
    // A code missing from this table maps to itself, and several codes collapse onto 1, 5 or 11.
    const std::map<int, int> table = {
        {0, 0},   {1, 1},   {2, 2},   {3, 3},    {4, 4},    {5, 5},   {6, 6},   {7, 1},
        {8, 9},   {9, 1},   {11, 1},  {12, 12},  {13, 3},   {14, 14}, {15, 15}, {16, 16},
        {88, 18}, {89, 19}, {90, 20}, {106, 11}, {111, 11}, {114, 1}, {115, 1}, {116, 1},
        {118, 1}, {119, 1}, {142, 1}, {173, 5},  {176, 1},  {185, 5},
    };
    for (int code = 0; code <= 255; ++code) {
        const auto it = table.find(code);
        // A code found in the table expects the table's value, and any other code expects itself.
        // For example, 8 expects 9, 10 expects 10 and 200 expects 200.
        const int expected = it == table.end() ? code : it->second;
        EXPECT_EQ(map_exit_code(static_cast<ResultCode>(code)), expected) << "result code " << code;
    }
}

// A flow may hand back an exit code that main maps once more.
TEST(RunnerResultCodes, SecondMappingKeepsExitCodesButNineAndEleven) {
    // Each of these is a table output that is also a key mapping to itself, or no key at all, so a
    // second mapping leaves it unchanged.
    for (int code : {0, 1, 2, 3, 4, 5, 6, 12, 14, 15, 16, 18, 19, 20}) {
        EXPECT_EQ(map_exit_code(static_cast<ResultCode>(code)), code);
    }
    // The table's outputs 9 and 11 are themselves keys that map to 1, so a second mapping changes
    // them. For example, result code 8 maps to 9, then to 1, and 106 maps to 11, then to 1.
    EXPECT_EQ(map_exit_code(9), 1);
    EXPECT_EQ(map_exit_code(11), 1);
}

TEST(RunnerResultCodes, ExitMessages) {
    // Every code between 0 and 255 without an entry here expects "Unknown return code". Code 12
    // has a text but no description in parentheses.
    const std::map<int, std::string> messages = {
        {0, "Exit Code = 0 (Success)"},
        {1, "Exit Code = 1 (Failure)"},
        {2, "Exit Code = 2 (Reboot required)"},
        {3, "Exit Code = 3 (Soft dependency error)"},
        {4, "Exit Code = 4 (Hard dependency error)"},
        {5, "Exit Code = 5 (Qualification error)"},
        {6, "Exit Code = 6 (Rebooting System)"},
        {9, "Exit Code = 9 (Update not supported)"},
        {11,
         "Exit Code = 11 (You do not have administrator privileges. This package can only run by "
         "the administrator or equivalent users)"},
        {12, "Exit Code = 12"},
        {14,
         "Exit Code = 14 (Update is successful. Reboot is required. Soft Dependencies are not "
         "met)"},
        {15,
         "Exit Code = 15 (Update is successful. Container power cycle is required for update to "
         "be applied.)"},
        {16,
         "Exit Code = 16 (Update is successful. Container power cycle is required for update to "
         "be applied.Soft Dependencies are not met)"},
        {18, "Exit Code = 18 (Update is successful. Virtual ac requested)"},
        {19, "Exit Code = 19 (Update is successful. Virtual ac required)"},
        {20, "Exit Code = 20 (Update is successful. PostInstall failed)"},
    };
    for (int code = 0; code <= 255; ++code) {
        const auto it = messages.find(code);
        const std::string expected = it == messages.end() ? "Unknown return code" : it->second;
        EXPECT_EQ(exit_message(static_cast<ExitCode>(code)), expected) << "exit code " << code;
    }
}

}  // namespace
}  // namespace quon
