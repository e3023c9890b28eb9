// Path, file and text helpers of the runner. They never report failure as an
// error value: a path that cannot be represented becomes the empty text and a
// file that cannot be created is ignored. delete_file_in_dir is the one exception.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "pathwalk/read_below.h"
#include "pathwalk/xml_escape.h"

namespace quon {

// The path as UTF-8 text; empty when it is not valid UTF-8.
std::string path_to_text(const std::filesystem::path& path);

// folder/name ("/" added unless the folder ends with one; an absolute name
// replaces the folder), through path_to_text.
std::string join_path(std::string_view folder, std::string_view name);

// True when the path's metadata cannot be read (links followed); a path in
// the extraction folder is looked at through its descriptor.
bool path_does_not_exist(const std::string& path);

// Makes folder/name an empty file (0666 before the umask), replacing whatever
// stands at the name, never writing through it (pathwalk/write_document.h).
// Failures are ignored.
void create_file_in_dir(std::string_view folder, std::string_view name);

// Removes folder/name (in the extraction folder through its descriptor).
// The run cannot go on without that: a failure prints and
// logs "Unable to delete file" with the system's error and returns false, and
// the caller ends its flow as failed, through the normal shut-down.
[[nodiscard]] bool delete_file_in_dir(std::string_view folder, std::string_view name);

// Removes one final "\n" and then one "\r" before it.
void trim_newline(std::string& text);

// The working directory; empty when unreadable or not UTF-8.
std::string get_current_dir();

// The running program's file name (through /proc/self/exe); empty on failure.
std::string get_exe_file_name();

// Writes all of `bytes` to the descriptor, resuming after interruptions and
// short writes; false on a write error, with errno set (ENOSPC for a write
// that took nothing).
bool write_whole(int fd, std::string_view bytes);

// Writes the text to standard output, after anything the C library holds for
// it. Only a reader that went away (EPIPE) ends console output for the rest of
// the run; after any other error (a full disk under a redirect, EAGAIN) the
// rest of this text is dropped and the next one is tried. False when the text
// did not go out whole.
bool write_console(std::string_view text);

// Writes the text and a newline to standard output at once, so console lines
// come before anything a child process writes to the same console. Once its
// reader has gone away the console is left alone; any other write error only
// loses that line (write_console).
void print_line(std::string_view text);

// The first executable regular file `name` in an absolute folder of the PATH
// text; empty when there is none. Relative entries are skipped: they would let
// the working directory (the extraction folder) decide what runs as root.
std::string find_in_path(const std::string& name, std::string_view path_variable);

// UTF-8 checks and repair: invalid sequences become U+FFFD.
bool is_valid_utf8(std::string_view text);

// ASCII case mapping (identities, options and FQDDs are ASCII; other bytes stay).
std::string to_lower_ascii(std::string_view text);
std::string to_upper_ascii(std::string_view text);
std::string to_utf8_lossy(std::string_view text);

// The text in double quotes, as the debug lines show texts: a double quote,
// a backslash, \n, \r, \t and NUL as backslash escapes, every other control
// character (and DEL) as \u{hex}.
std::string quoted_debug(std::string_view text);

// The text escaped for a quoted XML attribute value (pathwalk/xml_escape.h).
using pathwalk::escape_xml_attribute;
using pathwalk::XmlTab;

// Texts from outside (archive member names, installer output, command-line
// values) must not forge log lines or reach a reader's terminal as control
// sequences. escape_outside_text writes every control character (C0, DEL, C1)
// and the line and paragraph separators U+2028 and U+2029 as a backslash escape
// ("\n", "\r", "\t", else "\u{hex}") and every byte that is not UTF-8 as
// "\x{hex}", so the result is valid one-line UTF-8.
std::string escape_outside_text(std::string_view text);
// The same for a whole log message, which may span lines: line feeds, tabs
// and the carriage return of a CR LF pair stay, everything else is escaped
// as escape_outside_text does.
std::string escape_log_text(std::string_view text);
// escape_log_text (of to_utf8_lossy of the text, with `lossy`) one unit at a
// time: appends the escape of the unit that starts at `at` to `out` and
// returns the unit's length. A unit is a UTF-8 sequence, a run of bytes that
// is not UTF-8, a CR LF pair or any other byte; a text cut between two units
// escapes as the whole would, so a bound counted on the escaped text never
// cuts an escape, a character or a CR LF pair in half.
std::size_t escape_log_unit(std::string_view text, std::size_t at, bool lossy, std::string& out);

// escape_log_text (of to_utf8_lossy of the text, with `lossy`) for a text that
// comes in blocks: what add() and finish() return, put together, is what the
// whole text would give, wherever the blocks end (a UTF-8 sequence or a CR LF
// pair cut in two waits for the next block). It holds at most a few bytes of
// one block to the next.
class BlockEscaper {
  public:
    explicit BlockEscaper(bool lossy) : lossy_(lossy) {}
    // The escaped text of the bytes that no later block can change.
    std::string add(std::string_view block);
    // The escaped text of the bytes held back, at the text's end.
    std::string finish();
    // add() and finish() for a caller that escapes unit by unit: the bytes
    // no later block can change, and at the end the bytes held back, as
    // they are.
    std::string settle(std::string_view block);
    std::string take_held();

  private:
    std::string escaped(std::string_view bytes) const;

    bool lossy_;
    std::string held_;
};

// The program's own files (lock, logs) are reached through the folder walk of
// pathwalk/folder_walk.h: a symbolic link among the folders is followed only
// when root alone could have made or replaced it, and the file itself is never
// a link.
//
// Opens the folder holding the last component of `path` (O_PATH) that way and
// leaves that component in `leaf`; -1 with errno set otherwise, and with `why`
// given, the reason in words naming the folder where the walk stopped.
int open_folder_of(const std::string& path, std::string& leaf, std::string* why = nullptr);
// Opens `path` with `flags` only when it names a regular file (with O_CREAT
// it may also be created), reached as above and not itself a link. -1 with
// errno set otherwise: ELOOP for a refused link, EINVAL for a file that is not
// regular. With `why` given, the reason in words: the folder walk's, or the
// file's own ("it is a symbolic link", "it is not a regular file", the
// system's reason).
int open_regular_no_follow(const std::string& path, int flags, mode_t mode = 0,
                           std::string* why = nullptr);
// open_folder_of for a path the user named (a user log): the folders on the
// way are resolved as the kernel resolves them, every link followed, since
// the user chose the path (the folder walk's rule for named paths).
int open_folder_of_as_named(const std::string& path, std::string& leaf, std::string* why = nullptr);
// open_regular_no_follow for `name` in an open folder, with the file's own
// reason in `why`; a folder of -1 fails (EBADF).
int open_regular_at(int folder, const std::string& name, int flags, mode_t mode = 0,
                    std::string* why = nullptr);
// What a file that is not regular is: "a symbolic link", "a FIFO", ...
using pathwalk::file_kind;
// The one bounded reader of a file in blocks (pathwalk/read_below.h).
using pathwalk::for_each_file_block;
// Removes `path`, reached as above; a link under that name is removed itself.
bool unlink_no_follow(const std::string& path);

}  // namespace quon
