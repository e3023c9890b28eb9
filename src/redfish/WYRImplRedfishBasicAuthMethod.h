// The Basic method: a user name and password fixed at construction.
#pragma once

#include <string>

#include "redfish/IWYRRedfishAuthMethod.h"

class WYRImplRedfishBasicAuthMethod : public IWYRRedfishBasicAuthMethod {
  public:
    WYRImplRedfishBasicAuthMethod(std::string userName, std::string password)
        : m_userName(std::move(userName)), m_password(std::move(password)) {}
    ~WYRImplRedfishBasicAuthMethod() override;

    std::string GetUserName() override { return m_userName; }
    std::string GetPassword() override { return m_password; }

  private:
    std::string m_userName;
    std::string m_password;
};
