/*
 * Reads a process's /proc stat line into its state, parent, group, session and start time, and
 * writes and reads back the one-line "<id> <start>" stamp that a later run compares. The stat
 * parse looks only past the last ")" and counts its fields from there.
 */
#include "pathwalk/process_stamp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "pathwalk/decimal.h"
#include "pathwalk/small_file.h"

namespace quon::pathwalk {
namespace {

// The command name holds at most 15 bytes of anything, the rest are numbers.
constexpr std::size_t kMaxStatBytes = 4096;
// Fields after the command name: state first, the parent second, the process
// group third, the session fourth, the start time twentieth.
constexpr std::size_t kStateField = 0;
constexpr std::size_t kParentField = 1;
constexpr std::size_t kGroupField = 2;
constexpr std::size_t kSessionField = 3;
constexpr std::size_t kStartField = 19;

}  // namespace

std::optional<ProcessStat> read_process_stat(pid_t pid) {
    const std::string path =
        pid == 0 ? "/proc/self/stat" : "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    const auto text = read_and_close_small(fd, kMaxStatBytes);
    if (!text) return std::nullopt;
    // The last ")" is taken because the command name may itself hold ")" or blanks: in "12 (a) b)
    // S 1 ...", rest becomes " S 1 ...".
    const std::size_t close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(*text).substr(close + 1);
    std::string_view fields[kStartField + 1];
    std::size_t count = 0;
    // Splits on runs of blanks and keeps only the first twenty fields, state through start time; a
    // text that ends sooner leaves count short and is refused below.
    while (count < std::size(fields)) {
        const std::size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
        fields[count++] = rest.substr(0, end);
        rest.remove_prefix(end);
    }
    ProcessStat stat;
    // A state longer than one character, or a negative parent, group or session, is text the
    // kernel does not write, so nothing is returned.
    if (count < std::size(fields) || fields[kStateField].size() != 1 ||
        !parse_decimal(fields[kParentField], stat.parent) || stat.parent < 0 ||
        !parse_decimal(fields[kGroupField], stat.group) || stat.group < 0 ||
        !parse_decimal(fields[kSessionField], stat.session) || stat.session < 0 ||
        !parse_decimal(fields[kStartField], stat.start))
        return std::nullopt;
    stat.state = fields[kStateField].front();
    return stat;
}

std::string format_stamp(const ProcessStamp& stamp) {
    return std::to_string(stamp.id) + " " + std::to_string(stamp.start) + "\n";
}

std::optional<ProcessStamp> parse_stamp(std::string_view text) {
    // "123 456\n" passes, while "123 456" without its line end, an empty text or one over 64 bytes
    // is refused before any number is parsed.
    if (text.size() > kMaxStampBytes || text.empty() || text.back() != '\n') return std::nullopt;
    const std::string_view line = text.substr(0, text.size() - 1);
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    ProcessStamp stamp;
    if (!parse_decimal(line.substr(0, blank), stamp.id) ||
        !parse_decimal(line.substr(blank + 1), stamp.start))
        return std::nullopt;
    return stamp;
}

}  // namespace quon::pathwalk
