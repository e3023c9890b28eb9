/*
 * Loads message catalogues, UTF-16 text files of numbered records with per-language texts, and
 * formats their messages with positional arguments. Each VXMessageFile keeps only a key of file
 * name and language; the parsed table lives in a process-wide cache filled by the first instance
 * built for that key, so FormatMessage works through the cache and never rereads the file.
 * SplitRecords cuts the text into records, then ParseRecord extracts each ID and the text of the
 * chosen language.
 */
#include "base/VXMessageFile.h"

#include <cstdarg>
#include <map>
#include <string>
#include <vector>

#include "base/VXPlatform.h"
#include "base/VXTextAlgorithms.h"
#include "base/testing_hooks.h"

namespace {

using MessageTable = std::map<int, VXUString>;

// Orders cache keys by case-sensitive comparison, so "Msg_en" and "msg_en" are separate entries.
struct KeyLess {
    bool operator()(const VXString& left, const VXString& right) const {
        return left.Compare(right, kVXCompareCaseSensitive) < 0;
    }
};

// Lives for the whole process; the library side uses it from one thread.
std::map<VXString, MessageTable, KeyLess>& Cache() {
    static std::map<VXString, MessageTable, KeyLess> cache;
    return cache;
}

bool IsSkippedLine(const std::wstring& line) {
    // Lines of at most one character, such as a lone "\r" left by the newline split, are skipped;
    // a line like ";a;b" is kept as content.
    if (line.size() <= 1) return true;
    // A comment: its only ";" is its first character.
    return line[0] == L';' && line.find(L';', 1) == std::wstring::npos;
}

// Records are separated by lines that begin with "."; see the catalogue format.
std::vector<std::wstring> SplitRecords(const VXUString& text) {
    std::vector<VXUString> lines;
    text.Tokenize(VXUString(L"\n"), lines);
    std::vector<std::wstring> records;
    std::wstring current;
    const std::size_t count = lines.size();
    for (std::size_t i = 0; i < count; ++i) {
        // Lines keep their trailing '\r' because only "\n" is split on; ParseRecord relies on it
        // to find the end of each field.
        const std::wstring& line = lines[i];
        if (IsSkippedLine(line)) continue;
        if (line[0] != L'.') {
            current += line;
            continue;
        }
        // The look-ahead skips blank and comment lines but never reaches the last line. If a
        // MessageId line follows, the record ends here; otherwise the "." line is dropped and the
        // record continues.
        std::size_t next = i + 1;
        while (next + 1 < count && IsSkippedLine(lines[next])) ++next;
        // With five lines and "." at index 3, next is 4, the last line, so the collected record is
        // pushed and the rest ignored.
        if (next + 1 >= count) {
            // No further usable line before the last one.
            records.push_back(current);
            return records;
        }
        if (lines[next].find(L"MessageId=") != std::wstring::npos) {
            records.push_back(current);
            current.clear();
        }
        // The loop's increment then resumes at the looked-ahead line.
        i = next - 1;
    }
    return records;  // a record that no "." line ended is dropped
}

// Extracts the decimal ID after "MessageId=" up to the next '\r', and the text of a Language block
// matching the requested language or "en". Later matching blocks overwrite earlier ones: with
// blocks "de" then "en" and language "de", the English text is kept.
void ParseRecord(const std::wstring& record, const VXString& language, MessageTable& table) {
    static const std::wstring kMessageId = L"MessageId=";
    static const std::wstring kLanguage = L"Language=";
    const std::size_t idPos = record.find(kMessageId);
    if (idPos == std::wstring::npos) return;
    const std::size_t idStart = idPos + kMessageId.size();
    const std::size_t idEnd = record.find(L'\r', idStart);
    const std::wstring idText =
        record.substr(idStart, idEnd == std::wstring::npos ? std::wstring::npos : idEnd - idStart);
    const int id = static_cast<int>(vx::WideDecimalValue(idText.c_str()));

    bool matched = false;
    std::wstring message;
    std::size_t pos = record.find(kLanguage);
    while (pos != std::wstring::npos) {
        const std::size_t codeStart = pos + kLanguage.size();
        const std::size_t codeEnd = record.find(L'\r', codeStart);
        // A language code without a following '\r' ends the search, keeping any text already
        // matched.
        if (codeEnd == std::wstring::npos) break;
        const VXString code(record.substr(codeStart, codeEnd - codeStart).c_str());
        const std::size_t next = record.find(kLanguage, codeEnd);
        if (code.Compare(language, kVXCompareCaseSensitive) == 0 ||
            code.Compare(VXString("en"), kVXCompareCaseSensitive) == 0) {
            matched = true;
            // The text runs from after the code's '\r' to the next "Language=", so it keeps its
            // own '\r' characters, which FormatMessage removes.
            message = record.substr(
                codeEnd + 1, next == std::wstring::npos ? std::wstring::npos : next - codeEnd - 1);
        }
        pos = next;
    }
    if (matched) table.emplace(id, VXUString(message));  // the first record wins
}

void ReplaceFirst(std::wstring& text, const std::wstring& find, const std::wstring& with) {
    const std::size_t pos = text.find(find);
    if (pos != std::wstring::npos) text.replace(pos, find.size(), with);
}

}  // namespace

VXMessageFile::VXMessageFile(const VXString& file, const VXString& language) {
    // An empty language means "en", so "" and "en" share one cache entry.
    const VXString effective = language.empty() ? VXString("en") : language;
    m_key = file + "_" + effective;
    auto& cache = Cache();
    // Once a key is cached it is never reloaded; an unreadable file caches an empty table, so
    // later instances do not retry.
    if (cache.find(m_key) != cache.end()) return;
    MessageTable table;
    std::string bytes;
    if (vx::detail::ReadWholeFile(file, bytes)) {
        const VXUString text(vx::detail::DecodeUtf16AfterMark(bytes));
        for (const std::wstring& record : SplitRecords(text)) {
            ParseRecord(record, effective, table);
        }
    }
    cache.emplace(m_key, std::move(table));
}

VXMessageFile::~VXMessageFile() = default;

namespace quon::base::testing {

void reset_message_catalogues_for_testing() { Cache().clear(); }

}  // namespace quon::base::testing

// Looks up the message, removes every '\r', turns each "%n" into a line break, then replaces "%1"
// to "%count" with the variadic arguments, each of which must be a const wchar_t*. An unknown key
// or ID yields an empty string.
VXUString VXMessageFile::FormatMessage(int id, int count, ...) const {
    const auto& cache = Cache();
    const auto table = cache.find(m_key);
    if (table == cache.end()) return VXUString();
    const auto entry = table->second.find(id);
    if (entry == table->second.end()) return VXUString();

    std::wstring text;
    for (wchar_t ch : entry->second) {
        if (ch != L'\r') text.push_back(ch);
    }
    for (std::size_t pos = text.find(L"%n"); pos != std::wstring::npos;
         pos = text.find(L"%n", pos + 1)) {
        text.replace(pos, 2, L"\n");
    }
    va_list args;
    va_start(args, count);
    for (int i = 1; i <= count; ++i) {
        const wchar_t* argument = va_arg(args, const wchar_t*);
        // Twelve characters hold any int in decimal with sign and terminator.
        char number[12];
        vx::IntToText(i, number);
        // Only the first occurrence; "%1" also matches the start of "%10".
        ReplaceFirst(text, VXUString(std::string("%") + number),
                     argument != nullptr ? argument : L"");
    }
    va_end(args);
    return VXUString(text);
}
