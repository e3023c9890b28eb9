/*
 * Reads a ZIP archive that may sit behind an executable image, using a file descriptor and
 * positioned reads only. Archive::open finds the end record at the file's tail, reads the whole
 * central directory into entries and checks its figures against the end record. It then shifts
 * every local header offset by the size of any prefix and indexes the entries by their normalized
 * path. open_member checks a member's local header and picks a stored, deflate, bzip2 or Zstandard
 * decoder. MemberReader pulls compressed blocks into its buffer, runs them through that decoder,
 * and verifies size and CRC-32 when the stream ends.
 */
#include "extractor/zip_reader.h"

#include <bzlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

namespace quon::zip {
namespace {

// Signatures of the ZIP records read here, compared as little-endian 32-bit words.
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
// Fixed parts of the end record, a central directory entry and a local header, before their
// variable-length names, extras and comments.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
// The end record's comment length is a 16-bit field, so the record starts no more than 22 + 65535
// bytes before the end of the file.
constexpr std::size_t kMaxComment = 0xFFFF;
// A package's directory is a few kilobytes; a larger one is not worth reading.
constexpr std::uint64_t kMaxCentralDirectory = 16u << 20;
// Compressed input is read 256 KiB at a time, or in one piece when the member's compressed size is
// smaller.
constexpr std::size_t kInputBlock = 256u << 10;
// Zstandard frames may ask for windows of up to 2 GiB; 16 MiB keeps the
// decoder small and covers every level up to 19.
constexpr int kZstdWindowLogMax = 24;

ZipError error(ZipErrorKind kind, std::string text) { return ZipError{kind, std::move(text)}; }

ZipError io_error(const char* what, int err) {
    return error(ZipErrorKind::Io, std::string(what) + ": " + std::strerror(err));
}

// A bounds-checked little-endian view over bytes already read.
class ByteView {
  public:
    ByteView(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}

    // Compares count against size_ - offset only after checking offset, so a huge count cannot
    // wrap the sum. u16, u32 and text check nothing and need has() or a known size first.
    bool has(std::size_t offset, std::size_t count) const {
        return offset <= size_ && count <= size_ - offset;
    }
    std::uint16_t u16(std::size_t at) const {
        return static_cast<std::uint16_t>(data_[at] | (data_[at + 1] << 8));
    }
    std::uint32_t u32(std::size_t at) const {
        return static_cast<std::uint32_t>(data_[at]) |
               (static_cast<std::uint32_t>(data_[at + 1]) << 8) |
               (static_cast<std::uint32_t>(data_[at + 2]) << 16) |
               (static_cast<std::uint32_t>(data_[at + 3]) << 24);
    }
    std::string text(std::size_t at, std::size_t count) const {
        return std::string(reinterpret_cast<const char*>(data_ + at), count);
    }
    std::size_t size() const { return size_; }

