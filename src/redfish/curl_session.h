// One libcurl transfer from set-up to finish, and the process-wide mutex held
// around every transfer.
#pragma once

#include <memory>
#include <mutex>
#include <sstream>

#include "redfish/WYRCurlCommon.h"
#include "redfish/curl_library.h"

// Serialises every transfer of the process. Plain and non-recursive.
extern std::mutex CurlTransferMutex;

// Uploads get a total time limit; every other transfer a low-speed limit.
enum class TransferKind { kRequest, kUpload };

struct CurlSession {
    CURL* handle = nullptr;
    curl_slist* headerList = nullptr;
    curl_httppost* form = nullptr;
    int result = 0;
    std::unique_ptr<std::stringstream> body;
    std::unique_ptr<std::stringstream> headers;
};

// The transfer's common options; no handle when the set-up failed or the
// request's host is not an address literal or its URI is not a path.
CurlSession OpenCurlSession(const CurlRequestInfo& request, TransferKind kind);
// Appends "name:value" lines and sets them as the request's headers.
curl_slist* BuildHeaderList(CURL* handle, const HeaderMap& headers);
// Hands the streams and status to the response when the transfer succeeded
// (else drops them), then frees the handle, header list and form.
void FinishCurlSession(CurlSession& session, HTTPResponse& response);

// libcurl callbacks: append to a string stream (refusing, and so ending the
// transfer, once the answer would pass 16 MiB); read from an open FILE.
std::size_t WriteToStream(char* data, std::size_t size, std::size_t count, void* stream);
std::size_t ReadFromFile(char* buffer, std::size_t size, std::size_t count, void* file);
