// The secrets the process holds: the Basic password and its base64 credential,
// and every access token handed out. Whatever carries them back (an answer
// body in any form, a header, a member of any name), a trace line never shows
// them: LogFormatted masks each as "<redacted>" in the text as the trace
// writes it, on top of the redaction of secret JSON members and header names.
#pragma once

#include <string>
#include <string_view>

// Remembers a secret for the rest of the process; an empty text is ignored.
// With it the text it holds once the escapes it is typed with are read
// (SecretMasker::Decoded), which escaping turns back into the secret.
void RegisterSecret(const std::string& secret);

// `text` with every remembered secret replaced by "<redacted>" wherever it
// stands as it is, escaped as JSON writes it (in whatever mix of escapes, also
// JSON quoted in JSON, up to six times over) or as the trace escapes it;
// overlapping copies become one "<redacted>", and a "<redacted>" the text
// holds stays one. At most the first `limit`
// characters of that result: the text is read only as far as they need, in
// time linear in what is read. `needed_the_end`, if given, tells whether the
// result depends on where the text ends (false: a text that goes on after
// `text` gives the same result).
std::string MaskSecrets(std::string_view text, std::size_t limit = std::string::npos,
                        bool* needed_the_end = nullptr);

// RFC 4648 base64 with padding: how HTTP Basic authentication sends
// "user:password".
std::string Base64Encode(const std::string& bytes);