  private:
    const unsigned char* data_;
    std::size_t size_;
};

// pread leaves the descriptor's file position alone, so archive and readers can share one
// descriptor without seeking. Short reads continue, EINTR retries, and end of file before count
// bytes is an invalid archive rather than an I/O error.
std::optional<ZipError> read_exact(int fd, std::uint64_t offset, void* buffer, std::size_t count) {
    auto* out = static_cast<char*>(buffer);
    while (count > 0) {
        ssize_t got = ::pread(fd, out, count, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            return io_error("read failed", errno);
        }
        if (got == 0) return error(ZipErrorKind::InvalidArchive, "unexpected end of file");
        out += got;
        count -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return std::nullopt;
}

// The end-of-central-directory record, as found.
struct EndRecord {
    std::uint64_t position = 0;
    std::uint16_t disk = 0;
    std::uint16_t directory_disk = 0;
    std::uint16_t entries_on_disk = 0;
    std::uint16_t entries = 0;
    std::uint32_t directory_size = 0;
    std::uint32_t directory_offset = 0;
};

// Scans at most the last 22 + 65535 bytes backwards and takes the last end record whose comment
// runs exactly to the end of the file.
Expected<EndRecord> find_end_record(int fd, std::uint64_t file_size) {
    if (file_size < kEndSize) {
        return error(ZipErrorKind::InvalidArchive,
                     "invalid Zip archive: no end of central directory");
    }
    const std::size_t tail_size =
        static_cast<std::size_t>(std::min<std::uint64_t>(file_size, kEndSize + kMaxComment));
    const std::uint64_t tail_start = file_size - tail_size;
    std::vector<unsigned char> tail(tail_size);
    if (auto err = read_exact(fd, tail_start, tail.data(), tail.size())) return *err;
    ByteView view(tail.data(), tail.size());
    // The record ends the file, its comment running up to the last byte; that
    // also keeps stray signature bytes in the executable image from matching.
    for (std::size_t pos = tail_size - kEndSize + 1; pos-- > 0;) {
        if (view.u32(pos) != kEndSignature) continue;
        // The scan starts at the last place a 22-byte record fits and counts down to 0. In a
        // 100-byte file whose record has no comment, only pos 78 passes, since 78 + 22 + 0 = 100.
        if (pos + kEndSize + view.u16(pos + 20) != tail_size) continue;
        EndRecord end;
        end.position = tail_start + pos;
        end.disk = view.u16(pos + 4);
        end.directory_disk = view.u16(pos + 6);
        end.entries_on_disk = view.u16(pos + 8);
        end.entries = view.u16(pos + 10);
        end.directory_size = view.u32(pos + 12);
        end.directory_offset = view.u32(pos + 16);
        // A ZIP64 locator is 20 bytes and sits right before the end record. An archive carrying
        // one is refused rather than read with its 32-bit figures.
        if (pos >= 20 && view.u32(pos - 20) == kZip64LocatorSignature) {
            return error(ZipErrorKind::Unsupported, "unsupported Zip archive: ZIP64");
        }
        return end;
    }
    return error(ZipErrorKind::InvalidArchive, "invalid Zip archive: no end of central directory");
}

// The end record's own figures, said where they disagree with the directory
// they describe.
ZipError size_disagrees(const EndRecord& end) {
    return error(ZipErrorKind::InvalidArchive,
                 "invalid Zip archive: the end record's central directory size (" +
                     std::to_string(end.directory_size) +
                     " bytes) does not lead to its central directory");
}

ZipError offset_disagrees(const EndRecord& end) {
    return error(ZipErrorKind::InvalidArchive,
                 "invalid Zip archive: the end record's central directory offset (" +
                     std::to_string(end.directory_offset) +
                     ") does not match where its members are");
}

std::string members(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " member" : " members");
}

// The total count is checked first and named in the message when it is wrong; the per-disk count
// is checked only when the total agrees. For example, a record counting 3 while the directory
// holds 2 gives "counts 3 members, its central directory holds 2".
std::optional<ZipError> count_disagrees(const EndRecord& end, std::size_t held) {
    const char* on_disk = nullptr;
    std::size_t counted = end.entries;
    if (end.entries != held) {
        on_disk = "";
    } else if (end.entries_on_disk != held) {
        on_disk = " on this disk";
        counted = end.entries_on_disk;
    } else {
        return std::nullopt;
    }
    return error(ZipErrorKind::InvalidArchive,
                 "invalid Zip archive: the end record counts " + members(counted) + on_disk +
                     ", its central directory holds " + std::to_string(held));
}

// The archive begins with the member stored first: where the end record's
// offset puts the archive, that member's local header must be. Any other
// offset would read every member from the wrong place.
std::optional<ZipError> first_member_misplaced(int fd, const EndRecord& end,
                                               std::uint64_t directory_start,
                                               const std::vector<Entry>& entries) {
    // The lowest local header offset is taken, because the member stored first need not be listed
    // first. The caller has already applied the shift.
    if (entries.empty()) return std::nullopt;
    std::uint64_t first = entries.front().local_header_offset;
    for (const Entry& e : entries) first = std::min(first, e.local_header_offset);
    // A member that points past the directory is said as such afterwards.
    if (first > directory_start || directory_start - first < kLocalSize) return std::nullopt;
    // Only four signature bytes are read: an end record whose offset is off leaves no local header
    // at the lowest member offset.
    unsigned char signature[4];
    if (auto err = read_exact(fd, first, signature, sizeof signature)) return err;
    if (ByteView(signature, sizeof signature).u32(0) == kLocalSignature) return std::nullopt;
    return offset_disagrees(end);
}

// The key a name is looked up by: the path it stands for, a folder's with
// "/" after it; a name that stands for no path, as it is stored.
std::string lookup_key(std::string_view name) {
    // For example, "a/./b/../c/" gives the parts a and c and the key "a/c/". Absolute names and
    // names that climb above the root keep their stored form, so only that exact name finds them.
    const auto parts = member_components(name);
    if (!parts || parts->empty()) return std::string(name);
    std::string key = component_path(*parts);
    if (name.back() == '/') key += '/';
    return key;
}

}  // namespace

// Splits a member name at '/' and resolves '.' and '..' without touching the file system; empty
// parts from "//" or a trailing '/' are dropped. An empty name, a leading '/', a NUL byte or a
// '..' with nothing before it gives nullopt, while "a/.." gives an empty list.
std::optional<std::vector<std::string>> member_components(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    std::vector<std::string> parts;
    std::size_t start = 0;
    // start may equal size so the part after the last '/' is seen; it ends at size + 1, which
    // stops the loop.
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view part = name.substr(start, end - start);
        if (part == "..") {
            if (parts.empty()) return std::nullopt;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.emplace_back(part);
        }
        start = end + 1;
    }
    return parts;
}

