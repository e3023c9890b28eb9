/*
 * Turns the client's argument list into one ClientOptions record and reads the Basic password from
 * its file. ParseOptions sorts each argument into an option, an option's value or a plain word,
 * and fills the record as it goes. It then checks the combination: exactly one kind of
 * authentication, a user, password file and host with Basic, and a known operation word with the
 * right count of file words. ReadPasswordFile is called separately, with the passwordFile path
 * that ParseOptions filled.
 */
#include "redfish_client_options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>

namespace quon::client {
namespace {

// Operation words as typed on the command line; the key found is also kept as operationName.
const std::map<std::string, Operation> kOperations = {
    {"inventory", Operation::Inventory},
    {"update", Operation::Update},
    {"rollback", Operation::Rollback},
    {"reset", Operation::Reset},
    {"delete-jobs", Operation::DeleteJobs},
    {"lockdown", Operation::Lockdown},
    {"wait", Operation::Wait},
};

// The password file may be at most this long; a password is a line, not a file.
constexpr std::size_t kPasswordFileLimit = 4096;

// Accepts plain decimal digits only, at most ten of them, so strtoull cannot overflow: the
// largest, 9999999999, fits in 64 bits and is then compared with max. A sign, a space or empty
// text never passes. value is written even when the result is refused.
bool ParseUnsigned(const std::string& text, std::uint64_t max, std::uint64_t& value) {
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::strtoull(text.c_str(), nullptr, 10);
    return value <= max;
}

// Only the exact texts "0" and "1" pass; "01" or "true" are refused.
bool ParseFlag(const std::string& text, std::uint8_t& flag) {
    if (text != "0" && text != "1") return false;
    flag = text == "1" ? 1 : 0;
    return true;
}

}  // namespace

std::optional<ClientOptions> ParseOptions(const std::vector<std::string>& args,
                                          std::string& error) {
    ClientOptions options;
    bool basic = false;
    bool oauth = false;
    std::vector<std::string> words;
    // An argument not starting with "--" is a word (the operation and its file). Every option
    // except --oauth, --fast-sleeps and --password takes the next argument as its value, even one
    // that starts with "--". A repeated option overwrites its earlier value.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& name = args[i];
        if (name.rfind("--", 0) != 0) {
            words.push_back(name);
            continue;
        }
        if (name == "--oauth") {
            oauth = true;
            continue;
        }
        if (name == "--fast-sleeps") {
            options.fastSleeps = true;
            continue;
        }
        if (name == "--password") {
            error = "the password is read from a file only: use --password-file";
            return std::nullopt;
        }
        // Checked before the name is looked up, so an unknown option given last reports a missing
        // value rather than an unknown option.
        if (i + 1 >= args.size()) {
            error = name + " needs a value";
            return std::nullopt;
        }
        const std::string& value = args[++i];
        std::uint64_t number = 0;
        std::uint8_t flag = 0;
        auto seconds = [&](std::uint32_t& field) {
            if (!ParseUnsigned(value, std::numeric_limits<std::uint32_t>::max(), number)) {
                error = "bad " + name + " " + value;
                return false;
            }
            field = static_cast<std::uint32_t>(number);
            return true;
        };
        auto byte_flag = [&](std::uint8_t& field) {
            if (!ParseFlag(value, flag)) {
                error = name + " takes 0 or 1";
                return false;
            }
            field = flag;
            return true;
        };
        bool ok = true;
        if (name == "--host") {
            options.host = value;
        } else if (name == "--port") {
            ok = ParseUnsigned(value, 65535, number);
            if (ok) options.port = static_cast<std::uint32_t>(number);
            if (!ok) error = "bad --port " + value;
        } else if (name == "--interface") {
            options.interfaceName = value;
        } else if (name == "--basic") {
            basic = true;
            options.basicUser = value;
        } else if (name == "--password-file") {
            options.passwordFile = value;
        } else if (name == "--job-max-wait") {
            ok = seconds(options.wait.jobMaxWait);
        } else if (name == "--job-interval") {
            ok = seconds(options.wait.jobInterval);
        } else if (name == "--ready-max-wait") {
            ok = seconds(options.wait.readyMaxWait);
        } else if (name == "--ready-interval") {
            ok = seconds(options.wait.readyInterval);
        } else if (name == "--zm-ready-check") {
            ok = byte_flag(options.wait.zmReadyCheck);
        } else if (name == "--bmc-ready-check") {
            ok = byte_flag(options.wait.bmcReadyCheck);
        } else if (name == "--accept-starting") {
            std::uint8_t accept = 0;
            ok = byte_flag(accept);
            options.wait.acceptStartingTask = accept;
        } else if (name == "--trace") {
            options.traceFile = value;
        } else if (name == "--request-limit-ms") {
            // Zero is refused, so a limit that is given is at least one millisecond.
            ok = ParseUnsigned(value, std::numeric_limits<std::uint32_t>::max(), number) &&
                 number > 0;
            if (ok) options.requestLimitMs = static_cast<std::uint32_t>(number);
            if (!ok) error = "bad --request-limit-ms " + value;
        } else {
            error = "unknown option " + name;
            return std::nullopt;
        }
        if (!ok) return std::nullopt;
    }
    // True when both --basic and --oauth are given or when neither is.
    if (basic == oauth) {
        error = "give either --basic USER --password-file FILE or --oauth";
        return std::nullopt;
    }
    options.auth = basic ? AuthKind::Basic : AuthKind::OAuth;
    // --basic always sets basic, but an empty value ("--basic ''") leaves basicUser empty and is
    // caught here.
    if (basic && (options.basicUser.empty() || options.passwordFile.empty())) {
        error = "--basic needs a user name and --password-file";
        return std::nullopt;
    }
    if (!basic && !options.passwordFile.empty()) {
        error = "--password-file goes with --basic";
        return std::nullopt;
    }
    // Basic needs an explicit host; OAuth may leave host unset.
    if (basic && !options.host) {
        error = "--basic needs --host";
        return std::nullopt;
    }
    if (words.empty()) {
        error = "no operation given";
        return std::nullopt;
    }
    const auto operation = kOperations.find(words[0]);
    if (operation == kOperations.end()) {
        error = "unknown operation " + words[0];
        return std::nullopt;
    }
    options.operation = operation->second;
    options.operationName = operation->first;
    // Update and rollback take exactly one FILE word after the operation, and the rest take none:
    // "update fw.bin" gives two words and file "fw.bin", while "inventory x" is refused.
    const bool takesFile =
        options.operation == Operation::Update || options.operation == Operation::Rollback;
    if (words.size() != (takesFile ? 2u : 1u)) {
        error = takesFile ? words[0] + " takes one FILE" : words[0] + " takes no argument";
        return std::nullopt;
    }
    if (takesFile) options.file = words[1];
    return options;
}

