// The update-service information of the controller: read the first time a URI
// is wanted and again whenever a wanted URI is still empty, with retries and
// USB-NIC channel refreshes when the controller stops answering. An object
// serves one operation (a factory's reading of its URIs): once a read of it
// has given up, the next URI wanted does not start the read over.
#pragma once

#include <cstdint>
#include <string>

#include "redfish/IWYRRedfishServiceInfo.h"
#include "redfish/RedfishConnectionInfo.h"
#include "redfish/update_service_parsers.h"

class WYRImplRedfishServiceInfo : public IWYRRedfishServiceInfo {
  public:
    // Copies the URI, the endpoint and the authentication, then settles the
    // controller kind and generation: over IPMI for OAuth (in band), over
    // Redfish for Basic.
    WYRImplRedfishServiceInfo(const std::string& updateServiceUri,
                              const RedfishConnectionInfo& connection);
    ~WYRImplRedfishServiceInfo() override = default;

    bool IsServiceEnabled() override;
    std::string GetInventoryURI() override;
    std::string GetUploadURI() override;
    std::string GetInstallURI() override;
    std::string GetRollbackURI() override;
    int RefreshUsbnicChannel(std::string& address, std::uint64_t& port,
                             std::string& interfaceName) override;

    // One read of the update service with retries, then the parse that fits
    // the controller.
    void sendQuerytoRedfishService();
    // The retry loop: at most `retryCount` + 1 requests; the transport result
    // of the last one.
    unsigned retryQuerytoRedfishService(int retryCount, HTTPResponse& response);

    std::uint32_t BMCKind() const { return m_bmcType; }
    int Generation() const { return m_generation; }
    const SocketInfo& Endpoint() const { return m_socket; }

  private:
    std::string UriAfterQuery(std::string UpdateServiceURIs::*member);

    std::string m_updateServiceUri;
    SocketInfo m_socket;
    AuthInfo m_auth;
    UpdateServiceURIs m_uris;
    std::uint32_t m_bmcType = 1;
    int m_generation = 0;
    // A read ended without an answer to parse: its retries or its bound ran
    // out, or the controller refused it.
    bool m_readGaveUp = false;
};