// Joins parts with single slashes and no trailing one; an empty list gives an empty string.
std::string component_path(const std::vector<std::string>& parts) {
    std::string path;
    for (const auto& part : parts) {
        if (!path.empty()) path += '/';
        path += part;
    }
    return path;
}

bool Entry::is_dir() const { return !name.empty() && name.back() == '/'; }

bool Entry::is_symlink() const {
    auto mode = unix_mode();
    return mode && (*mode & S_IFMT) == S_IFLNK;
}

// Takes the host from the high byte of version_made_by. Unix-like hosts keep st_mode in the upper
// 16 bits of the external attributes, and a zero there gives nullopt. DOS-like hosts get a fixed
// directory or regular-file mode; other hosts give nullopt.
std::optional<std::uint32_t> Entry::unix_mode() const {
    const unsigned host = version_made_by >> 8;
    constexpr unsigned kHostDos = 0, kHostUnix = 3, kHostNtfs = 10, kHostVfat = 14, kHostMac = 19;
    if (host == kHostUnix || host == kHostMac) {
        std::uint32_t mode = external_attributes >> 16;
        if (mode != 0) return mode;
        return std::nullopt;
    }
    if (host == kHostDos || host == kHostNtfs || host == kHostVfat) {
        // The DOS directory attribute 0x10 or a trailing '/' in the name marks a folder.
        const bool directory = (external_attributes & 0x10) != 0 || is_dir();
        std::uint32_t mode = directory ? 040775 : 0100664;
        // The DOS read-only attribute clears every write bit, so 0100664 becomes 0100444.
        if (external_attributes & 0x01) mode &= ~0222u;
        return mode;
    }
    return std::nullopt;
}

