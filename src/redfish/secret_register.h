// The secrets the process holds: the Basic password and its base64 credential,
// and every access token handed out. Whatever carries them back (an answer
// body in any form, a header, a member of any name), a trace line never shows
// them: LogFormatted masks each as "<redacted>", on top of the redaction of
// secret JSON members and header names.
#pragma once

#include <string>

// Remembers a secret for the rest of the process; an empty text is ignored.
// Its JSON-escaped form is remembered too, for an answer that quotes it.
void RegisterSecret(const std::string& secret);

// `text` with every remembered secret replaced by "<redacted>", the longest
// first, so that no piece of a longer secret stays behind.
std::string MaskSecrets(std::string text);

// RFC 4648 base64 with padding: how HTTP Basic authentication sends
// "user:password".
std::string Base64Encode(const std::string& bytes);
