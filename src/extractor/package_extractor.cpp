#include "extractor/package_extractor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/logger.h"
#include "core/package_file.h"
#include "core/run_stop.h"
#include "core/utility.h"
#include "extractor/inside_folder.h"
#include "pathwalk/unique_fd.h"

namespace quon {
namespace {

using quon::pathwalk::UniqueFd;

// The writes go out in 8 KiB blocks; decoding runs on larger blocks, which
// keeps the decoders' per-call overhead small.
constexpr std::size_t kWriteBlock = 8u << 10;
constexpr std::size_t kDecodeBlock = 256u << 10;
// Larger members are decoded and written on two threads at once, so copying
// into the page cache overlaps with decompression.
constexpr std::uint64_t kOverlapFrom = 4u << 20;
constexpr std::size_t kOverlapBuffers = 3;

struct Failure {
    std::string text;
    std::string member;  // the archive member being extracted, if any
};

class UmaskGuard {
  public:
    explicit UmaskGuard(mode_t mask) : previous_(::umask(mask)) {}
    ~UmaskGuard() { ::umask(previous_); }

  private:
    mode_t previous_;
};

std::string system_error(const std::string& what, int err) {
    return what + ": " + std::strerror(err);
}

// Opens (creating when missing) each directory of `parts[0..count)` below
// `root`, never following a link.
std::optional<UniqueFd> open_dirs(int root, const std::vector<std::string>& parts,
                                  std::size_t count, Failure& failure) {
    // Close-on-exec from the start: an installer started on another thread
    // must not inherit the destination.
    UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!current.valid()) {
        failure.text = system_error("cannot open destination", errno);
        return std::nullopt;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const char* part = parts[i].c_str();
        if (::mkdirat(current.get(), part, 0777) != 0 && errno != EEXIST) {
            failure.text = system_error("cannot create directory " + parts[i], errno);
            return std::nullopt;
        }
        UniqueFd next(
            ::openat(current.get(), part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) {
            failure.text = system_error("cannot open directory " + parts[i], errno);
            return std::nullopt;
        }
        current = std::move(next);
    }
    return current;
}

bool write_all(int fd, const char* data, std::size_t size, Failure& failure) {
    while (size > 0) {
        const std::size_t block = std::min(size, kWriteBlock);
        const ssize_t n = ::write(fd, data, block);
        if (n < 0) {
            if (errno == EINTR) continue;
            failure.text = system_error("write failed", errno);
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Writes blocks handed over by the decoding thread, in order, on its own thread.
class OverlappedWriter {
  public:
    explicit OverlappedWriter(int fd) : fd_(fd) {
        for (std::size_t i = 0; i < kOverlapBuffers; ++i) free_.emplace_back(kDecodeBlock);
        thread_ = std::thread([this] { drain(); });
    }
    ~OverlappedWriter() { finish(); }

    // A buffer to decode into; empty when the writer has failed.
    std::vector<char> take() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !free_.empty() || failed_; });
        if (failed_) return {};
        std::vector<char> buffer = std::move(free_.front());
        free_.pop_front();
        return buffer;
    }
    void give(std::vector<char> buffer, std::size_t size) {
        std::lock_guard lock(mutex_);
        full_.push_back({std::move(buffer), size});
        changed_.notify_all();
    }
    // Waits for every block to be written; false when a write failed.
    bool finish() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
            changed_.notify_all();
        }
        if (thread_.joinable()) thread_.join();
        return !failed_;
    }
    const std::string& error() const { return failure_.text; }

  private:
    struct Block {
        std::vector<char> data;
        std::size_t size;
    };
    void drain() {
        for (;;) {
            Block block;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [this] { return !full_.empty() || done_; });
                if (full_.empty()) return;
                block = std::move(full_.front());
                full_.pop_front();
            }
            const bool ok = write_all(fd_, block.data.data(), block.size, failure_);
            std::lock_guard lock(mutex_);
            if (!ok) {
                failed_ = true;
                full_.clear();
                changed_.notify_all();
                return;
            }
            free_.push_back(std::move(block.data));
            changed_.notify_all();
        }
    }

    int fd_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<char>> free_;
    std::deque<Block> full_;
    bool done_ = false;
    bool failed_ = false;
    Failure failure_;
    std::thread thread_;
};

