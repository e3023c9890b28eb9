// libcurl loaded at run time: the process-wide library handle and the table of
// the nine libcurl functions the transport uses, with typed calls through it.
// Numeric options travel as long, sizes as curl_off_t, as libcurl expects of
// its variadic setter.
#pragma once

#define CURL_DISABLE_DEPRECATION 1
#include <curl/curl.h>

#include <optional>
#include <string>

namespace curl_library {

enum FunctionId : int {
    kEasyInit = 0,
    kEasyPerform = 1,
    kEasyCleanup = 2,
    kEasySetopt = 3,
    kSlistFreeAll = 4,
    kSlistAppend = 5,
    kEasyGetinfo = 6,
    kFormadd = 7,
    kFormfree = 8,
    kFunctionCount = 9,
};

// Finds and loads libcurl, then looks the nine functions up: 0 or 0xE001.
int Load();

// Stores an address in the slot of the id; an id outside 0-8 stores nothing.
void SetCurlFunction(int id, void* address);

// The absolute library path in an "ldconfig -p" listing: the text after "=>"
// on the first line that names libcurl.so.4 (else any libcurl.so); empty when
// there is none or it is not absolute.
std::string CurlPathFromLdconfigListing(const std::string& listing);

// Calls through the table; each behaves as a failure when its slot is empty.
CURL* EasyInit();
CURLcode EasyPerform(CURL* handle);
void EasyCleanup(CURL* handle);
CURLcode SetLong(CURL* handle, CURLoption option, long value);
CURLcode SetOffset(CURL* handle, CURLoption option, curl_off_t value);
CURLcode SetPointer(CURL* handle, CURLoption option, const void* value);
CURLcode SetText(CURL* handle, CURLoption option, const std::string& value);
CURLcode SetWriteCallback(CURL* handle, CURLoption option, curl_write_callback callback);
CURLcode SetReadCallback(CURL* handle, curl_read_callback callback);
// The progress function libcurl calls about once a second even while nothing
// moves (CURLOPT_XFERINFOFUNCTION), and its older form (CURLOPT_PROGRESSFUNCTION).
CURLcode SetXferInfoCallback(CURL* handle, curl_xferinfo_callback callback);
CURLcode SetProgressCallback(CURL* handle, curl_progress_callback callback);
curl_slist* SlistAppend(curl_slist* list, const char* line);
void SlistFreeAll(curl_slist* list);
CURLcode GetResponseCode(CURL* handle, long& code);
// One form part: a copied text, or a file libcurl reads during the transfer
// (its part file name is the path's last component). An empty content type
// adds none. True when libcurl took the part.
bool FormAddText(curl_httppost** first, curl_httppost** last, const char* name,
                 const std::string& contents, const char* contentType);
bool FormAddFile(curl_httppost** first, curl_httppost** last, const char* name,
                 const std::string& path, const char* contentType);
void FormFree(curl_httppost* form);

}  // namespace curl_library
