// Feeds arbitrary bytes to the Redfish library's JSON and header helpers.
#include <cJSON.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "redfish/redfish_log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    std::map<std::string, std::string> headers{{"stale", "entry"}};
    ParseHttpHeaders(text, headers);
    for (const auto& [name, value] : headers) {
        if (name.find_first_of(" \r\n") != std::string::npos ||
            value.find_first_of(" \r\n") != std::string::npos)
            __builtin_trap();
    }
    (void)RedactHeaderBlock(text);
    (void)RedactJsonSecrets(text);
    (void)RemoveSpacesAndNewlines(text);
    (void)DecimalToHexString(text);
    (void)StripQuotes(text.c_str());

    if (cJSON* document = cJSON_ParseWithLength(text.data(), text.size())) {
        for (const cJSON* member = document->child; member != nullptr; member = member->next) {
            if (member->string != nullptr) (void)GetJsonStringMember(document, member->string);
        }
        (void)GetJsonStringMember(document, "Status");
        cJSON_Delete(document);
    }
    return 0;
}
