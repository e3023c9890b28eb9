// Small pieces the update client's flows share.
#pragma once

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <map>
#include <optional>
#include <string>

#include "redfish/redfish_log.h"
#include "redfish/redfish_status.h"

namespace quon::redfish {

// An entry point of the interface turns every exception into a code.
template <typename Body>
RedfishLibStatus Guarded(const char* name, Body&& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        REDFISH_LOG("%s failed: %s", name, e.what());
    } catch (...) {
        REDFISH_LOG("%s failed", name);
    }
    return redfish_status::kGeneralFailure;
}

// The controller's state texts compare after lower-casing (ASCII only).
inline std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A header of a parsed answer; names carry no case in HTTP. When an answer
// repeats the header, the name as given wins, then its lower-case form.
inline std::optional<std::string> HeaderValue(const std::map<std::string, std::string>& headers,
                                              const std::string& name) {
    if (auto exact = headers.find(name); exact != headers.end()) return exact->second;
    if (auto lower = headers.find(Lower(name)); lower != headers.end()) return lower->second;
    for (const auto& [key, value] : headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    }
    return std::nullopt;
}

}  // namespace quon::redfish
