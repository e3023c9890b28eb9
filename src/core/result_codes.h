// Result codes that runner steps return up their call chain, and the process
// exit codes that automation reads.
#pragma once

#include <cstdint>
#include <string>

namespace quon {

using ResultCode = std::uint8_t;
using ExitCode = std::uint8_t;

namespace rc {
// The values are not contiguous (7 to 12 and 17 are skipped, among others), so compare against
// these names rather than stepping through a range.
inline constexpr ResultCode Success = 0;
inline constexpr ResultCode Failure = 1;
inline constexpr ResultCode RebootRequired = 2;
inline constexpr ResultCode SoftDependencyError = 3;
inline constexpr ResultCode HardDependencyError = 4;
inline constexpr ResultCode QualificationError = 5;
inline constexpr ResultCode ExitReboot = 6;  // EXIT_REBOOT
inline constexpr ResultCode SoftDependenciesNotMet = 13;
inline constexpr ResultCode RebootRequiredSoftDepsNotMet = 14;
inline constexpr ResultCode PowerCycleRequired = 15;
inline constexpr ResultCode PowerCycleRequiredSoftDepsNotMet = 16;
inline constexpr ResultCode VirtualAcRequested = 18;
inline constexpr ResultCode VirtualAcRequired = 19;
inline constexpr ResultCode PostInstallFailed = 20;
// The codes from 111 upward still stay below 256, so each one fits the uint8_t alias and a process
// exit status.
inline constexpr ResultCode NotRoot = 111;
inline constexpr ResultCode TempDirFailed = 114;
inline constexpr ResultCode ValdCmdOption = 134;  // VALD_CMD_OPTION
inline constexpr ResultCode InvalidArguments = 142;
inline constexpr ResultCode UpdatesNotAllowed = 173;
inline constexpr ResultCode AnotherInstance = 176;
inline constexpr ResultCode LockdownEnabled = 185;
}  // namespace rc

// Both aliases are std::uint8_t, so passing a ResultCode where an ExitCode is meant compiles
// without complaint; the step between the two is map_exit_code.
ExitCode map_exit_code(ResultCode code);
std::string exit_message(ExitCode code);

}  // namespace quon