// Reads the central directory once; later lookups and member opens work only from entries_ and
// by_name_. fd is stored as given and must stay open while the archive or any reader from it is
// used.
Expected<Archive> Archive::open(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return io_error("cannot read file status", errno);
    const auto file_size = static_cast<std::uint64_t>(st.st_size);

    auto found = find_end_record(fd, file_size);
    if (!found) return found.error();
    const EndRecord& end = found.value();
    // Spanned archives are refused, because every offset is read as a position in this one file.
    if (end.disk != 0 || end.directory_disk != 0) {
        return error(ZipErrorKind::Unsupported, "unsupported Zip archive: spans several disks");
    }
    if (end.directory_size > end.position) {
        return error(ZipErrorKind::InvalidArchive,
                     "invalid Zip archive: central directory larger than the file");
    }
    // The directory sits right before the end record.
    const std::uint64_t directory_start = end.position - end.directory_size;
    // Checked before the buffer is allocated, so the directory read never takes more than 16 MiB.
    if (end.directory_size > kMaxCentralDirectory) {
        return error(ZipErrorKind::Unsupported,
                     "unsupported Zip archive: central directory too large");
    }

    std::vector<unsigned char> directory(end.directory_size);
    if (auto err = read_exact(fd, directory_start, directory.data(), directory.size())) return *err;
    ByteView view(directory.data(), directory.size());

    Archive archive;
    archive.fd_ = fd;
    archive.file_size_ = file_size;
    archive.central_directory_offset_ = directory_start;
    // Every entry the directory holds is read, whatever the end record counts:
    // a count that disagrees is damage, never a reason to skip members.
    std::size_t pos = 0;
    // Entries lie back to back; each one advances pos by the fixed 46 bytes plus its name, extra
    // and comment lengths.
    while (pos < view.size()) {
        if (!view.has(pos, kCentralSize) || view.u32(pos) != kCentralSignature) {
            // A bad first entry means the directory does not start at end position minus directory
            // size, so the end record's size figure is what is wrong.
            if (pos == 0) return size_disagrees(end);
            return error(ZipErrorKind::InvalidArchive,
                         "invalid Zip archive: bad central directory entry");
        }
        Entry e;
        e.version_made_by = view.u16(pos + 4);
        e.flags = view.u16(pos + 8);
        e.method = view.u16(pos + 10);
        e.crc32 = view.u32(pos + 16);
        const std::uint32_t compressed = view.u32(pos + 20);
        const std::uint32_t uncompressed = view.u32(pos + 24);
        const std::size_t name_length = view.u16(pos + 28);
        const std::size_t extra_length = view.u16(pos + 30);
        const std::size_t comment_length = view.u16(pos + 32);
        e.external_attributes = view.u32(pos + 38);
        const std::uint32_t local = view.u32(pos + 42);
        const std::size_t variable = name_length + extra_length + comment_length;
        if (!view.has(pos + kCentralSize, variable)) {
            return error(ZipErrorKind::InvalidArchive,
                         "invalid Zip archive: central directory entry truncated");
        }
        // A 32-bit field of all ones means the real value sits in a ZIP64 extra field, which is
        // not read here.
        constexpr std::uint32_t kZip64Marker = 0xFFFFFFFF;
        if (compressed == kZip64Marker || uncompressed == kZip64Marker || local == kZip64Marker) {
            return error(ZipErrorKind::Unsupported, "unsupported Zip archive: ZIP64");
        }
        e.name = view.text(pos + kCentralSize, name_length);
        e.compressed_size = compressed;
        e.uncompressed_size = uncompressed;
        e.local_header_offset = local;  // the image in front is added below
        pos += kCentralSize + variable;
        archive.entries_.push_back(std::move(e));
    }
    // The end record first: when it is wrong, so is every place found through it.
    if (auto wrong = count_disagrees(end, archive.entries_.size())) return *wrong;
    // The difference between where the directory is and where the record says
    // it is, is the executable image in front of an archive whose offsets were
    // not adjusted.
    if (end.directory_offset > directory_start) {
        // An offset past where the directory was found but still inside the file points at the
        // wrong place; one past the file points at no place at all.
        if (end.directory_offset < file_size) return offset_disagrees(end);
        return error(ZipErrorKind::InvalidArchive,
                     "invalid Zip archive: central directory offset outside the file");
    }
    // For example, a directory found at 5000 while the record says 1000 gives a shift of 4000,
    // added to every local header offset. An archive with nothing in front has a shift of 0.
    const std::uint64_t shift = directory_start - end.directory_offset;
    for (Entry& e : archive.entries_) e.local_header_offset += shift;
    // Runs after the shift, because the shifted offsets are the ones a reader will use.
    if (auto wrong = first_member_misplaced(fd, end, directory_start, archive.entries_))
        return *wrong;
    // Each member needs room for its 30-byte local header and its compressed data before the
    // directory. The local name and extra lengths are checked later, in open_member.
    for (std::size_t i = 0; i < archive.entries_.size(); ++i) {
        const Entry& e = archive.entries_[i];
        // The member's header and data must lie before the directory.
        if (e.local_header_offset > directory_start ||
            directory_start - e.local_header_offset < kLocalSize + e.compressed_size) {
            return error(ZipErrorKind::InvalidArchive,
                         "invalid Zip archive: member '" + e.name + "' points outside the archive");
        }
        // When two names reduce to the same key, emplace keeps the first index, so the later
        // member cannot be found by name.
        archive.by_name_.emplace(lookup_key(e.name), i);
    }
    return archive;
}

