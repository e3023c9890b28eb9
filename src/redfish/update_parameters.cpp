/*
 * Builds the JSON "UpdateParameters" texts for a multipart upload as cJSON trees, then prints each
 * one, logs it and frees the tree in PrintAndTrace. BuildUpdateParameters picks the builder by
 * kind. A cJSON allocation that fails drops only that member, while a root that cannot be made
 * yields "". The multipart flag is also defined here.
 */
#include "redfish/update_parameters.h"

#include <cJSON.h>

#include "redfish/redfish_log.h"

std::uint8_t MultipartPushUriAvailable = 0;

namespace {

constexpr char kApplyTimeMember[] = "@Redfish.OperationApplyTime";
constexpr char kApplyOnReset[] = "OnReset";

// Prints the document, frees it and traces the text; a null document is "".
std::string PrintAndTrace(cJSON* document) {
    std::string text;
    if (document != nullptr) {
        if (char* printed = cJSON_Print(document)) {
            text = printed;
            cJSON_free(printed);
        }
        // Deleting the root frees every item added to it, so children are never freed one by one.
        cJSON_Delete(document);
    }
    REDFISH_LOG("Update Parms For Multipart Update: %s", text.c_str());
    return text;
}

}  // namespace

std::string BuildControllerUpdateParameters() {
    cJSON* document = cJSON_CreateObject();
    if (document != nullptr) {
        if (cJSON* targets = cJSON_CreateArray()) {
            if (cJSON* target = cJSON_CreateString("/redfish/v1/Managers/bmc"))
                cJSON_AddItemToArray(targets, target);
            // Once added, the array belongs to the document, even when its string could not be
            // made and it stays empty.
            cJSON_AddItemToObject(document, "Targets", targets);
        }
        if (cJSON* oem = cJSON_CreateObject()) {
            if (cJSON* maker = cJSON_CreateObject()) {
                if (cJSON* operation = cJSON_CreateString("update"))
                    cJSON_AddItemToObject(maker, "OperationType", operation);
                cJSON_AddItemToObject(oem, "Quon", maker);
            }
            cJSON_AddItemToObject(document, "Oem", oem);
        }
        if (cJSON* applyTime = cJSON_CreateString(kApplyOnReset))
            cJSON_AddItemToObject(document, kApplyTimeMember, applyTime);
    }
    // The controller form prints as
    // {"Targets":["/redfish/v1/Managers/bmc"],"Oem":{"Quon":{"OperationType":"update"}},"@Redfish.OperationApplyTime":"OnReset"}.
    return PrintAndTrace(document);
}

std::string BuildDefaultUpdateParameters() {
    cJSON* document = cJSON_CreateObject();
    if (document != nullptr) {
        if (cJSON* targets = cJSON_CreateArray())
            cJSON_AddItemToObject(document, "Targets", targets);
        if (cJSON* applyTime = cJSON_CreateString(kApplyOnReset))
            cJSON_AddItemToObject(document, kApplyTimeMember, applyTime);
    }
    return PrintAndTrace(document);
}

std::string BuildUpdateParameters(std::int32_t kind) {
    if (kind == kUpdateParametersController) return BuildControllerUpdateParameters();
    if (kind == kUpdateParametersDefault) return BuildDefaultUpdateParameters();
    // An unknown kind builds and logs nothing.
    return {};
}