// Streams the member into the file; the first failure's text is left in
// `failure`. A run told to end stops at the next block, so that even one huge
// member holds it up for moments only.
bool copy_member(zip::MemberReader& reader, int fd, std::vector<char>& buffer, Failure& failure) {
    if (reader.entry().uncompressed_size < kOverlapFrom) {
        auto stop = zip::for_each_block(
            reader, buffer,
            [&](const char* data, std::size_t size) -> std::optional<zip::ZipError> {
                if (!write_all(fd, data, size, failure)) {
                    return zip::ZipError{zip::ZipErrorKind::Io, failure.text};
                }
                if (run_ending()) return zip::ZipError{zip::ZipErrorKind::Io, kExtractionStopped};
                return std::nullopt;
            });
        if (stop) failure.text = stop->text();
        return !stop;
    }
    OverlappedWriter writer(fd);
    for (;;) {
        if (run_ending()) {
            writer.finish();
            failure.text = kExtractionStopped;
            return false;
        }
        std::vector<char> block = writer.take();
        if (block.empty()) break;  // the writer failed
        auto got = reader.read(block);
        if (!got) {
            writer.finish();
            failure.text = got.error().text();
            return false;
        }
        if (got.value() == 0) break;
        writer.give(std::move(block), got.value());
    }
    if (!writer.finish()) {
        failure.text = writer.error();
        return false;
    }
    return true;
}

bool extract_file(const zip::Archive& archive, std::size_t index, int parent,
                  const std::string& leaf, std::vector<char>& buffer, Failure& failure) {
    const zip::Entry& entry = archive.entry(index);
    auto reader = archive.open_member(index);
    if (!reader) {
        failure.text = reader.error().text();
        return false;
    }
    UniqueFd file(
        ::openat(parent, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file.valid()) {
        failure.text = system_error("cannot create " + entry.name, errno);
        return false;
    }
    bool ok = copy_member(reader.value(), file.get(), buffer, failure);
    if (ok) {
        if (auto mode = entry.unix_mode(); mode && ::fchmod(file.get(), *mode & 0777) != 0) {
            failure.text = system_error("cannot set permissions of " + entry.name, errno);
            ok = false;
        }
    }
    if (ok && ::close(file.release()) != 0) {
        failure.text = system_error("cannot write " + entry.name, errno);
        ok = false;
    }
    if (!ok) {
        file.reset();
        ::unlinkat(parent, leaf.c_str(), 0);  // no partial file is left behind
    }
    return ok;
}

bool extract_member(const zip::Archive& archive, std::size_t index, int root,
                    std::unordered_set<std::string>& seen, std::vector<char>& buffer,
                    Failure& failure) {
    const zip::Entry& entry = archive.entry(index);
    failure.member = entry.name;
    // Looked at before every entry, whatever it is: a package of many folders
    // or empty files writes no block at which the stop would be seen.
    if (run_ending()) {
        failure.text = kExtractionStopped;
        return false;
    }
    auto parts = zip::member_components(entry.name);
    // Only a folder may stand for the destination itself ("./").
    if (!parts || (parts->empty() && !entry.is_dir())) {
        failure.text = "Invalid file path";
        return false;
    }
    if (entry.is_symlink()) {
        failure.text = "symbolic link refused: " + entry.name;
        return false;
    }
    if (!seen.insert(zip::component_path(*parts)).second) {
        failure.text = "path named twice: " + entry.name;
        return false;
    }
    // The destination keeps its own mode: whoever made the archive does not
    // choose who may reach the folder it is unpacked into.
    if (parts->empty()) return true;
    if (entry.is_dir()) {
        auto dir = open_dirs(root, *parts, parts->size(), failure);
        if (!dir) return false;
        if (auto mode = entry.unix_mode()) {
            // A folder made in a set-group-ID folder is set-group-ID itself,
            // so that what comes into it gets the group too; its stored mode
            // keeps that bit, as every other tool's extraction does.
            struct stat st {};
            if (::fstat(dir->get(), &st) != 0 ||
                ::fchmod(dir->get(), (*mode & 0777) | (st.st_mode & S_ISGID)) != 0) {
                failure.text = system_error("cannot set permissions of " + entry.name, errno);
                return false;
            }
        }
        return true;
    }
    auto parent = open_dirs(root, *parts, parts->size() - 1, failure);
    if (!parent) return false;
    return extract_file(archive, index, parent->get(), parts->back(), buffer, failure);
}

// Logs the failure, says it in `why`, and gives FailToExtract.
ExtractResult extraction_failed(const Failure& failure, const std::string& shown_as,
                                std::string* why) {
    // Member names come from the archive: escaped, they cannot forge log lines.
    QLOG(LogKind::DebugLog, "Failed " + escape_outside_text(failure.text));
    std::string where;
    if (!failure.member.empty()) where = " at member " + escape_outside_text(failure.member);
    where += ": " + escape_outside_text(failure.text);
    QLOG(LogKind::PackageAndSupportLogMarked, "Extraction of the package failed" + where);
    if (why != nullptr)
        *why =
            "Extraction of the package into " + escape_outside_text(shown_as) + " failed" + where;
    return ExtractResult::FailToExtract;
}

// Opens the package's archive and hands it to `into`, under PACKAGE_FILE's
// lock, with the log lines every extraction has.
ExtractResult extract_with(const std::function<ExtractResult(const zip::Archive&)>& into,
                           std::string* why) {
    PackageFileLock package;
    if (package.descriptor() < 0) {
        QLOG(LogKind::DebugLog, "Failed to get current exe path");
        if (why != nullptr) *why = "The package file cannot be opened";
        return ExtractResult::EexcPathFailed;
    }
    ExtractResult result;
    auto archive = zip::Archive::open(package.descriptor());
    if (!archive) {
        const std::string error = escape_outside_text(archive.error().text());
        QLOG(LogKind::DebugLog, "Failed to open " + package.path() + " : err " + error);
        const std::string cause = "The package's archive cannot be read: " + error;
        QLOG(LogKind::PackageAndSupportLogMarked, cause);
        if (why != nullptr) *why = cause;
        result = ExtractResult::FailToOpenArchive;
    } else {
        result = into(archive.value());
    }
    QLOG(LogKind::DebugLog, std::string("extracted! ") + extract_result_name(result));
    return result;
}

}  // namespace