// The name asked for is normalized like the stored names, so "dir/./file" finds "dir/file".
std::optional<std::size_t> Archive::index_of(std::string_view name) const {
    auto it = by_name_.find(lookup_key(name));
    if (it == by_name_.end()) return std::nullopt;
    return it->second;
}

// ---- decoders ----

class MemberReader::Decoder {
  public:
    // consumed and produced count the bytes of in and out one call used; ended means the stream is
    // finished and all of its output has been delivered.
    struct Step {
        std::size_t consumed = 0;
        std::size_t produced = 0;
        bool ended = false;
    };
    virtual ~Decoder() = default;
    // Decodes what it can from `in` into `out`. `last` tells that no input
    // follows `in`.
    virtual Expected<Step> step(const char* in, std::size_t in_size, bool last, char* out,
                                std::size_t out_size) = 0;
};

namespace {

// A method's number, with the name of those other packers write (7z among
// them), so that the packer's setting to change can be found.
std::string method_text(std::uint16_t method) {
    // Gives "14 (LZMA)" for 14 and just "99" for 99.
    const char* name = nullptr;
    switch (method) {
        case 9:
            name = "Deflate64";
            break;
        case 14:
            name = "LZMA";
            break;
        case 98:
            name = "PPMd";
            break;
        default:
            return std::to_string(method);
    }
    return std::to_string(method) + " (" + name + ")";
}

ZipError corrupt(const std::string& name, const char* what) {
    return error(ZipErrorKind::CorruptData, "corrupt data in '" + name + "': " + what);
}

class StoredDecoder final : public MemberReader::Decoder {
  public:
    Expected<Step> step(const char* in, std::size_t in_size, bool last, char* out,
                        std::size_t out_size) override {
        // Copies as much as both buffers allow. It ends only when the last input is fully passed
        // through, so a stored member ends exactly at its compressed size.
        const std::size_t n = std::min(in_size, out_size);
        if (n > 0) std::memcpy(out, in, n);
        return Step{n, n, last && n == in_size};
    }
};

class DeflateDecoder final : public MemberReader::Decoder {
  public:
    explicit DeflateDecoder(std::string name) : name_(std::move(name)) {}
    ~DeflateDecoder() override {
        if (ready_) inflateEnd(&z_);
    }
    bool init() {
        // Negative window bits select raw deflate with no zlib header or trailer, as ZIP stores
        // it; MemberReader checks the CRC instead.
        ready_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK;
        return ready_;
    }
    Expected<Step> step(const char* in, std::size_t in_size, bool, char* out,
                        std::size_t out_size) override {
        // zlib counts in 32-bit units.
        const auto in_n = static_cast<uInt>(std::min<std::size_t>(in_size, UINT32_MAX));
        const auto out_n = static_cast<uInt>(std::min<std::size_t>(out_size, UINT32_MAX));
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
        z_.avail_in = in_n;
        z_.next_out = reinterpret_cast<Bytef*>(out);
        z_.avail_out = out_n;
        const int rc = inflate(&z_, Z_NO_FLUSH);
        Step s{in_n - z_.avail_in, out_n - z_.avail_out, rc == Z_STREAM_END};
        // Z_BUF_ERROR only says no progress was possible with these buffers. It is passed on as a
        // step with nothing consumed or produced, and MemberReader decides whether the input was
        // cut short.
        if (rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR) return s;
        return corrupt(name_, z_.msg != nullptr ? z_.msg : "invalid deflate stream");
    }

