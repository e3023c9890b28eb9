/*
 * The out-of-line destructor and getters. Each getter returns a copy of its field, so no caller
 * holds a reference into a record the readers may overwrite.
 */
#include "redfish/WYRImplDeviceInfo.h"

WYRImplDeviceInfo::~WYRImplDeviceInfo() = default;

std::string WYRImplDeviceInfo::GetName() { return m_name; }
std::string WYRImplDeviceInfo::GetElementName() { return m_elementName; }
std::string WYRImplDeviceInfo::GetVersion() { return m_version; }
std::string WYRImplDeviceInfo::GetComponentID() { return m_componentId; }
std::string WYRImplDeviceInfo::GetComponentType() { return m_componentType; }
int WYRImplDeviceInfo::GetIdentityKind() { return m_identityKind; }
DevicePCIIds WYRImplDeviceInfo::GetPCIIds() { return m_pciIds; }
