// Writing a document of the run's (a result, an inventory, the rollback
// list) into a folder where installers ran: never through what stands at its
// name. It is written whole beside the name under a fresh one, made there
// (O_EXCL), and renamed over the name, so that a link, a hard link to a file
// elsewhere, a FIFO or a device standing there is replaced, and a folder or
// a mount point is refused; nothing outside the folder is written.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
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

// Puts `bytes` in place as the entry `name` of the opened `folder` through
// the file `fd` that was made beside it as `aside`: writes them whole, closes
// `fd` (always) and renames `aside` over `name`, so that a reader finds the
// old content or the new, never a part. 0 when all of it went, a failure that
// the file system reports only at the close (NFS) included; else the error
// number, and `aside` is removed. `failed`, when given, says where it failed.
int write_and_rename_over(int folder, int fd, const std::string& aside, const std::string& name,
                          std::string_view bytes, WriteFailure* failed = nullptr);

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

// A log opened by open_log_named: its descriptor (-1: none, with the cause
// in words in `cause`), and what stood at its name and was replaced, in
// words ("a FIFO", "a hard link of a file with 2 names"; empty for nothing,
// or a plain file of one name).
struct OpenedLog {
    int fd = -1;
    std::string replaced;
    std::string cause;
};

// Opens for writing (close-on-exec) the log `path`, reached as
// write_document_named reaches it, without writing through what stands at
// its name: the regular file of one name there when `keep` accepts it (its
// metadata), opened to append; else a new file made with `mode` beside the
// name (open_fresh_beside) and renamed over it at once, so that a link, a
// hard link to a file elsewhere, a FIFO or a device there is replaced,
// neither written through nor waited on. A folder or a mount at the name is
// refused.
OpenedLog open_log_named(const std::string& path, mode_t mode,
                         const std::function<bool(const struct stat&)>& keep = {});

// Removes the file (not a folder) `path`, reached as write_document_named
// reaches it; a link there is removed itself. 0, or the system's error number.
int remove_named(const std::string& path);

}  // namespace quon::pathwalk