  private:
    std::string name_;
    z_stream z_{};
    bool ready_ = false;
};

class Bzip2Decoder final : public MemberReader::Decoder {
  public:
    explicit Bzip2Decoder(std::string name) : name_(std::move(name)) {}
    ~Bzip2Decoder() override {
        if (ready_) BZ2_bzDecompressEnd(&bz_);
    }
    bool init() {
        bz_ = bz_stream{};
        // Zeros ask for no verbosity and the normal memory use of the decompressor.
        ready_ = BZ2_bzDecompressInit(&bz_, 0, 0) == BZ_OK;
        return ready_;
    }
    Expected<Step> step(const char* in, std::size_t in_size, bool last, char* out,
                        std::size_t out_size) override {
        const auto in_n = static_cast<unsigned>(std::min<std::size_t>(in_size, UINT32_MAX));
        const auto out_n = static_cast<unsigned>(std::min<std::size_t>(out_size, UINT32_MAX));
        bz_.next_in = const_cast<char*>(in);
        bz_.avail_in = in_n;
        bz_.next_out = out;
        bz_.avail_out = out_n;
        const int rc = BZ2_bzDecompress(&bz_);
        Step s{in_n - bz_.avail_in, out_n - bz_.avail_out, false};
        if (rc == BZ_OK) return s;
        if (rc != BZ_STREAM_END) return corrupt(name_, "invalid bzip2 stream");
        // The member ends only when a stream end coincides with the end of all input. Otherwise
        // the decoder restarts below, so a following stream decodes into the same member.
        if (last && s.consumed == in_size) {
            s.ended = true;
            return s;
        }
        // Concatenated streams, as parallel bzip2 writers produce them.
        BZ2_bzDecompressEnd(&bz_);
        // Cleared before the restart, so that the destructor does not end the context a second
        // time if init fails.
        ready_ = false;
        if (!init()) return error(ZipErrorKind::CorruptData, "cannot start the bzip2 decoder");
        return s;
    }

  private:
    std::string name_;
    bz_stream bz_{};
    bool ready_ = false;
};

class ZstdDecoder final : public MemberReader::Decoder {
  public:
    explicit ZstdDecoder(std::string name) : name_(std::move(name)) {}
    // ZSTD_freeDCtx accepts a null context, so a failed init needs no guard here.
    ~ZstdDecoder() override { ZSTD_freeDCtx(dctx_); }
    bool init() {
        // The window limit of 2^24 bytes makes a frame that asks for more fail as corrupt data
        // instead of allocating its window.
        dctx_ = ZSTD_createDCtx();
        return dctx_ != nullptr &&
               !ZSTD_isError(ZSTD_DCtx_setParameter(dctx_, ZSTD_d_windowLogMax, kZstdWindowLogMax));
    }
    Expected<Step> step(const char* in, std::size_t in_size, bool last, char* out,
                        std::size_t out_size) override {
        ZSTD_inBuffer input{in, in_size, 0};
        ZSTD_outBuffer output{out, out_size, 0};
        const std::size_t rc = ZSTD_decompressStream(dctx_, &output, &input);
        if (ZSTD_isError(rc)) return corrupt(name_, ZSTD_getErrorName(rc));
        // 0: a frame is complete and flushed; more frames may follow.
        return Step{input.pos, output.pos, rc == 0 && last && input.pos == in_size};
    }

