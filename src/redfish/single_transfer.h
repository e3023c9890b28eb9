// The frame shared by every single-attempt operation: argument check, the
// first trace line, one transfer under the transfer mutex, the inner result
// line and the conversion of the outcome.
#pragma once

#include <functional>

#include "redfish/WYRCurlCommon.h"
#include "redfish/curl_session.h"

struct SingleTransfer {
    // The first line's text before the URL ("POST: ").
    const char* firstLine;
    // Name of the inner operation in its "%s Ret Value = %d" line.
    const char* innerName;
    TransferKind kind;
    // Runs right after the session is opened, with or without a handle.
    std::function<void()> afterOpen = nullptr;
};

// `options` sets the operation's own options after the header list and
// returns 0, or a nonzero code that ends the operation without a transfer.
RedfishLibStatus RunSingleTransfer(const CurlRequestInfo& request, const HeaderMap& headers,
                                   HTTPResponse* response, const SingleTransfer& transfer,
                                   const std::function<int(CurlSession&)>& options);
