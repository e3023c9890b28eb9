/*
 * Turns Redfish JSON bodies into member URI lists and firmware inventory records. Each function
 * parses the body once into a JsonDocument and reads it through the json_document helpers.
 * Collection bodies give the URIs of their "Members" array, all of them or only those whose id
 * says "Installed". Single members are read in three layouts (the Oem Quon inventory object, the
 * InstanceType of the OpenBMC or Quon Oem object, and an Id that contains "Installed"), while
 * inline collections yield many records at once. A record is kept only when a PCI DeviceID or a
 * component id identifies it.
 */
#include "redfish/inventory_parsers.h"

#include <cJSON.h>

#include "redfish/json_document.h"
#include "redfish/redfish_log.h"

namespace quon::redfish {
namespace {

constexpr char kInstalled[] = "Installed";

// The elements of the body's "Members" array; null when there are none to walk.
const cJSON* MembersArray(const cJSON* root) {
    const cJSON* members = cJSON_GetObjectItem(root, "Members");
    return cJSON_IsArray(members) ? members : nullptr;
}

// Elements without "@odata.id" are skipped. With installedOnly the printed id must contain
// "Installed" anywhere, so ".../Installed-A" is kept and ".../A" dropped.
std::optional<std::vector<std::string>> ReadMembers(const std::string& body, bool installedOnly) {
    const JsonDocument document = ParseJson(body);
    const cJSON* members = MembersArray(document.get());
    if (members == nullptr) return std::nullopt;
    std::vector<std::string> uris;
    const cJSON* element = nullptr;
    cJSON_ArrayForEach(element, members) {
        const cJSON* id = cJSON_GetObjectItem(element, "@odata.id");
        if (id == nullptr) continue;
        // A string prints with its quotes, which StripQuotes then removes.
        const std::string printed = PrintJson(id);
        if (installedOnly && printed.find(kInstalled) == std::string::npos) continue;
        uris.push_back(StripQuotes(printed.c_str()));
    }
    return uris;
}

DevicePCIIds ReadPCIIds(const cJSON* object) {
    return {GetJsonStringMember(object, "DeviceID"), GetJsonStringMember(object, "SubDeviceID"),
            GetJsonStringMember(object, "VendorID"), GetJsonStringMember(object, "SubVendorID")};
}

// A PCI DeviceID identifies the component best; a component id alone comes next.
int IdentityKind(const DevicePCIIds& ids, const std::string& componentId) {
    // A DeviceID wins even when a component id is present; with neither, callers drop the record.
    if (!ids.DeviceID.empty()) return kIdentityKindPci;
    if (!componentId.empty()) return kIdentityKindComponent;
    return kIdentityKindNone;
}

std::string ComponentTypeOf(const ComponentTypes& types, const std::string& componentId) {
    const auto found = types.find(componentId);
    // An id that is not in the map, the empty one included unless mapped, gets the default type.
    return found != types.end() ? found->second : kDefaultComponentType;
}

// The record of a component named `name` that only a "SoftwareId" identifies.
std::unique_ptr<WYRImplDeviceInfo> SoftwareIdRecord(const cJSON* root, const std::string& name,
                                                    const ComponentTypes& types) {
    // The fields are filled before the id check, but a record without a SoftwareId is discarded
    // and null returned. No PCI ids are set here.
    WYRImplDeviceInfo record;
    record.SetName(name);
    record.SetElementName(name);
    record.SetVersion(GetJsonStringMember(root, "Version"));
    const std::string softwareId = GetJsonStringMember(root, "SoftwareId");
    record.SetComponentID(softwareId);
    record.SetComponentType(ComponentTypeOf(types, softwareId));
    if (softwareId.empty()) return nullptr;
    record.SetIdentityKind(kIdentityKindComponent);
    return std::make_unique<WYRImplDeviceInfo>(record);
}

}  // namespace

std::optional<std::vector<std::string>> ReadMemberURIs(const std::string& body) {
    return ReadMembers(body, false);
}

std::optional<std::vector<std::string>> ReadInstalledMemberURIs(const std::string& body) {
    return ReadMembers(body, true);
}

std::unique_ptr<WYRImplDeviceInfo> parseSoftwareInventoryMember(const std::string& body) {
    const JsonDocument document = ParseJson(body);
    // Oem, then Quon, then QuonSoftwareInventory; when the last lookup gives null no record is
    // made.
    const cJSON* inventory = ObjectMember(ObjectMember(ObjectMember(document.get(), "Oem"), "Quon"),
                                          "QuonSoftwareInventory");
    if (inventory == nullptr) return nullptr;
    WYRImplDeviceInfo record;
    // Name and Version come from the top level, the other fields from the inventory object.
    record.SetName(GetJsonStringMember(document.get(), "Name"));
    record.SetVersion(GetJsonStringMember(document.get(), "Version"));
    record.SetElementName(GetJsonStringMember(inventory, "ElementName"));
    record.SetComponentType(GetJsonStringMember(inventory, "ComponentType"));
    const std::string componentId = GetJsonStringMember(inventory, "ComponentID");
    record.SetComponentID(componentId);
    const DevicePCIIds ids = ReadPCIIds(inventory);
    record.SetPCIIds(ids);
    record.SetIdentityKind(IdentityKind(ids, componentId));
    // Neither a DeviceID nor a ComponentID: the member is dropped.
    if (record.GetIdentityKind() == kIdentityKindNone) return nullptr;
    return std::make_unique<WYRImplDeviceInfo>(record);
}

std::unique_ptr<WYRImplDeviceInfo> parseSoftwareInventoryMemberZUL(const std::string& body,
                                                                   const ComponentTypes& types) {
    const JsonDocument document = ParseJson(body);
    if (!document) return nullptr;
    const std::string description = GetJsonStringMember(document.get(), "Description");
    const cJSON* oem = ObjectMember(document.get(), "Oem");
    std::string instanceType;
    // When QuonOpenBMC is present, Oem.Quon is not consulted; without its inventory object the
    // type stays empty and the member is dropped.
    if (const cJSON* openBmc = ObjectMember(oem, "QuonOpenBMC")) {
        if (const cJSON* inventory = ObjectMember(openBmc, "QuonOpenBMCSoftwareInventory")) {
            instanceType = GetJsonStringMember(inventory, "InstanceType");
            REDFISH_LOG("Instance Type for component (%s) is : %s", description.c_str(),
                        instanceType.c_str());
        }
    } else if (const cJSON* quon = ObjectMember(oem, "Quon")) {
        instanceType = GetJsonStringMember(quon, "InstanceType");
        REDFISH_LOG("Instance Type for component (%s) is : %s", description.c_str(),
                    instanceType.c_str());
    }
    if (instanceType.empty()) {
        REDFISH_LOG("Error reading Instance Type for component");
        return nullptr;
    }
    // Exact match, unlike the substring test of the Id-based parser.
    if (instanceType != kInstalled) return nullptr;
    // The Description serves as both names.
    return SoftwareIdRecord(document.get(), description, types);
}

std::unique_ptr<WYRImplDeviceInfo> parseSoftwareInventoryMemberById(const std::string& body,
                                                                    const ComponentTypes& types) {
    const JsonDocument document = ParseJson(body);
    if (!document) return nullptr;
    const std::string name = GetJsonStringMember(document.get(), "Name");
    const std::string id = GetJsonStringMember(document.get(), "Id");
    REDFISH_LOG("Name : [%s]   Id : [%s]", name.c_str(), id.c_str());
    if (id.empty()) {
        REDFISH_LOG("Error reading Instance Type for component");
        return nullptr;
    }
    // Substring test: an Id such as "Installed-X" passes.
    if (id.find(kInstalled) == std::string::npos) return nullptr;
    return SoftwareIdRecord(document.get(), name, types);
}

bool ReadInlineInventoryMembers(const std::string& body, DeviceList& devices) {
    const JsonDocument document = ParseJson(body);
    const cJSON* members = MembersArray(document.get());
    // False only without a Members array; true even when no element was added.
    if (members == nullptr) return false;
    const cJSON* element = nullptr;
    cJSON_ArrayForEach(element, members) {
        const std::string name = GetJsonStringMember(element, "ElementName");
        const std::string status = GetJsonStringMember(element, "Status");
        REDFISH_LOG("Name : [%s]   Id : [%s]", name.c_str(), status.c_str());
        // Only an exact "Installed" status is read.
        if (status != kInstalled) continue;
        // A fresh record per element, so nothing of an earlier one carries over.
        WYRImplDeviceInfo record;
        record.SetName(name);
        record.SetElementName(name);
        record.SetVersion(GetJsonStringMember(element, "Version"));
        const std::string componentId = GetJsonStringMember(element, "ComponentID");
        record.SetComponentID(componentId);
        const std::string componentType = GetJsonStringMember(element, "ComponentType");
        record.SetComponentType(componentType);
        REDFISH_LOG("cmpType : [%s]", componentType.c_str());
        const DevicePCIIds ids = ReadPCIIds(element);
        record.SetPCIIds(ids);
        record.SetIdentityKind(IdentityKind(ids, componentId));
        // An element without identity is skipped; later elements are still read.
        if (record.GetIdentityKind() == kIdentityKindNone) continue;
        devices.push_back(std::make_unique<WYRImplDeviceInfo>(record));
        REDFISH_LOG("Device list : [%d]", static_cast<int>(devices.size()));
    }
    return true;
}

// Frames the masked body between start and end marker lines in the log.
void LogInventoryBody(const std::string& body) {
    REDFISH_LOG("QuonSoftwareInventory response : ------[");
    // Masked whole and once before it is cut, so that no secret is split over
    // two lines where neither would be recognised.
    LogInPieces(__FILE__, __LINE__, RedactJsonSecrets(body), kInventoryLogPiece);
    REDFISH_LOG("]------");
}

}  // namespace quon::redfish