  private:
    std::string name_;
    ZSTD_DCtx* dctx_ = nullptr;
};

}  // namespace

// ---- member reader ----

Expected<MemberReader> Archive::open_member(std::string_view name) const {
    auto index = index_of(name);
    if (!index) return error(ZipErrorKind::FileNotFound, "specified file not found in archive");
    return open_member(*index);
}

// Checks in order the index, flag bits 0 and 6 (encryption), the local header signature and that
// the data lies before the directory, then builds the method's decoder. The reader keeps a pointer
// into entries_, so the Archive must outlive it.
Expected<MemberReader> Archive::open_member(std::size_t index) const {
    if (index >= entries_.size()) {
        return error(ZipErrorKind::FileNotFound, "specified file not found in archive");
    }
    const Entry& e = entries_[index];
    if (e.flags & 0x0041) {
        return error(ZipErrorKind::Unsupported,
                     "unsupported Zip archive: '" + e.name + "' is encrypted");
    }
    unsigned char header[kLocalSize];
    if (auto err = read_exact(fd_, e.local_header_offset, header, sizeof header)) return *err;
    ByteView view(header, sizeof header);
    if (view.u32(0) != kLocalSignature) {
        return error(ZipErrorKind::InvalidArchive,
                     "invalid Zip archive: bad local header of '" + e.name + "'");
    }
    // Data starts after the local header's own name and extra lengths, at offsets 26 and 28, which
    // may differ from the central entry's. For example, a header at 4000 with a 12-byte name and
    // no extra puts the data at 4042.
    const std::uint64_t data =
        e.local_header_offset + kLocalSize + view.u16(26) + std::uint64_t{view.u16(28)};
    // The data must end at or before the directory start; the subtraction form cannot overflow.
    if (data > central_directory_offset_ || central_directory_offset_ - data < e.compressed_size) {
        return error(ZipErrorKind::InvalidArchive,
                     "invalid Zip archive: data of '" + e.name + "' runs outside the archive");
    }

    std::unique_ptr<MemberReader::Decoder> decoder;
    bool ready = false;
    switch (e.method) {
        case kMethodStored:
            // StoredDecoder copies bytes unchanged and finish compares the count produced with the
            // uncompressed size, so differing sizes are refused up front.
            if (e.compressed_size != e.uncompressed_size) {
                return corrupt(e.name, "stored sizes differ");
            }
            decoder = std::make_unique<StoredDecoder>();
            ready = true;
            break;
        case kMethodDeflate: {
            auto d = std::make_unique<DeflateDecoder>(e.name);
            ready = d->init();
            decoder = std::move(d);
            break;
        }
        case kMethodBzip2: {
            auto d = std::make_unique<Bzip2Decoder>(e.name);
            ready = d->init();
            decoder = std::move(d);
            break;
        }
        case kMethodZstd: {
            auto d = std::make_unique<ZstdDecoder>(e.name);
            ready = d->init();
            decoder = std::move(d);
            break;
        }
        default:
            return error(ZipErrorKind::Unsupported, "unsupported Zip archive: '" + e.name +
                                                        "' uses compression method " +
                                                        method_text(e.method));
    }
    // A decoder that could not start is reported as an I/O error, not as corrupt data.
    if (!ready) return error(ZipErrorKind::Io, "cannot start the decoder for '" + e.name + "'");
    return MemberReader(e, fd_, data, std::move(decoder));
}

// input_ is sized once, at 256 KiB or the compressed size if smaller. A member with no compressed
// bytes gets an empty buffer; a stored one then ends in its first step.
MemberReader::MemberReader(const Entry& entry, int fd, std::uint64_t data_offset,
                           std::unique_ptr<Decoder> decoder)
    : entry_(&entry),
      fd_(fd),
      next_input_(data_offset),
      input_remaining_(entry.compressed_size),
      input_(static_cast<std::size_t>(std::min<std::uint64_t>(kInputBlock, entry.compressed_size))),
      decoder_(std::move(decoder)) {}

