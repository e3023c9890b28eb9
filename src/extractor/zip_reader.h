// A small reader for the ZIP archive appended to the package file.
//
// The archive is found from the end of the file, so the executable image in
// front of it is ignored; offsets written relative to the archive's own start
// (a plain `cat exe archive.zip`) and offsets adjusted to the whole file
// (`zip -A`) are both accepted. Every record is parsed through bounds-checked
// views, and an archive whose records point outside the file, or whose end
// record disagrees with its central directory (its member counts, the
// directory's size or offset), is refused when it is opened. Member data is streamed through zlib
// (raw deflate), libbz2 and libzstd in bounded blocks, with the CRC-32 and both declared sizes
// checked, so memory stays small whatever the payload size.
//
// The reader does not own the descriptor and reads it only with pread, so the
// file offset is never moved; callers serialise use of a shared descriptor
// (PACKAGE_FILE's lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace quon::zip {

enum class ZipErrorKind : std::uint8_t {
    Io,              // the file could not be read
    InvalidArchive,  // malformed records, or records pointing outside the file
    Unsupported,     // encryption, an unknown method, multi-disk, ZIP64
    FileNotFound,    // no member of that name or index
    CorruptData,     // bad compressed stream, CRC-32 or size mismatch
};

struct ZipError {
    ZipErrorKind kind = ZipErrorKind::InvalidArchive;
    std::string message;

    const std::string& text() const { return message; }
};

// A value or the error that prevented it.
template <typename T>
class Expected {
  public:
    Expected(T value) : state_(std::move(value)) {}
    Expected(ZipError error) : state_(std::move(error)) {}

    bool ok() const { return std::holds_alternative<T>(state_); }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<T>(state_); }
    const T& value() const { return std::get<T>(state_); }
    T& operator*() { return value(); }
    T* operator->() { return &value(); }
    const ZipError& error() const { return std::get<ZipError>(state_); }

  private:
    std::variant<T, ZipError> state_;
};

inline constexpr std::uint16_t kMethodStored = 0;
inline constexpr std::uint16_t kMethodDeflate = 8;
inline constexpr std::uint16_t kMethodBzip2 = 12;
inline constexpr std::uint16_t kMethodZstd = 93;

// One central-directory entry. Offsets are absolute positions in the file.
struct Entry {
    std::string name;  // stored bytes, unchanged
    std::uint16_t version_made_by = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint32_t external_attributes = 0;
    std::uint64_t local_header_offset = 0;

    // A name ending in "/" is a directory.
    bool is_dir() const;
    bool is_symlink() const;
    // Unix mode with file-type bits: stored by a Unix-like host, or derived
    // from the MS-DOS attributes (0o40775 for a directory, 0o100664 for a file,
    // write bits removed for a read-only member). None when neither applies.
    std::optional<std::uint32_t> unix_mode() const;
};

// The components of the path a stored name stands for inside the
// destination: "." and empty components vanish and ".." steps back, so that
// "./a/b" and "a//b" stand for "a/b", and "./" (as `bsdtar --format zip`
// stores it first) for the destination itself, with no component. None for a
// name that is empty, absolute, carries a NUL or climbs above the destination.
std::optional<std::vector<std::string>> member_components(std::string_view name);
// Those components joined by "/": the path inside the destination, empty for
// the destination itself.
std::string component_path(const std::vector<std::string>& parts);

class MemberReader;

class Archive {
  public:
    // Reads the end record and the central directory of the archive at the
    // end of `fd`. The descriptor must stay open while the archive is used.
    static Expected<Archive> open(int fd);

    std::size_t size() const { return entries_.size(); }
    const Entry& entry(std::size_t index) const { return entries_.at(index); }
    const std::vector<Entry>& entries() const { return entries_; }
    // Case-sensitive lookup by the path a name stands for ("./Version.txt"
    // is found as "Version.txt"); the first member of that path.
    std::optional<std::size_t> index_of(std::string_view name) const;

    Expected<MemberReader> open_member(std::size_t index) const;
    Expected<MemberReader> open_member(std::string_view name) const;

  private:
    int fd_ = -1;
    std::uint64_t file_size_ = 0;
    std::uint64_t central_directory_offset_ = 0;
    std::vector<Entry> entries_;
    std::unordered_map<std::string, std::size_t> by_name_;
};

// Streams one member's uncompressed data. read() fills part of the buffer and
// returns the byte count; it returns 0 only at the end, after the CRC-32 and
// the declared sizes were found correct. Any mismatch is an error. A reader
// refers to its archive's entry and descriptor: it must not outlive them.
class MemberReader {
  public:
    class Decoder;

    MemberReader(MemberReader&&) noexcept;
    MemberReader& operator=(MemberReader&&) noexcept;
    ~MemberReader();

    const Entry& entry() const { return *entry_; }
    Expected<std::size_t> read(std::span<char> out);

  private:
    friend class Archive;
    MemberReader(const Entry& entry, int fd, std::uint64_t data_offset,
                 std::unique_ptr<Decoder> decoder);

    Expected<std::size_t> fill_input();
    std::optional<ZipError> finish();

    const Entry* entry_;
    int fd_;
    std::uint64_t next_input_ = 0;       // file position of the next compressed byte
    std::uint64_t input_remaining_ = 0;  // compressed bytes not yet read
    std::vector<char> input_;
    std::size_t input_begin_ = 0;
    std::size_t input_end_ = 0;
    std::uint64_t produced_ = 0;
    std::uint32_t crc_ = 0;
    bool done_ = false;
    std::unique_ptr<Decoder> decoder_;
};

// Reads the whole remaining member through `sink(data, size)` in blocks of the
// given buffer's size. Returns the first reader error.
template <typename Sink>
std::optional<ZipError> for_each_block(MemberReader& reader, std::span<char> buffer, Sink&& sink) {
    for (;;) {
        auto got = reader.read(buffer);
        if (!got) return got.error();
        if (got.value() == 0) return std::nullopt;
        if (auto stop = sink(buffer.data(), got.value())) return stop;
    }
}

}  // namespace quon::zip