std::optional<std::string> ReadPasswordFile(const std::string& path, std::string& error) {
    // Without O_NONBLOCK a FIFO would hold the open until a writer came; it
    // is refused below like any other file that is not a regular one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        error = "cannot open the password file " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    struct stat st {};
    // fstat on the descriptor checks the very file that was opened, not whatever the path names
    // later. O_NOFOLLOW has already refused a symbolic link as the last path component.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = "the password file " + path + " is not a regular file";
        return std::nullopt;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        error = "cannot read the password file " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // Any permission bit for group or others is refused, read-only ones included: 0640 and 0604
    // fail, while 0600 and 0400 pass.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        ::close(fd);
        error = "the password file " + path + " is open to group or others (chmod 600 it)";
        return std::nullopt;
    }
    std::string text;
    char buffer[512];
    // Stops once more than kPasswordFileLimit bytes are held, so it reads at most one buffer past
    // the limit. EINTR retries the read and zero ends it. A file of exactly 4096 bytes is
    // accepted.
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > kPasswordFileLimit) break;
    }
    ::close(fd);
    if (text.size() > kPasswordFileLimit) {
        error = "the password file " + path + " is too long";
        return std::nullopt;
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) {
        error = "the password file " + path + " holds no password";
        return std::nullopt;
    }
    return text;
}

}  // namespace quon::client