MemberReader::MemberReader(MemberReader&&) noexcept = default;
MemberReader& MemberReader::operator=(MemberReader&&) noexcept = default;
MemberReader::~MemberReader() = default;

// Moves the unconsumed tail to the front, then reads as much as fits or as remains of the member.
// For example, with begin at 200 KiB and end at 256 KiB, the 56 KiB left move to the front and up
// to 200 KiB more are read.
Expected<std::size_t> MemberReader::fill_input() {
    if (input_begin_ < input_end_) {
        std::memmove(input_.data(), input_.data() + input_begin_, input_end_ - input_begin_);
    }
    input_end_ -= input_begin_;
    input_begin_ = 0;
    const std::size_t room = input_.size() - input_end_;
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(room, input_remaining_));
    if (auto err = read_exact(fd_, next_input_, input_.data() + input_end_, count)) return *err;
    input_end_ += count;
    next_input_ += count;
    input_remaining_ -= count;
    return count;
}

// Runs once, after the decoder reports the end: the total produced must equal the declared
// uncompressed size, and the running CRC the directory's CRC-32.
std::optional<ZipError> MemberReader::finish() {
    if (produced_ != entry_->uncompressed_size) {
        return corrupt(entry_->name, "size differs from the declared size");
    }
    if (crc_ != entry_->crc32) return corrupt(entry_->name, "CRC-32 mismatch");
    return std::nullopt;
}

// Returns the bytes one productive decoder step wrote into out, or 0 once the member is done.
Expected<std::size_t> MemberReader::read(std::span<char> out) {
    // After the end, and also after a failed final check, every call returns 0 without touching
    // the decoder.
    if (done_) return std::size_t{0};
    if (out.empty()) return error(ZipErrorKind::Io, "empty read buffer");
    bool stalled = false;
    for (;;) {
        // Refill once the decoder has taken half the block, or when it could
        // not move on with what it has.
        if (input_remaining_ > 0 && (stalled || input_end_ - input_begin_ < input_.size() / 2)) {
            // The block is refilled while less than half of it, 128 KiB of a full block, waits
            // undecoded, or after a step that took nothing.
            auto filled = fill_input();
            if (!filled) return filled.error();
        }
        const std::size_t available = input_end_ - input_begin_;
        // last means every compressed byte has been read into the buffer, not that the buffer is
        // empty.
        const bool last = input_remaining_ == 0;
        auto step =
            decoder_->step(input_.data() + input_begin_, available, last, out.data(), out.size());
        if (!step) return step.error();
        input_begin_ += step->consumed;
        if (step->produced > 0) {
            produced_ += step->produced;
            // Checked on each step, so a member that decodes past its declared size stops at once
            // instead of at the end.
            if (produced_ > entry_->uncompressed_size) {
                return corrupt(entry_->name, "more data than the declared size");
            }
            // Extends the running CRC over exactly the bytes this step wrote.
            crc_ = static_cast<std::uint32_t>(
                crc32_z(crc_, reinterpret_cast<const Bytef*>(out.data()), step->produced));
        }
        if (step->ended) {
            done_ = true;
            if (auto err = finish()) return *err;
            return step->produced;
        }
        // Output goes back as soon as a step yields any, so out is never written by two steps and
        // the CRC covers each byte once.
        if (step->produced > 0) return step->produced;
        stalled = step->consumed == 0;
        // A step that took and gave nothing is a stall. The loop refills and tries again, but with
        // no input left to read, or with a full block the decoder still cannot use, the data
        // counts as cut short.
        if (stalled && (last || available == input_.size())) {
            return corrupt(entry_->name, "compressed data ends early");
        }
    }
}

}  // namespace quon::zip
