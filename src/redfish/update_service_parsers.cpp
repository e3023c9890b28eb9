/*
 * Reads an update-service JSON body into UpdateServiceURIs. Each parser fills members only when
 * the body parses, and a member it does not find keeps its earlier value. Each parser logs the
 * printed document either way and returns whether parsing worked.
 */
#include "redfish/update_service_parsers.h"

#include "redfish/WYRUsbnicIPMIHelper.h"
#include "redfish/json_document.h"
#include "redfish/redfish_log.h"

using quon::redfish::JsonDocument;
using quon::redfish::ObjectMember;
using quon::redfish::ParseJson;
using quon::redfish::PrintJson;

bool ParseUpdateServiceResponse(const std::string& body, UpdateServiceURIs& uris) {
    const JsonDocument document = ParseJson(body);
    if (document) {
        const cJSON* root = document.get();
        // Only the member's text "true" sets the flag; any other text clears it.
        uris.serviceEnabled = GetJsonStringMember(root, "ServiceEnabled") == "true";
        if (const cJSON* inventory = cJSON_GetObjectItem(root, "FirmwareInventory")) {
            uris.inventory = GetJsonStringMember(inventory, "@odata.id");
            uris.upload = uris.inventory;
        }
        // The install target is the first OEM action, whatever its name.
        const cJSON* oem = ObjectMember(ObjectMember(root, "Actions"), "Oem");
        // The first child of "Oem" is its first member, taken whatever its key is.
        if (oem != nullptr && oem->child != nullptr)
            uris.install = GetJsonStringMember(oem->child, "target");
    }
    REDFISH_LOG("sendQueryredfish response = %s", PrintJson(document.get()).c_str());
    return static_cast<bool>(document);
}

bool ParseUpdateServiceResponseZUL(const std::string& body, std::uint32_t bmcType,
                                   UpdateServiceURIs& uris, std::uint8_t& multipartAvailable) {
    const JsonDocument document = ParseJson(body);
    if (document) {
        const cJSON* root = document.get();
        if (const cJSON* inventory = cJSON_GetObjectItem(root, "FirmwareInventory"))
            uris.inventory = GetJsonStringMember(inventory, "@odata.id");
        uris.install = GetJsonStringMember(root, "HttpPushUri");
        uris.upload = GetJsonStringMember(root, "MultipartHttpPushUri");
        // With a multipart URI, it serves as upload and install alike. On an Olvex it also becomes
        // rollback. Otherwise upload falls back to HttpPushUri and the flag is cleared.
        if (!uris.upload.empty()) {
            uris.install = uris.upload;
            multipartAvailable = 1;
            if (bmcType == BMC_TYPE_OLVEX) uris.rollback = uris.upload;
        } else {
            uris.upload = uris.install;
            multipartAvailable = 0;
        }
    }
    REDFISH_LOG("sendQueryredfish response ZUL = %s", PrintJson(document.get()).c_str());
    return static_cast<bool>(document);
}
