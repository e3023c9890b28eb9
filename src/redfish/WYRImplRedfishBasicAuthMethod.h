// The Basic method: a user name and password fixed at construction.
#pragma once

#include <string>

#include "redfish/IWYRRedfishAuthMethod.h"

// Why a user name and password cannot be sent as given, or null when they
// can. libcurl sends them as C strings: a text that holds a NUL byte would go
// out cut at it. The service splits the credential at its first colon: a user
// name that holds one could never authenticate.
const char* UnsendableCredentials(const std::string& userName, const std::string& password);

class WYRImplRedfishBasicAuthMethod : public IWYRRedfishBasicAuthMethod {
  public:
    // Registers the password and the credential built from it as secrets of
    // the process (secret_register.h). Its creator refuses texts that are not
    // sendable: what is registered is then exactly what goes on the wire.
    WYRImplRedfishBasicAuthMethod(std::string userName, std::string password);
    ~WYRImplRedfishBasicAuthMethod() override;

    std::string GetUserName() override { return m_userName; }
    std::string GetPassword() override { return m_password; }

  private:
    std::string m_userName;
    std::string m_password;
};
