// What tests of secret masking share: a text as cJSON writes it in a JSON
// string, a byte in a printf form, and the pieces of a secret that a text
// still shows in any of the forms a test asks about.
#pragma once

#include <cjson/cJSON.h>

#include <cstdio>
#include <string>
#include <vector>

namespace quon::testing {

inline std::string hex_text(const char* form, unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, form, value);
    return text;
}

// `text` as cJSON writes it in a JSON string, without the quotes.
inline std::string cjson_form(const std::string& text) {
    cJSON* value = cJSON_CreateString(text.c_str());
    char* printed = cJSON_PrintUnformatted(value);
    std::string out(printed + 1, std::char_traits<char>::length(printed) - 2);
    cJSON_free(printed);
    cJSON_Delete(value);
    return out;
}

// The pieces of six characters of `secret`, each in every form `forms` gives
// for it, that stand in `text`.
template <typename Forms>
std::vector<std::string> secret_pieces_in(const std::string& text, const std::string& secret,
                                          Forms forms) {
    std::vector<std::string> found;
    for (std::size_t at = 0; at + 6 <= secret.size(); ++at) {
        for (const std::string& form : forms(secret.substr(at, 6))) {
            if (text.find(form) != std::string::npos) found.push_back(form);
        }
    }
    return found;
}

}  // namespace quon::testing
