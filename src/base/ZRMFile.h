// A file or directory named by its path, and file-system helpers. Paths use "/"
// and reach the system calls in their UTF-8 form.
#pragma once

#include <cstdint>
#include <vector>

#include "base/ZRMString.h"
#include "base/ZRMTime.h"

class ZRMFile {
  public:
    ZRMFile();
    // Keeps the path up to its first NUL unit.
    ZRMFile(const ZRMString& path);
    ZRMFile(const ZRMFile& other);
    ZRMFile& operator=(const ZRMFile& other);
    virtual ~ZRMFile();

    ZRMString GetPath() const;
    int SetPath(const ZRMString& path);
    // True when the status of the path can be read (symbolic links followed).
    bool Exists() const;

    bool operator==(const ZRMFile& other) const;
    bool operator!=(const ZRMFile& other) const;
    bool HasPath() const;

    // Updates the times of an existing file that is not a directory.
    bool Touch() const;
    // Entries of a directory (without "." and ".."), else the size in bytes.
    std::uint64_t GetSize() const;
    bool IsEmpty() const;
    // A file is removed; of a directory only its direct entries are removed (false).
    bool Delete() const;
    bool IsValidPath() const;

    ZRMString GetDirectory(bool withSeparator) const;
    ZRMString GetFileName() const;
    ZRMString GetBaseName() const;
    ZRMString GetExtension() const;
    bool SetFileName(const ZRMString& name);
    bool Append(const ZRMString& name);
    bool RemoveFileName();
    bool SetExtension(const ZRMString& extension);
    bool HasValidFileName() const;
    bool ParentExists() const;

    // Mode 0775; recursive creates every missing directory along the path.
    bool CreateDirectory(bool recursive) const;
    bool Create(bool createParents) const;
    // Renames the file within its directory; this object keeps its path.
    bool Rename(const ZRMString& name) const;
    // Truncates the target and copies every byte.
    bool CopyTo(const ZRMFile& target, bool failIfExists) const;
    // Deletes the source only after a complete copy.
    bool MoveTo(const ZRMFile& target, bool failIfExists) const;

    // No time is kept for a path: always a ZRMTime of 0.
    ZRMTime GetTime() const;
    // True when the path exists and `attribute` is 8.
    bool HasAttribute(int attribute) const;

  private:
    ZRMString m_path;
};

namespace zrm {

ZRMString GetPathSeparator();
// Backslash, "/", "?", "*", "<", double quote, ">", "|".
std::vector<ZRMString> GetInvalidNameCharacters();
// The running program's path; without the file name, its directory.
ZRMString GetExecutablePath(bool withFileName);
bool IsDirectory(const ZRMString& path);
// removeItself: removes the empty directory; otherwise its direct entries.
bool RemoveDirectory(const ZRMFile& directory, bool removeItself);
// A new directory base/prefixXXXXXX with mode 0700; an empty path on failure.
ZRMFile CreateUniqueDirectory(const ZRMString& base, const ZRMString& prefix);
ZRMFile GetTempDirectory();
ZRMFile CreateTempDirectory();
// A new empty file directory/prefix<unique>.extension; an empty path on failure.
ZRMFile CreateTempFile(const ZRMString& directory, const ZRMString& prefix,
                       const ZRMString& extension);
ZRMFile CreateTempFile(const ZRMString& prefix, const ZRMString& extension);
// Appends the non-directory entries whose names match prefix*suffix (case
// ignored), or equal exactName (case ignored) when that is not empty.
void FindFiles(const ZRMString& directory, const ZRMString& prefix, const ZRMString& suffix,
               const ZRMString& exactName, std::vector<ZRMString>& list, bool fullPaths);
// Fetches url with wget into target (a directory receives the URL's last
// component). True when wget ran and reported success.
bool DownloadFile(const ZRMString& url, const ZRMFile& target);
// copyAll copies the whole tree; otherwise files are copied and subdirectories
// created, their content copied only with `recursive`.
bool CopyDirectory(const ZRMFile& source, const ZRMFile& target, bool copyAll, bool recursive);

}  // namespace zrm
