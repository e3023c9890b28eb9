#include "redfish/WYRImplRedfishBasicAuthMethod.h"

WYRImplRedfishBasicAuthMethod::~WYRImplRedfishBasicAuthMethod() = default;
