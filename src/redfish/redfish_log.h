// The Redfish library's one trace function and its small text helpers. Every
// unit of the library writes its trace lines through LogFormatted into the
// base library's process-wide debug logger, passing its own source file and
// line.
#pragma once

#include <map>
#include <string>
#include <string_view>

struct cJSON;

// Formats like printf, escapes the message as the trace writes it
// (trace_text.h), masks the registered secrets (secret_register.h) in that
// text as far as its cut at 4095 characters reaches (a copy that begins before
// the cut masked whole), cuts it there (not inside a character) and hands it
// to the debug logger, which writes it as it is: what reaches the file is
// masked. Writes nothing while the logger is closed.
void LogFormatted(const char* sourceFile, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Writes `text` as LogFormatted writes a message, escaped and masked whole
// and once, in consecutive trace lines of at most `piece` characters each
// (none cut inside a character), so that a secret split over two lines is
// masked too: for texts longer than one line.
void LogInPieces(const char* sourceFile, int line, std::string_view text, std::size_t piece);

// The member (name compared without case) printed by cJSON, with one pair of
// enclosing quotes removed; empty for an absent, null or unprintable member.
std::string GetJsonStringMember(const cJSON* object, const char* name);

// Removes one pair of enclosing double quotes; any other text stays as it is.
std::string StripQuotes(const char* text);

// Removes every blank, carriage return and line feed.
std::string RemoveSpacesAndNewlines(std::string text);

// Replaces `headers` with the "name: value" lines of the block; the first
// occurrence of a name wins, blanks and line ends are removed from both parts,
// and tabs around them.
void ParseHttpHeaders(const std::string& block, std::map<std::string, std::string>& headers);

// The leading decimal number of the text as at least four lower-case
// hexadecimal digits; "0000" when the text does not start with a number.
std::string DecimalToHexString(const std::string& text);

// Secrets never reach a trace line: the value of "Authorization" (request)
// and of "Set-Cookie" and "X-Auth-Token" (response), names compared without
// case, comes back as "<redacted>"; any other value unchanged.
std::string RedactHeaderValue(const std::string& name, const std::string& value);
// A raw header block (status and header lines with their line ends) with the
// values of those headers replaced by "<redacted>".
std::string RedactHeaderBlock(const std::string& block);

// A JSON body with the string values of members whose name holds "password"
// or "token" (without case, at any depth) replaced by "<redacted>", printed
// compactly; a text that is not JSON comes back unchanged.
std::string RedactJsonSecrets(const std::string& body);

// Shorthand for the library's trace lines: the caller's file and line.
#define REDFISH_LOG(...) LogFormatted(__FILE__, __LINE__, __VA_ARGS__)
