// The readers of the controller's firmware inventory answers, over body texts:
// the member references of a collection, one component per controller kind,
// and the inline component list of the Olvex from K17 on. Member names are
// compared without regard to case; values are read as printed texts, so a
// number arrives as its decimal text and an absent member as an empty text.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "redfish/WYRImplDeviceInfo.h"

namespace quon::redfish {

using DeviceList = std::vector<std::unique_ptr<WYRImplDeviceInfo>>;
// Component id -> component type, compared by exact text.
using ComponentTypes = std::map<std::string, std::string>;

// The component type of a component id that has no entry of its own.
inline constexpr char kDefaultComponentType[] = "FRMW";

// The "@odata.id" of every "Members" element that has one, in order, as
// printed with its enclosing quotes removed. nullopt when the body is not
// JSON or holds no "Members" array.
std::optional<std::vector<std::string>> ReadMemberURIs(const std::string& body);
// The same, keeping only the values whose printed text holds "Installed"
// (letter case counts).
std::optional<std::vector<std::string>> ReadInstalledMemberURIs(const std::string& body);

// One member of the Olvex before K17: its "Oem"."Quon"."QuonSoftwareInventory"
// block. Null unless it carries a DeviceID or a ComponentID.
std::unique_ptr<WYRImplDeviceInfo> parseSoftwareInventoryMember(const std::string& body);
// One member of the OpenBMC-based controller: a record only for the instance
// type "Installed" with a "SoftwareId".
std::unique_ptr<WYRImplDeviceInfo> parseSoftwareInventoryMemberZUL(const std::string& body,
                                                                   const ComponentTypes& types);
// One member named by an "Id" that holds "Installed", with a "SoftwareId".
std::unique_ptr<WYRImplDeviceInfo> parseSoftwareInventoryMemberById(const std::string& body,
                                                                    const ComponentTypes& types);

// The Olvex from K17 on lists every component inline in "Members": appends a
// record for each installed one that carries a DeviceID or a ComponentID.
// False, with nothing appended, when the body is not JSON or holds no
// "Members" array.
bool ReadInlineInventoryMembers(const std::string& body, DeviceList& devices);

// The trace takes lines of bounded length: the body goes in consecutive
// pieces of at most this many characters, one line each.
inline constexpr std::size_t kInventoryLogPiece = 2000;
void LogInventoryBody(const std::string& body);

}  // namespace quon::redfish
