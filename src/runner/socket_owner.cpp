#include "runner/socket_owner.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/utility.h"
#include "netlink/netlink_walk.h"
#include "pathwalk/decimal.h"
#include "pathwalk/small_file.h"
#include "pathwalk/unique_fd.h"

namespace quon {
namespace {

using pathwalk::UniqueFd;

// A kernel that does not answer within this is not waited for longer.
constexpr time_t kReceiveSeconds = 2;
constexpr std::size_t kReceiveBytes = 32768;
// /proc/net/unix: one line per socket, a hundred bytes and a name each; the
// table of a busy host is a few megabytes at most.
constexpr std::size_t kMaxTableBytes = 64u << 20;

// The lower of two owners: root's claim is the one that counts.
void note_owner(std::optional<uid_t>& owner, uid_t uid) {
    owner = owner ? std::min(*owner, uid) : uid;
}

// What the diagnostics found: the owners of the sockets under the name, or
// their inodes where the kernel named no owner.
struct Found {
    bool answered = false;  // the dump ran to its end
    std::optional<uid_t> owner;
    std::vector<ino_t> unowned;
};

Found diagnose(const std::string& name) {
    Found found;
    UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd.valid()) return found;
    const timeval limit{kReceiveSeconds, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.request.sdiag_family = AF_UNIX;
    message.request.udiag_states = ~0u;
    message.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_UID;
    if (::send(fd.get(), &message, sizeof message, 0) != static_cast<ssize_t>(sizeof message))
        return found;

    // The name as the kernel reports it: the NUL byte, then the name.
    std::string wanted(1, '\0');
    wanted += name;
    std::vector<std::uint8_t> buffer(kReceiveBytes);
    bool done = false, failed = false;
    while (!done) {
        const ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return found;  // a time-out or an error: no full answer
        const std::span<const std::uint8_t> datagram(buffer.data(), static_cast<std::size_t>(n));
        for (const netlink::Message& message : netlink::WalkMessages(datagram)) {
            // An error (no diagnostics for UNIX sockets) ends the dump
            // without an answer.
            failed = failed || message.type == NLMSG_ERROR;
            done = done || message.type == NLMSG_DONE || message.type == NLMSG_ERROR;
            if (done || message.type != SOCK_DIAG_BY_FAMILY) continue;
            unix_diag_msg socket{};
            if (!netlink::CopyOut(message.payload, socket)) continue;
            const std::size_t at = NLMSG_ALIGN(sizeof socket);
            if (message.payload.size() < at) continue;
            bool named = false;
            std::optional<uid_t> uid;
            for (const netlink::Attribute& attribute :
                 netlink::WalkAttributes(message.payload.subspan(at))) {
                if (attribute.type == UNIX_DIAG_NAME)
                    named = std::string_view(reinterpret_cast<const char*>(attribute.value.data()),
                                             attribute.value.size()) == wanted;
                std::uint32_t owner = 0;
                if (attribute.type == UNIX_DIAG_UID && netlink::CopyOut(attribute.value, owner))
                    uid = owner;
            }
            if (!named) continue;
            if (uid)
                note_owner(found.owner, *uid);
            else
                found.unowned.push_back(socket.udiag_ino);
        }
    }
    found.answered = !failed;
    return found;
}

// The owners of the sockets with these inodes, found among the descriptors
// of every process: each link reads "socket:[<inode>]", and the socket it
// leads to is owned by the user who made it.
std::optional<uid_t> owner_among_descriptors(const std::vector<ino_t>& inodes) {
    std::optional<uid_t> owner;
    if (inodes.empty()) return owner;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return owner;
    while (const dirent* process = ::readdir(proc)) {
        if (process->d_name[0] < '1' || process->d_name[0] > '9') continue;
        const std::string fds = std::string("/proc/") + process->d_name + "/fd";
        DIR* list = ::opendir(fds.c_str());
        if (list == nullptr) continue;  // ended meanwhile
        while (const dirent* entry = ::readdir(list)) {
            if (entry->d_name[0] == '.') continue;
            const std::string link = fds + "/" + entry->d_name;
            char target[64];
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
            if (n <= 0 || n >= static_cast<ssize_t>(sizeof target)) continue;
            const std::string_view text(target, static_cast<std::size_t>(n));
            if (text.substr(0, 8) != "socket:[" || text.back() != ']') continue;
            ino_t inode = 0;
            if (!pathwalk::parse_decimal(text.substr(8, text.size() - 9), inode)) continue;
            if (std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) continue;
            struct stat st {};
            if (::stat(link.c_str(), &st) == 0 && st.st_ino == inode) note_owner(owner, st.st_uid);
        }
        ::closedir(list);
    }
    ::closedir(proc);
    return owner;
}

bool all_of(std::string_view text, std::size_t length, const char* digits) {
    return text.size() == length && text.find_first_not_of(digits) == std::string_view::npos;
}

// The inode of a /proc/net/unix line naming the abstract `name`: the kernel's
// columns "Num: RefCount Protocol Flags Type St Inode Path", the path "@"
// and the name; nullopt for any other line. The table shows a line end in a
// name as it is, so a name can hold what looks like a line of its own; held
// to the kernel's column widths, such a line leaves room for a one-digit
// inode alone, far below those of the sockets of a running system. The
// diagnostics, which report names and inodes apart, come first all the same.
std::optional<ino_t> table_inode(std::string_view line, const std::string& name) {
    constexpr const char* kHex = "0123456789abcdefABCDEF";
    std::vector<std::string_view> fields;
    for (int i = 0; i < 7; ++i) {
        const std::size_t blank = line.find(' ');
        if (blank == std::string_view::npos) return std::nullopt;
        fields.push_back(line.substr(0, blank));
        line.remove_prefix(blank + 1);
    }
    if (line.size() != name.size() + 1 || line.front() != '@' || line.substr(1) != name)
        return std::nullopt;
    // The socket's address, "%pK": sixteen hex digits, zeros when hidden.
    if (fields[0].size() != 17 || fields[0].back() != ':' ||
        !all_of(fields[0].substr(0, 16), 16, kHex) || !all_of(fields[1], 8, kHex) ||
        !all_of(fields[2], 8, kHex) || !all_of(fields[3], 8, kHex) || !all_of(fields[4], 4, kHex) ||
        !all_of(fields[5], 2, kHex))
        return std::nullopt;
    ino_t inode = 0;
    if (!pathwalk::parse_decimal(fields[6], inode)) return std::nullopt;
    return inode;
}

}  // namespace

std::optional<uid_t> abstract_name_owner_by_diagnostics(const std::string& name) {
    const Found found = diagnose(name);
    if (!found.answered) return std::nullopt;
    std::optional<uid_t> owner = found.owner;
    // A kernel that names no owners: the descriptors tell.
    if (const auto more = owner_among_descriptors(found.unowned)) note_owner(owner, *more);
    return owner;
}

std::optional<uid_t> abstract_name_owner_by_proc(const std::string& name) {
    // The kernel's own file, not one of the program's: opened as it is.
    const std::optional<std::string> read = pathwalk::read_and_close_small(
        ::open("/proc/net/unix", O_RDONLY | O_CLOEXEC), kMaxTableBytes);
    if (!read) return std::nullopt;
    const std::string& table = *read;
    std::vector<ino_t> inodes;
    std::size_t start = 0;
    while (start < table.size()) {
        std::size_t end = table.find('\n', start);
        if (end == std::string::npos) end = table.size();
        if (const auto inode =
                table_inode(std::string_view(table).substr(start, end - start), name))
            inodes.push_back(*inode);
        start = end + 1;
    }
    return owner_among_descriptors(inodes);
}

std::optional<uid_t> abstract_name_owner(const std::string& name) {
    if (const auto owner = abstract_name_owner_by_diagnostics(name)) return owner;
    return abstract_name_owner_by_proc(name);
}

}  // namespace quon
