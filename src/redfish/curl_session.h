// One libcurl transfer from set-up to finish, and the process-wide mutex held
// around every transfer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "redfish/WYRCurlCommon.h"
#include "redfish/curl_library.h"

// Serialises every transfer of the process. Plain and non-recursive.
extern std::mutex CurlTransferMutex;

// Every request that is not an upload ends within this, whatever the
// controller sends or withholds; uploads carry a firmware image and may take
// far longer. A transfer that runs out of time fails with libcurl's time-out
// code like any other transfer failure.
inline constexpr std::chrono::seconds kRequestTimeLimit{120};
inline constexpr std::chrono::minutes kUploadTimeLimit{30};

enum class TransferKind { kRequest, kUpload };

struct CurlSession {
    CURL* handle = nullptr;
    curl_slist* headerList = nullptr;
    curl_httppost* form = nullptr;
    int result = 0;
    std::unique_ptr<std::stringstream> body;
    std::unique_ptr<std::stringstream> headers;
    // The transfer's total time limit, and whether it ran out.
    std::uint64_t timeLimitMs = 0;
    bool ranOutOfTime = false;
};

// Empty for a request the transport sends at all: the host an IPv4 or IPv6
// literal (IPv6 in one pair of brackets), the URI a path, and Basic
// credentials that libcurl sends whole. Else the trace line that says why it
// is refused; a refused one never changes.
std::string RequestRefusal(const CurlRequestInfo& request);

// The transfer's common options; no handle when the set-up failed or the
// request is refused (RequestRefusal).
CurlSession OpenCurlSession(const CurlRequestInfo& request, TransferKind kind);
// Runs the transfer and stores libcurl's code as the session's result. Once a
// stop was requested nothing is sent: the result is CURLE_ABORTED_BY_CALLBACK,
// as for a transfer that the stop aborted while it ran.
int PerformCurlSession(CurlSession& session);
// Whether a transfer that ended with `result` after `tookMs` ran out of its
// total limit rather than of the shorter connection time-out, which libcurl
// reports with the same code.
bool RanOutOfTimeLimit(int result, std::uint64_t tookMs, std::uint64_t limitMs);
// True when the transfer ended because it failed for good: it ran out of its
// total time, or a stop aborted it. Trying it again gains nothing.
bool EndedForGood(const CurlSession& session);
// Appends "name:value" lines and sets them as the request's headers.
curl_slist* BuildHeaderList(CURL* handle, const HeaderMap& headers);
// Hands the streams and status to the response when the transfer succeeded
// (else drops them and clears the response), then frees the handle, header
// list and form.
void FinishCurlSession(CurlSession& session, HTTPResponse& response);

// libcurl callbacks: append to a string stream (refusing, and so ending the
// transfer, once the answer would pass 16 MiB); read from an open FILE.
std::size_t WriteToStream(char* data, std::size_t size, std::size_t count, void* stream);
std::size_t ReadFromFile(char* buffer, std::size_t size, std::size_t count, void* file);
