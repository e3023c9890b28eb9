// A parsed Redfish answer body that frees itself, and the formatted print the
// library's trace lines carry.
#pragma once

#include <cJSON.h>

#include <memory>
#include <string>

namespace quon::redfish {

struct JsonDeleter {
    void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using JsonDocument = std::unique_ptr<cJSON, JsonDeleter>;

// Null when the text is not JSON.
inline JsonDocument ParseJson(const std::string& text) {
    return JsonDocument(cJSON_ParseWithLength(text.data(), text.size()));
}

// cJSON's formatted print of the item; empty for none.
inline std::string PrintJson(const cJSON* item) {
    if (item == nullptr) return {};
    char* printed = cJSON_Print(item);
    if (printed == nullptr) return {};
    std::string text(printed);
    cJSON_free(printed);
    return text;
}

// The object member of that name (compared without case), or null when it
// is absent or not an object.
inline const cJSON* ObjectMember(const cJSON* object, const char* name) {
    const cJSON* member = cJSON_GetObjectItem(object, name);
    return cJSON_IsObject(member) ? member : nullptr;
}

}  // namespace quon::redfish
