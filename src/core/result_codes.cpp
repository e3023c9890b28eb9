/*
 * Turns a result code into the process's exit code, and words an exit code for the logs.
 * map_exit_code looks the code up in a fixed table and passes unlisted codes through unchanged. It
 * turns a nonzero code that the table maps to 0 into 1. exit_message gives the words for the exit
 * code that map_exit_code returns.
 */
#include "core/result_codes.h"

#include <array>
#include <optional>
#include <utility>

namespace quon {
namespace {

// Result code -> exit code. Codes missing here pass through unchanged.
constexpr std::array<std::pair<ResultCode, ExitCode>, 30> kExitCodeMap{{
    {0, 0},   {1, 1},   {2, 2},   {3, 3},    {4, 4},    {5, 5},   {6, 6},   {7, 0},
    {8, 9},   {9, 1},   {11, 1},  {12, 12},  {13, 3},   {14, 14}, {15, 15}, {16, 16},
    {88, 18}, {89, 19}, {90, 20}, {106, 11}, {111, 11}, {114, 1}, {115, 1}, {116, 1},
    {118, 1}, {119, 1}, {142, 1}, {173, 5},  {176, 1},  {185, 5},
}};

// A linear scan of 30 pairs. No result code appears twice, so the first match is the only one.
std::optional<ExitCode> lookup(ResultCode code) {
    for (const auto& [from, to] : kExitCodeMap) {
        if (from == code) return to;
    }
    return std::nullopt;
}

}  // namespace

ExitCode map_exit_code(ResultCode code) {
    const auto mapped = lookup(code);
    // Unlisted codes come out as themselves: 10 exits as 10, and exit_message gives it "Unknown
    // return code".
    if (!mapped) return code;
    // Only a real success may end as exit code 0.
    if (*mapped == 0 && code != 0) return 1;
    return *mapped;
}

std::string exit_message(ExitCode code) {
    switch (code) {
        case 0:
            return "Exit Code = 0 (Success)";
        case 1:
            return "Exit Code = 1 (Failure)";
        case 2:
            return "Exit Code = 2 (Reboot required)";
        case 3:
            return "Exit Code = 3 (Soft dependency error)";
        case 4:
            return "Exit Code = 4 (Hard dependency error)";
        case 5:
            return "Exit Code = 5 (Qualification error)";
        case 6:
            return "Exit Code = 6 (Rebooting System)";
        case 9:
            return "Exit Code = 9 (Update not supported)";
        case 11:
            return "Exit Code = 11 (You do not have administrator privileges. This package can "
                   "only run by the administrator or equivalent users)";
        case 12:
            return "Exit Code = 12";
        case 14:
            return "Exit Code = 14 (Update is successful. Reboot is required. Soft Dependencies "
                   "are not met)";
        case 15:
            return "Exit Code = 15 (Update is successful. Container power cycle is required for "
                   "update to be applied.)";
        case 16:
            return "Exit Code = 16 (Update is successful. Container power cycle is required for "
                   "update to be applied.Soft Dependencies are not met)";
        case 18:
            return "Exit Code = 18 (Update is successful. Virtual ac requested)";
        case 19:
            return "Exit Code = 19 (Update is successful. Virtual ac required)";
        case 20:
            return "Exit Code = 20 (Update is successful. PostInstall failed)";
        // Every exit code the table produces has a case. Only passed-through codes without a case
        // fall here.
        default:
            return "Unknown return code";
    }
}

}  // namespace quon
