// Feeds arbitrary answer bodies to the update-service, permission-attribute
// and readiness parsers of the Redfish library.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "redfish/WYRImplRedfishSystemInfo.h"
#include "redfish/redfish_pm_details.h"
#include "redfish/testing_hooks.h"
#include "redfish/update_service_parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);

    UpdateServiceURIs olvex;
    const bool parsed = ParseUpdateServiceResponse(body, olvex);
    // The Olvex before K17 uploads to its inventory and never names a rollback.
    if (olvex.upload != olvex.inventory || !olvex.rollback.empty()) __builtin_trap();
    if (!parsed && (olvex.serviceEnabled || !olvex.inventory.empty())) __builtin_trap();

    for (std::uint32_t kind : {1u, 2u}) {
        UpdateServiceURIs uris;
        std::uint8_t multipart = 9;
        if (ParseUpdateServiceResponseZUL(body, kind, uris, multipart)) {
            if (multipart > 1 || uris.upload != uris.install) __builtin_trap();
            if (!uris.rollback.empty() && (kind != 1 || uris.rollback != uris.upload))
                __builtin_trap();
        } else if (multipart != 9) {
            __builtin_trap();
        }
    }

    // The permission reading only ever clears bits 0 to 3.
    quon::redfish::testing::reset_redfish_pm_flags_for_testing();
    ParseRedfishPMAttributes(body);
    const std::int32_t mask = CurrentRedfishPMFlags();
    if ((mask & ~0x3F) != 0 || (mask & 0x30) != 0x30) __builtin_trap();
    if (((mask >> 2) & 1) != ((mask >> 3) & 1)) __builtin_trap();

    std::unique_ptr<IWYRRedfishZMAttributeInfo> id(ParseSystemIDResponse(body));
    std::unique_ptr<IWYRRedfishZMAttributeInfo> zm(ParseZMServiceResponse(body));
    std::unique_ptr<IWYRRedfishOlvexInfo> version(ParseOlvexFirmwareVersionResponse(body));
    (void)ParseBMCReadyResponse(body);
    (void)GenerationFromText(body);
    WYRImplRedfishSystemInfo system{RedfishConnectionInfo{}};
    const int generation = system.parseServiceQueryResponseForRemoteSystemGeneration(&body);
    if (generation < 0 || generation > 7) __builtin_trap();
    // An answer whose texts the parser cut at an encoded NUL names no generation.
    const std::optional<int> named = GenerationFromAnswer(body);
    if (named && *named != 0 && HoldsEncodedNul(body)) __builtin_trap();
    return 0;
}
