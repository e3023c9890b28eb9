// The request classes the call wrapper runs every Redfish request through: one
// class per kind of request, each keeping the parameters of one request and
// running it over the transport when asked.
#pragma once

#include <string>

#include "redfish/RedfishConnectionInfo.h"
#include "redfish/redfish_status.h"

class IWYRRedfishCRUDInterface {
  public:
    virtual ~IWYRRedfishCRUDInterface() = default;
    // Runs the request once and returns the transport's code; the response
    // gets headers, body and status.
    virtual RedfishLibStatus Execute(const RedfishConnectionInfo& connection,
                                     HTTPResponse* response) = 0;
    // Copies the three texts; nothing is validated.
    virtual void SetParameters(const std::string& uri, const std::string& data,
                               const std::string& filePath);

  protected:
    // The path part of the URL, from "/redfish/v1".
    std::string m_uri;
    // The JSON body of a POST or of a multipart upload's "UpdateParameters".
    std::string m_data;
    // The local file to upload.
    std::string m_filePath;
};

// GET, with the transport's retries.
class WYRRedfishGETURI : public IWYRRedfishCRUDInterface {
  public:
    RedfishLibStatus Execute(const RedfishConnectionInfo& connection,
                             HTTPResponse* response) override;
};

// POST of a JSON body.
class WYRRedfishPOSTURI : public IWYRRedfishCRUDInterface {
  public:
    RedfishLibStatus Execute(const RedfishConnectionInfo& connection,
                             HTTPResponse* response) override;
};

// Form upload of a file.
class WYRRedfishFileUpload : public IWYRRedfishCRUDInterface {
  public:
    RedfishLibStatus Execute(const RedfishConnectionInfo& connection,
                             HTTPResponse* response) override;
};

// Multipart upload of a file with the caller's "UpdateParameters", or the
// library's own when the caller gives none.
class WYRRedfishFileUploadForPostData : public IWYRRedfishCRUDInterface {
  public:
    RedfishLibStatus Execute(const RedfishConnectionInfo& connection,
                             HTTPResponse* response) override;
};
