// The two readings of the update-service resource: the Olvex before K17, and
// the OpenBMC-based controller and the Olvex from K17 on.
#pragma once

#include <cstdint>
#include <string>

struct UpdateServiceURIs {
    bool serviceEnabled = false;
    std::string inventory;
    std::string upload;
    std::string install;
    std::string rollback;
};

// Olvex before K17: "ServiceEnabled", the inventory (also the upload URI) and
// the first OEM action's target. False, with nothing changed, when the body
// is not JSON.
bool ParseUpdateServiceResponse(const std::string& body, UpdateServiceURIs& uris);

// OpenBMC-based controller and Olvex K17 and later: the inventory, the push
// URIs (the multipart one wins and is also the rollback URI on an Olvex), and
// whether the multipart push URI is offered. False, with nothing changed,
// when the body is not JSON.
bool ParseUpdateServiceResponseZUL(const std::string& body, std::uint32_t bmcType,
                                   UpdateServiceURIs& uris, std::uint8_t& multipartAvailable);
