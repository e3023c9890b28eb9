// Feeds arbitrary bytes to the Redfish library's JSON and header helpers and
// to the secret masker.
#include <cJSON.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "redfish/redfish_log.h"
#include "redfish/secret_register.h"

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

    // Masking only as far as a cut gives the whole masking cut there, and a
    // beginning of the text that did not need its end gives the same.
    static const bool registered = [] {
        RegisterSecret("C:\\temp\\new-Pass");
        RegisterSecret("Ke\"y/9\xf0\x9f\x98\x80");
        return true;
    }();
    (void)registered;
    const std::string whole = MaskSecrets(text);
    const std::size_t limit = whole.size() / 2;
    if (MaskSecrets(text, limit) != whole.substr(0, limit)) __builtin_trap();
    bool neededTheEnd = false;
    const std::string first =
        MaskSecrets(std::string_view(text).substr(0, size / 2), limit, &neededTheEnd);
    if (!neededTheEnd && first != whole.substr(0, limit)) __builtin_trap();

    if (cJSON* document = cJSON_ParseWithLength(text.data(), text.size())) {
        for (const cJSON* member = document->child; member != nullptr; member = member->next) {
            if (member->string != nullptr) (void)GetJsonStringMember(document, member->string);
        }
        (void)GetJsonStringMember(document, "Status");
        cJSON_Delete(document);
    }
    return 0;
}
