// Numbered message texts from a message-compiler style catalogue (UTF-16LE).
// Parsed catalogues stay cached for the process, one per file and language.
#pragma once

#include "base/VXString.h"
#include "base/VXUString.h"

class VXMessageFile {
  public:
    // An empty language means "en". Reads and parses the file unless cached; an
    // unreadable file caches an empty table.
    VXMessageFile(const VXString& file, const VXString& language);
    virtual ~VXMessageFile();

    // The message with "%n" as a newline and "%1".."%count" replaced by the
    // `count` following NUL-terminated wide texts; empty when unknown.
    VXUString FormatMessage(int id, int count, ...) const;

  private:
    VXString m_key;
};