const char* extract_result_name(ExtractResult result) {
    switch (result) {
        case ExtractResult::Success:
            return "Success";
        case ExtractResult::EexcPathFailed:
            return "EexcPathFailed";
        case ExtractResult::FailToOpenFile:
            return "FailToOpenFile";
        case ExtractResult::FailToOpenArchive:
            return "FailToOpenArchive";
        case ExtractResult::NotADirectory:
            return "NotADirectory";
        case ExtractResult::FailToExtract:
            return "FailToExtract";
        case ExtractResult::FileNotFOund:
            return "FileNotFOund";
    }
    return "Unknown";
}

const char* extract_result_text(ExtractResult result) {
    switch (result) {
        case ExtractResult::Success:
            return "QAF extraction Successfull";
        case ExtractResult::EexcPathFailed:
            return "Failed to get the Executable Path";
        case ExtractResult::FailToOpenFile:
            return "Failed to Open the QAF File";
        case ExtractResult::FailToOpenArchive:
            return "Failed to Open the Archived File";
        case ExtractResult::NotADirectory:
            return "Destination is not a Directory";
        case ExtractResult::FailToExtract:
            return "Failed to Extract the QAF";
        case ExtractResult::FileNotFOund:
            return "File not found inside the QAF";
    }
    return "Failed to Extract the QAF";
}

ExtractResult extract_archive_into(const zip::Archive& archive, int folder,
                                   const std::string& shown_as, std::string* why) {
    Failure failure;
    bool ok = true;
    {
        // Only the owner may see the files while they are written; stored
        // permissions are set explicitly afterwards.
        UmaskGuard mask(077);
        std::unordered_set<std::string> seen;
        std::vector<char> buffer(kDecodeBlock);
        for (std::size_t i = 0; ok && i < archive.size(); ++i) {
            ok = extract_member(archive, i, folder, seen, buffer, failure);
        }
    }
    if (!ok) return extraction_failed(failure, shown_as, why);
    QLOG(LogKind::DebugLog, "file extracted successfully at " + escape_outside_text(shown_as));
    return ExtractResult::Success;
}

ExtractResult extract_package(const std::string& destination, std::string* why) {
    return extract_with(
        [&](const zip::Archive& archive) {
            // The folder was made for this (a fresh one, or the user's empty
            // one) and is never a link itself.
            const UniqueFd folder(open_folder_itself(destination));
            if (folder.valid())
                return extract_archive_into(archive, folder.get(), destination, why);
            const int error = errno;
            struct stat st {};
            const bool found = ::stat(destination.c_str(), &st) == 0;
            if (!found || !S_ISDIR(st.st_mode)) {
                QLOG(LogKind::DebugLog,
                     "error : It is not a directory : " + escape_outside_text(destination) + "\n");
                if (why != nullptr)
                    *why = escape_outside_text(destination) + ": " +
                           std::strerror(found ? ENOTDIR : errno);
                return ExtractResult::NotADirectory;
            }
            return extraction_failed({system_error("cannot open " + destination, error), {}},
                                     destination, why);
        },
        why);
}

ExtractResult extract_package(int folder, const std::string& shown_as, std::string* why) {
    return extract_with(
        [&](const zip::Archive& archive) {
            return extract_archive_into(archive, folder, shown_as, why);
        },
        why);
}

zip::Expected<zip::MemberReader> open_version_txt(const zip::Archive& archive) {
    return archive.open_member(std::string_view("Version.txt"));
}

}  // namespace quon
