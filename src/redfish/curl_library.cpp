// Finding and loading libcurl, and the calls through its function table.
#include "redfish/curl_library.h"

#include <array>
#include <sstream>

#include "platform/LinuxImpl.h"
#include "platform/platform_hooks.h"
#include "redfish/host_probes.h"
#include "redfish/redfish_log.h"
#include "redfish/redfish_status.h"
#include "redfish/testing_hooks.h"

namespace curl_library {
namespace {

// The soname libcurl is loaded by first; the loader's own search finds it.
constexpr char kCurlSoname[] = "libcurl.so.4";
// On ESXi libcurl sits at a fixed place.
constexpr char kEsxiCurlPath[] = "/lib64/libcurl.so.4";

// Set by every Load, to null when loading failed; the handle a previous Load set is overwritten
// but not closed.
void* g_libraryHandle = nullptr;
// Indexed by FunctionId; a null slot makes the matching call below behave as a failure instead of
// crashing.
std::array<void*, kFunctionCount> g_functions{};
// When set, replaces the soname on the first load attempt of non-ESXi hosts; the ESXi path ignores
// it.
std::optional<std::string> g_nameForTesting;

struct FunctionRow {
    const char* name;
    FunctionId id;
};
// Lookup order only; each row's id, not its position, picks the slot, so this order need not match
// the enum numbering.
constexpr FunctionRow kLoadOrder[] = {
    {"curl_easy_init", kEasyInit},       {"curl_easy_setopt", kEasySetopt},
    {"curl_easy_perform", kEasyPerform}, {"curl_easy_cleanup", kEasyCleanup},
    {"curl_slist_append", kSlistAppend}, {"curl_slist_free_all", kSlistFreeAll},
    {"curl_easy_getinfo", kEasyGetinfo}, {"curl_formadd", kFormadd},
    {"curl_formfree", kFormfree},
};

// The caller must name the exact libcurl signature for the slot; an empty slot casts to a null
// function pointer.
template <typename Function>
Function Slot(FunctionId id) {
    return reinterpret_cast<Function>(g_functions[id]);
}

// The absolute path ldconfig's cache gives for libcurl, empty when none. The
// listing comes from ldconfig started by its absolute path, no shell.
std::string FindCurlLibraryPath() {
    const std::vector<std::string> argv{quon::platform::system_program("ldconfig"), "-p"};
    std::string listing;
    // The listing is used only on status 0; a nonzero status gives an empty path, so Load keeps
    // its failed first attempt.
    const int status = quon::platform::run_program(argv, &listing);
    if (status != 0) {
        REDFISH_LOG("%s :Failed(%d)", quon::platform::command_text(argv).c_str(), status);
        return {};
    }
    return CurlPathFromLdconfigListing(listing);
}

// Blanks are those of the C locale set listed below; an all-blank text gives an empty string.
std::string Trim(const std::string& text) {
    const char* blanks = " \t\r\n\v\f";
    const std::size_t begin = text.find_first_not_of(blanks);
    if (begin == std::string::npos) return {};
    return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

}  // namespace

// For "\tlibcurl.so.4 (libc6,x86-64) => /usr/lib/libcurl.so.4", the name is the trimmed text
// before '(' ("libcurl.so.4") and the path the trimmed text after "=>", returned at once.
std::string CurlPathFromLdconfigListing(const std::string& listing) {
    std::string fallback;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t arrow = line.find("=>");
        // Header lines of the listing have no "=>" and are skipped.
        if (arrow == std::string::npos) continue;
        const std::string name = Trim(line.substr(0, line.find('(')));
        const std::string path = Trim(line.substr(arrow + 2));
        // Relative or empty paths are skipped, so the result is always absolute or empty.
        if (path.empty() || path.front() != '/') continue;
        if (name == kCurlSoname) return path;
        // Only the first other libcurl.so* line is kept, and only used when no line names
        // libcurl.so.4 exactly.
        if (fallback.empty() && name.starts_with("libcurl.so")) fallback = path;
    }
    return fallback;
}

void SetCurlFunction(int id, void* address) {
    // Guards callers that pass a raw int; a bad id leaves every slot as it was.
    if (id < 0 || id >= kFunctionCount) {
        REDFISH_LOG("Cannnot find function ID = %d", id);
        return;
    }
    g_functions[static_cast<std::size_t>(id)] = address;
}

// On ESXi only the fixed path is tried; elsewhere the soname (or the testing name) first, then the
// ldconfig path when that fails.
int Load() {
    std::string name;
    void* handle = nullptr;
    if (IsESXiHost()) {
        name = kEsxiCurlPath;
        handle = PlatformLoadSharedLibraryEx(name);
    } else {
        name = g_nameForTesting.value_or(kCurlSoname);
        handle = PlatformLoadSharedLibraryEx(name);
        if (handle == nullptr) {
            const std::string path = FindCurlLibraryPath();
            if (!path.empty()) {
                name = path;
                handle = PlatformLoadSharedLibraryEx(name);
            }
        }
    }
    // A handle loaded before stays open: functions taken from it may still be
    // in use elsewhere in the process.
    g_libraryHandle = handle;
    // Logs the name of the last attempt, which on failure is the one that failed.
    REDFISH_LOG("CURL_LIB_NAME = %s", name.c_str());
    if (handle == nullptr) {
        REDFISH_LOG("Unable to load library = %s", name.c_str());
        return redfish_status::kCurlLoadFailed;
    }
    // The first missing symbol ends the load; slots filled before it keep the new addresses and
    // nothing is cleared, so callers must treat a nonzero result as unusable.
    for (const FunctionRow& row : kLoadOrder) {
        void* address = PlatformGetSymbolAddress(handle, row.name);
        if (address == nullptr) {
            REDFISH_LOG("Unable to Get Address of function = %s", row.name);
            return redfish_status::kCurlLoadFailed;
        }
        SetCurlFunction(row.id, address);
    }
    return redfish_status::kSuccess;
}

// Null both when libcurl is not loaded and when libcurl itself fails.
CURL* EasyInit() {
    auto function = Slot<CURL* (*)()>(kEasyInit);
    return function == nullptr ? nullptr : function();
}

// CURLE_FAILED_INIT also stands for "not loaded", so callers cannot tell the two apart.
CURLcode EasyPerform(CURL* handle) {
    auto function = Slot<CURLcode (*)(CURL*)>(kEasyPerform);
    return function == nullptr ? CURLE_FAILED_INIT : function(handle);
}

// With no slot nothing is freed; only a handle that EasyInit returned can reach here.
void EasyCleanup(CURL* handle) {
    if (auto function = Slot<void (*)(CURL*)>(kEasyCleanup)) function(handle);
}

namespace {
using SetoptFunction = CURLcode (*)(CURL*, CURLoption, ...);
}

// The variadic setter reads a long for numeric options, so the value is passed as long and not as
// int.
CURLcode SetLong(CURL* handle, CURLoption option, long value) {
    auto function = Slot<SetoptFunction>(kEasySetopt);
    return function == nullptr ? CURLE_FAILED_INIT : function(handle, option, value);
}

// Size options such as large file lengths are read as curl_off_t; passing a long there would
// misread the argument on platforms where they differ.
CURLcode SetOffset(CURL* handle, CURLoption option, curl_off_t value) {
    auto function = Slot<SetoptFunction>(kEasySetopt);
    return function == nullptr ? CURLE_FAILED_INIT : function(handle, option, value);
}

CURLcode SetPointer(CURL* handle, CURLoption option, const void* value) {
    auto function = Slot<SetoptFunction>(kEasySetopt);
    return function == nullptr ? CURLE_FAILED_INIT : function(handle, option, value);
}

// Only the C string is passed, so a NUL inside value cuts the text libcurl sees.
CURLcode SetText(CURL* handle, CURLoption option, const std::string& value) {
    return SetPointer(handle, option, value.c_str());
}

// The same setter serves headers and body: option picks CURLOPT_HEADERFUNCTION or
// CURLOPT_WRITEFUNCTION.
CURLcode SetWriteCallback(CURL* handle, CURLoption option, curl_write_callback callback) {
    auto function = Slot<SetoptFunction>(kEasySetopt);
    return function == nullptr ? CURLE_FAILED_INIT : function(handle, option, callback);
}

CURLcode SetReadCallback(CURL* handle, curl_read_callback callback) {
    auto function = Slot<SetoptFunction>(kEasySetopt);
    return function == nullptr ? CURLE_FAILED_INIT
                               : function(handle, CURLOPT_READFUNCTION, callback);
}

CURLcode SetXferInfoCallback(CURL* handle, curl_xferinfo_callback callback) {
    auto function = Slot<SetoptFunction>(kEasySetopt);
    return function == nullptr ? CURLE_FAILED_INIT
                               : function(handle, CURLOPT_XFERINFOFUNCTION, callback);
}

CURLcode SetProgressCallback(CURL* handle, curl_progress_callback callback) {
    auto function = Slot<SetoptFunction>(kEasySetopt);
    return function == nullptr ? CURLE_FAILED_INIT
                               : function(handle, CURLOPT_PROGRESSFUNCTION, callback);
}

curl_slist* SlistAppend(curl_slist* list, const char* line) {
    auto function = Slot<curl_slist* (*)(curl_slist*, const char*)>(kSlistAppend);
    return function == nullptr ? nullptr : function(list, line);
}

void SlistFreeAll(curl_slist* list) {
    if (auto function = Slot<void (*)(curl_slist*)>(kSlistFreeAll)) function(list);
}

// When the slot is empty code is left untouched, so callers preset it (the session uses -1).
CURLcode GetResponseCode(CURL* handle, long& code) {
    auto function = Slot<CURLcode (*)(CURL*, CURLINFO, ...)>(kEasyGetinfo);
    return function == nullptr ? CURLE_FAILED_INIT
                               : function(handle, CURLINFO_RESPONSE_CODE, &code);
}

namespace {
using FormaddFunction = CURLFORMcode (*)(curl_httppost**, curl_httppost**, ...);
}

// Name and contents are copied by libcurl, so both may end after the call; a null contentType
// leaves the type out.
bool FormAddText(curl_httppost** first, curl_httppost** last, const char* name,
                 const std::string& contents, const char* contentType) {
    auto function = Slot<FormaddFunction>(kFormadd);
    if (function == nullptr) return false;
    // The length is given so that the copy does not stop at an embedded NUL.
    const long length = static_cast<long>(contents.size());
    CURLFORMcode code =
        contentType == nullptr
            ? function(first, last, CURLFORM_COPYNAME, name, CURLFORM_COPYCONTENTS,
                       contents.c_str(), CURLFORM_CONTENTSLENGTH, length, CURLFORM_END)
            : function(first, last, CURLFORM_COPYNAME, name, CURLFORM_COPYCONTENTS,
                       contents.c_str(), CURLFORM_CONTENTSLENGTH, length, CURLFORM_CONTENTTYPE,
                       contentType, CURLFORM_END);
    return code == CURL_FORMADD_OK;
}

// The file is not read here: libcurl opens the path when the form is sent, so it must still exist
// then.
bool FormAddFile(curl_httppost** first, curl_httppost** last, const char* name,
                 const std::string& path, const char* contentType) {
    auto function = Slot<FormaddFunction>(kFormadd);
    if (function == nullptr) return false;
    CURLFORMcode code =
        contentType == nullptr
            ? function(first, last, CURLFORM_COPYNAME, name, CURLFORM_FILE, path.c_str(),
                       CURLFORM_END)
            : function(first, last, CURLFORM_COPYNAME, name, CURLFORM_FILE, path.c_str(),
                       CURLFORM_CONTENTTYPE, contentType, CURLFORM_END);
    return code == CURL_FORMADD_OK;
}

// Frees the whole chain that FormAddText and FormAddFile built, starting at its first part.
void FormFree(curl_httppost* form) {
    if (auto function = Slot<void (*)(curl_httppost*)>(kFormfree)) function(form);
}

}  // namespace curl_library

namespace quon::redfish::testing {

// Takes effect at the next Load; nullopt returns to the libcurl.so.4 soname.
void set_curl_library_name_for_testing(std::optional<std::string> name) {
    curl_library::g_nameForTesting = std::move(name);
}

}  // namespace quon::redfish::testing
