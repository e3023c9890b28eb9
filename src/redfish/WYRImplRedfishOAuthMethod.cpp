/*
 * Gets an OAuth token through the shared IPMI helper on each call; without a helper the token is
 * empty.
 */
#include "redfish/WYRImplRedfishOAuthMethod.h"

#include "redfish/WYRUsbnicIPMIHelper.h"

WYRImplRedfishOAuthMethod::WYRImplRedfishOAuthMethod(std::shared_ptr<WYRUsbnicIPMIHelper> helper)
    : m_helper(std::move(helper)) {}

std::string WYRImplRedfishOAuthMethod::GetToken() {
    if (!m_helper) return {};
    return m_helper->GetOAuthToken();
}
