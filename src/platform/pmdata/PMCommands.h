// The identity-module (PM) OEM IPMI commands of the controller: status, brand
// names, lockdown, and the secure-update session that presents the virtual
// disk. Diagnostics go to standard error only.
#pragma once

#include <cstdint>
#include <string>

#include "platform/IPMICommandBuffer.h"

namespace quon::pmdata {

// Command codes of ProcessCommand.
inline constexpr unsigned kGetPMStatus = 0;
inline constexpr unsigned kGetBrandName = 1;
inline constexpr unsigned kGetDefaultBrandName = 2;
inline constexpr unsigned kGetPMData = 3;        // opens the secure-update session
inline constexpr unsigned kEndSecureUpdate = 4;  // ends the update and the session
inline constexpr unsigned kGetLockdown = 6;

// Status requests while a session opens or ends.
inline constexpr int kPivelStatusPolls = 9;

// What the commands keep between one another.
struct PMCommandRecord {
    std::uint32_t dataLength = 0;
    std::uint8_t data[256] = {};
    std::int32_t mode = 0;
    std::uint16_t sessionId = 0;
};

// The process-wide record; each collection starts a fresh one.
PMCommandRecord& PMRecord();
void PMNewCommandRecord(std::int32_t mode);

// The collector's retry settings: 60, 5, 5, 50, 0, 0.
IPMIRetryConfig& PMRetryConfig();

// Creates and initialises the collector's IPMI interface object.
bool PMInitIPMILibrary();
// Releases the calling thread's session and deletes the object; always true.
bool PMUnInitIPMILibrary();
bool PMHasIPMILibrary();

// Runs one command; see the codes above.
std::int32_t ProcessCommand(unsigned code, PMCommandRecord& record);

// The PM status (0 none, 1 debranded, 2-4 rebranded or maker-branded), or -1
// with "IPMI Command failed" in `error` when the query failed.
std::int32_t PMGetStatus(std::string& error);
bool PMGetBrandName(std::string& name, std::string& error);
bool PMGetDefaultBrandName(std::string& name, std::string& error);
bool PMGetLockdownStatus();

}  // namespace quon::pmdata
