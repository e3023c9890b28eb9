// A whole text file read into a wide text: UTF-16LE when it starts with FF FE,
// else UTF-8.
#pragma once

#include "base/VXException.h"
#include "base/VXString.h"
#include "base/VXUString.h"

class VXModule {
  public:
    explicit VXModule(const VXString& path);
    virtual ~VXModule();

  protected:
    VXString m_path;
};

class VXModuleFile : public VXModule {
  public:
    // Read as the library reads its files in the folder
    // (quon::base::open_library_file): a regular file only, never through a
    // link, never waited on. Throws VXException 6047 for a missing path, a
    // directory or a link, 6046 for anything else that is not read (a FIFO, a
    // device) or a file that cannot be opened.
    explicit VXModuleFile(const VXString& path);
    ~VXModuleFile() override;

    VXUString GetText() const;
    bool IsUnicode() const;

  private:
    VXUString m_text;
    bool m_unicode;
};

namespace vx {

// True for a readable regular file whose first bytes are FF FE.
bool IsUnicodeFile(const VXString& path);
// The UTF-16LE text after the two-byte mark, surrogate pairs joined; empty when
// the file cannot be opened.
VXUString ReadUnicodeFile(const VXString& path);

}  // namespace vx
