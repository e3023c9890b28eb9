// The two ways a Redfish request authenticates. The transport asks the object
// for its credentials at every request.
#pragma once

#include <string>

// A bearer token that the controller hands out over IPMI.
class IWYRRedfishOAuthMethod {
  public:
    virtual ~IWYRRedfishOAuthMethod() = default;
    // The token read from the controller at this very call; empty when the
    // controller gave none.
    virtual std::string GetToken() = 0;
};

// HTTP Basic with a user name and password.
class IWYRRedfishBasicAuthMethod {
  public:
    virtual ~IWYRRedfishBasicAuthMethod() = default;
    virtual std::string GetUserName() = 0;
    virtual std::string GetPassword() = 0;
};
