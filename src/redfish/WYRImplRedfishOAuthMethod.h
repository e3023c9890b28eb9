// The OAuth method: fetches the token over IPMI for every request and never
// keeps it.
#pragma once

#include <memory>

#include "redfish/IWYRRedfishAuthMethod.h"

class WYRUsbnicIPMIHelper;

class WYRImplRedfishOAuthMethod : public IWYRRedfishOAuthMethod {
  public:
    // Holding the helper keeps the instance it talks through alive even after
    // the library's Finalize dropped the process-wide one.
    explicit WYRImplRedfishOAuthMethod(std::shared_ptr<WYRUsbnicIPMIHelper> helper);
    ~WYRImplRedfishOAuthMethod() override = default;

    std::string GetToken() override;

  private:
    std::shared_ptr<WYRUsbnicIPMIHelper> m_helper;
};
