// The Redfish library's trace function and text helpers.
#include "redfish/redfish_log.h"

#include <cJSON.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include "base/CDebugLogger.h"
#include "base/trace_text.h"
#include "redfish/secret_register.h"

namespace {

constexpr std::size_t kMessageBufferSize = 4096;
// How much of a long message is formatted first for its trace line.
constexpr std::size_t kFirstPart = 64 * 1024;
constexpr char kRedacted[] = "<redacted>";

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

bool IsSecretHeader(std::string_view name) {
    // Trim the blanks a raw header line may carry around its name.
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    return EqualsIgnoringCase(name, "Authorization") || EqualsIgnoringCase(name, "Set-Cookie") ||
           EqualsIgnoringCase(name, "X-Auth-Token") ||
           EqualsIgnoringCase(name, "Proxy-Authorization");
}

bool ContainsIgnoringCase(std::string_view text, std::string_view part) {
    if (part.size() > text.size()) return false;
    for (std::size_t i = 0; i + part.size() <= text.size(); ++i) {
        if (EqualsIgnoringCase(text.substr(i, part.size()), part)) return true;
    }
    return false;
}

// HTTP allows blanks and tabs around a field value; they are no part of it.
std::string TrimBlanksAndTabs(const std::string& text) {
    const std::size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// Replaces secret string members in place; true when any was replaced.
bool RedactSecretMembers(cJSON* item) {
    bool replaced = false;
    for (cJSON* child = item == nullptr ? nullptr : item->child; child != nullptr;
         child = child->next) {
        if (child->string != nullptr && cJSON_IsString(child) &&
            (ContainsIgnoringCase(child->string, "password") ||
             ContainsIgnoringCase(child->string, "token"))) {
            cJSON_SetValuestring(child, kRedacted);
            replaced = true;
        } else if (cJSON_IsObject(child) || cJSON_IsArray(child)) {
            replaced = RedactSecretMembers(child) || replaced;
        }
    }
    return replaced;
}

}  // namespace

void LogFormatted(const char* sourceFile, int line, const char* format, ...) {
    CDebugLogger* logger = CDebugLogger::GetInstance();
    if (logger == nullptr) return;
    std::array<char, kMessageBufferSize> buffer{};
    va_list arguments;
    va_start(arguments, format);
    va_list again;
    va_copy(again, arguments);
    va_list whole;
    va_copy(whole, arguments);
    const int length = std::vsnprintf(buffer.data(), buffer.size(), format, arguments);
    va_end(arguments);
    // A message that does not fit is masked before it is cut: cut first, the
    // copies of a secret before the cut would shrink to "<redacted>" and pull
    // the first characters of a later copy inside. It is masked only as far as
    // the cut keeps (with a copy that begins before it), for which its first
    // part is enough unless that part is full of secrets; then ever longer
    // beginnings, so that the cost stays linear in what the cut keeps.
    std::string text;
    bool complete = length < static_cast<int>(buffer.size());
    if (complete) {
        text = buffer.data();
    } else {
        const std::size_t size = static_cast<std::size_t>(length) + 1;
        text.assign(std::min(size, kFirstPart), '\0');
        std::vsnprintf(text.data(), text.size(), format, again);
        complete = size <= kFirstPart;
    }
    // Masked as the trace writes it, escapes included, so that no escape the
    // trace adds makes a secret out of what a controller sent.
    std::string message;
    for (std::size_t part = kFirstPart;; part *= 2) {
        const std::string_view formatted(text.c_str());
        const bool all = complete && part >= formatted.size();
        bool neededTheEnd = false;
        message = MaskSecrets(all ? quon::base::trace_message_text(formatted)
                                  : quon::base::trace_text_of_beginning(formatted.substr(0, part)),
                              kMessageBufferSize - 1, &neededTheEnd);
        if (all || !neededTheEnd) break;
        if (!complete) {
            text.assign(static_cast<std::size_t>(length) + 1, '\0');
            std::vsnprintf(text.data(), text.size(), format, whole);
            complete = true;
        }
    }
    va_end(again);
    va_end(whole);
    message.resize(quon::base::trace_text_cut(message, kMessageBufferSize - 1));
    logger->LogTraceText(sourceFile, static_cast<std::uint32_t>(line), message);
}

void LogInPieces(const char* sourceFile, int line, std::string_view text, std::size_t piece) {
    CDebugLogger* logger = CDebugLogger::GetInstance();
    if (logger == nullptr || piece == 0) return;
    const std::string masked = MaskSecrets(quon::base::trace_message_text(text));
    const std::string_view rest(masked);
    for (std::size_t at = 0; at < rest.size();) {
        // Pieces shorter than a character would take a byte of one each.
        const std::size_t size =
            std::max<std::size_t>(quon::base::trace_text_cut(rest.substr(at), piece), 1);
        logger->LogTraceText(sourceFile, static_cast<std::uint32_t>(line), rest.substr(at, size));
        at += size;
    }
}

std::string GetJsonStringMember(const cJSON* object, const char* name) {
    std::string result;
    const cJSON* member = cJSON_GetObjectItem(object, name);
    if (member == nullptr) return result;
    char* printed = cJSON_Print(member);
    if (printed == nullptr) return result;
    if (std::string_view(printed) != "null") result = StripQuotes(printed);
    cJSON_free(printed);
    return result;
}

std::string StripQuotes(const char* text) {
    std::string_view view(text == nullptr ? "" : text);
    if (view.size() >= 2 && view.front() == '"' && view.back() == '"')
        return std::string(view.substr(1, view.size() - 2));
    return std::string(view);
}

std::string RemoveSpacesAndNewlines(std::string text) {
    std::erase_if(text, [](char c) { return c == ' ' || c == '\r' || c == '\n'; });
    return text;
}

void ParseHttpHeaders(const std::string& block, std::map<std::string, std::string>& headers) {
    std::map<std::string, std::string> parsed;
    std::istringstream lines(block);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        parsed.emplace(TrimBlanksAndTabs(RemoveSpacesAndNewlines(line.substr(0, colon))),
                       TrimBlanksAndTabs(RemoveSpacesAndNewlines(line.substr(colon + 1))));
    }
    headers = std::move(parsed);
}

