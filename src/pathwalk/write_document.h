// Writing a document of the run's (a result, an inventory, the rollback
// list) into a folder where installers ran: never through what stands at its
// name. It is written whole beside the name under a fresh one, made there
// (O_EXCL), and renamed over the name, so that a link, a hard link to a file
// elsewhere, a FIFO or a device standing there is replaced, and a folder or
// a mount point is refused; nothing outside the folder is written.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace quon::pathwalk {

// Makes and opens for writing (close-on-exec) a file beside the entry `name`
// of the opened `folder` under a fresh hidden name, left in `made`: one that
// nothing stood at (O_EXCL, no link followed). -1 with errno set otherwise.
int open_fresh_beside(int folder, const std::string& name, mode_t mode, std::string& made);

// Where a write of a document failed: at making the file (beside its name,
// or when it is put in place under the name), or at writing its bytes (a
// write, or the close that a file system may report a failed write at).
enum class WriteFailure { None, Making, Writing };

// Writes `bytes` as the entry `name` (one component) of the opened `folder`
// (AT_FDCWD: the working folder), made with `mode` before the umask. Empty
// when it was written whole, closed without an error and renamed; else the
// cause in words, and nothing of the attempt is left. `failed`, when given,
// says where it failed.
std::string write_document(int folder, const std::string& name, std::string_view bytes,
                           mode_t mode = 0666, WriteFailure* failed = nullptr);

// write_document for `path`: in the held extraction folder when `path` names
// an entry of it (below_extraction_folder), else in the folder that holds
// it, reached as named.
std::string write_document_named(const std::string& path, std::string_view bytes,
                                 mode_t mode = 0666, WriteFailure* failed = nullptr);

// Removes the file (not a folder) `path`, reached as write_document_named
// reaches it; a link there is removed itself. 0, or the system's error number.
int remove_named(const std::string& path);

}  // namespace quon::pathwalk
