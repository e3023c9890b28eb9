// The command line of redfish-client (see redfish_client_main.cpp for its
// description) as one record, and the reading of the Basic password file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "redfish/JobWaitStatusInfo.h"

namespace quon::client {

enum class AuthKind { Basic, OAuth };

enum class Operation { Inventory, Update, Rollback, Reset, DeleteJobs, Lockdown, Wait };

struct ClientOptions {
    std::optional<std::string> host;
    std::optional<std::uint32_t> port;
    std::string interfaceName;
    AuthKind auth = AuthKind::OAuth;
    std::string basicUser;
    std::string passwordFile;
    // The call wrapper's settings unless the options change them.
    JobWaitStatusInfo wait = kCallWaitSettings;
    bool fastSleeps = false;
    std::string traceFile;
    // Test-only: the total time limit of requests other than uploads, in place
    // of the library's own, so that a controller that never finishes an
    // answer can be tried in seconds.
    std::optional<std::uint32_t> requestLimitMs;
    Operation operation = Operation::Inventory;
    std::string operationName;
    std::string file;  // update and rollback only
};

// Parses the arguments after the program name; on failure returns nullopt
// and fills `error`.
std::optional<ClientOptions> ParseOptions(const std::vector<std::string>& args, std::string& error);

// The password held in the file: its text without the line ends at its end.
// Refused (nullopt, `error` filled) when the file is not a regular file, can
// be read or written by group or others, or holds no password. A FIFO or
// device is refused without waiting for a writer.
std::optional<std::string> ReadPasswordFile(const std::string& path, std::string& error);

}  // namespace quon::client