std::string DecimalToHexString(const std::string& text) {
    std::istringstream input(text);
    std::uint32_t value = 0;
    if (!(input >> value)) value = 0;
    char digits[16] = {};
    std::snprintf(digits, sizeof digits, "%04x", value);
    return digits;
}

std::string RedactHeaderValue(const std::string& name, const std::string& value) {
    return IsSecretHeader(name) ? std::string(kRedacted) : value;
}

std::string RedactHeaderBlock(const std::string& block) {
    std::string result;
    result.reserve(block.size());
    std::size_t start = 0;
    while (start < block.size()) {
        std::size_t end = block.find('\n', start);
        const std::size_t next = end == std::string::npos ? block.size() : end + 1;
        std::string_view line(block.data() + start, next - start);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && IsSecretHeader(line.substr(0, colon))) {
            result.append(line.substr(0, colon + 1));
            result.append(" ");
            result.append(kRedacted);
            // Keep the line end as it was.
            std::size_t lineEnd = line.size();
            while (lineEnd > colon + 1 && (line[lineEnd - 1] == '\n' || line[lineEnd - 1] == '\r'))
                --lineEnd;
            result.append(line.substr(lineEnd));
        } else {
            result.append(line);
        }
        start = next;
    }
    return result;
}

std::string RedactJsonSecrets(const std::string& body) {
    cJSON* document = cJSON_ParseWithLength(body.data(), body.size());
    if (document == nullptr) return body;
    std::string result = body;
    if (RedactSecretMembers(document)) {
        if (char* printed = cJSON_PrintUnformatted(document)) {
            result = printed;
            cJSON_free(printed);
        } else {
            result = kRedacted;
        }
    }
    cJSON_Delete(document);
    return result;
}
