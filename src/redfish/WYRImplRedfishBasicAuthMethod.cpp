#include "redfish/WYRImplRedfishBasicAuthMethod.h"

#include "redfish/secret_register.h"

bool IsSendableCredential(const std::string& text) { return text.find('\0') == std::string::npos; }

WYRImplRedfishBasicAuthMethod::WYRImplRedfishBasicAuthMethod(std::string userName,
                                                             std::string password)
    : m_userName(std::move(userName)), m_password(std::move(password)) {
    // What goes on the wire: "Authorization: Basic " + base64("user:password").
    RegisterSecret(m_password);
    RegisterSecret(Base64Encode(m_userName + ":" + m_password));
}

WYRImplRedfishBasicAuthMethod::~WYRImplRedfishBasicAuthMethod() = default;
