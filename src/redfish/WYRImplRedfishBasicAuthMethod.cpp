/*
 * Builds the Basic method and checks whether credentials can be sent. The constructor registers
 * both the raw password and the base64 of "user:password" as secrets, which covers the two forms
 * in which the password goes out. UnsendableCredentials turns down a NUL byte in either text and a
 * colon in the user name.
 */
#include "redfish/WYRImplRedfishBasicAuthMethod.h"

#include "redfish/secret_register.h"

const char* UnsendableCredentials(const std::string& userName, const std::string& password) {
    if (userName.find('\0') != std::string::npos || password.find('\0') != std::string::npos)
        return "user name or password holds a NUL byte";
    if (userName.find(':') != std::string::npos) return "user name holds a colon";
    return nullptr;
}

WYRImplRedfishBasicAuthMethod::WYRImplRedfishBasicAuthMethod(std::string userName,
                                                             std::string password)
    : m_userName(std::move(userName)), m_password(std::move(password)) {
    // What goes on the wire: "Authorization: Basic " + base64("user:password").
    RegisterSecret(m_password);
    RegisterSecret(Base64Encode(m_userName + ":" + m_password));
}

WYRImplRedfishBasicAuthMethod::~WYRImplRedfishBasicAuthMethod() = default;
