// References the controller hands back (Location headers, "@odata.id"
// members, task monitors, job locations) become request targets only through
// these checks, so an answer can never send a request, or its credentials,
// anywhere but the controller's Redfish tree.
#pragma once

#include <optional>
#include <string>

#include "redfish/WYRCurlCommon.h"

// The path to request for `reference`: a path under "/redfish/v1/" with no
// '@', '\\', '?', '#', blank, control character or ".." segment, literal or
// percent-encoded (nor an encoded '/' or '%', nor a broken escape), or an
// absolute "https://" URL of the endpoint's own host (an address, IPv6 in
// brackets) and port (443 when absent) whose path passes the same checks (the
// path is handed back). nullopt for anything else.
std::optional<std::string> ControllerPath(const std::string& reference, const SocketInfo& endpoint);

// True when `id` is a job identifier: letters, digits, '.', '_' and '-' only,
// and not all dots.
bool IsJobIdentifier(const std::string& id);
