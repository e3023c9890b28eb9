// The Basic method: a user name and password fixed at construction.
#pragma once

#include <string>

#include "redfish/IWYRRedfishAuthMethod.h"

class WYRImplRedfishBasicAuthMethod : public IWYRRedfishBasicAuthMethod {
  public:
    // Registers the password and the credential built from it as secrets of
    // the process (secret_register.h).
    WYRImplRedfishBasicAuthMethod(std::string userName, std::string password);
    ~WYRImplRedfishBasicAuthMethod() override;

    std::string GetUserName() override { return m_userName; }
    std::string GetPassword() override { return m_password; }

  private:
    std::string m_userName;
    std::string m_password;
};
