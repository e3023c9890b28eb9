/*
 * Reads a whole text file into a wide text, decoding UTF-16LE when the first two bytes are FF FE
 * and UTF-8 otherwise. The VXModuleFile constructor opens the path once through the library's file
 * opener and reads from that same descriptor, filling the text and the Unicode flag that the
 * getters return. An open failure becomes a VXException whose message comes from the catalogue.
 * The free functions share the UTF-16 decoder; IsUnicodeFile reads only two bytes, while
 * ReadUnicodeFile reads the whole file by path.
 */
#include "base/VXModuleFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "base/VXMessageFile.h"
#include "base/VXTextAlgorithms.h"
#include "base/library_files.h"
#include "pathwalk/read_below.h"
#include "pathwalk/unique_fd.h"

namespace vx::detail {

std::wstring DecodeUtf16AfterMark(const std::string& bytes) {
    std::wstring text;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    text.reserve(size / 2);
    // Starting at byte 2 skips the mark, and i + 1 < size ignores an odd last byte. Example: FF FE
    // 41 00 3D D8 00 DE gives L'A', then high 0xD83D with low 0xDE00 joins to 0x10000 + (0x3D <<
    // 10) + 0x200 = 0x1F600.
    for (std::size_t i = 2; i + 1 < size; i += 2) {
        const std::uint32_t unit = data[i] | (data[i + 1] << 8);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 3 < size) {
                const std::uint32_t low = data[i + 2] | (data[i + 3] << 8);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    text.push_back(
                        static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
                    // Skips the low unit too, so with the loop step the pair consumes four bytes.
                    i += 2;
                    continue;
                }
            }
            // A high surrogate at the end, or one not followed by a low unit, becomes U+FFFD; the
            // next unit is then decoded on its own.
            text.push_back(L'\xFFFD');
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            text.push_back(L'\xFFFD');
        } else if (unit != 0) {
            // Reached only for nonzero units: zero units are dropped, so the wide text carries no
            // embedded NUL.
            text.push_back(static_cast<wchar_t>(unit));
        }
    }
    return text;
}

bool ReadWholeFile(const std::string& path, std::string& bytes) {
    std::string said;
    // The reader's diagnostic text is discarded; only the success flag and the bytes reach the
    // caller.
    return quon::base::read_library_file(path, bytes, said);
}

}  // namespace vx::detail

namespace {

VXException FileError(int code, const VXString& path) {
    // The message for the code comes from mc.txt in the default language, with the path filling
    // %1.
    VXMessageFile catalogue(VXString("mc.txt"), VXString(""));
    const VXUString widePath(static_cast<const std::string&>(path));
    return VXException(code, catalogue.FormatMessage(code, 1, widePath.c_str()));
}

// Whether the bytes begin with the mark FF FE.
bool HasUnicodeMark(const std::string& bytes) {
    return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
           static_cast<unsigned char>(bytes[1]) == 0xFE;
}

}  // namespace

VXModule::VXModule(const VXString& path) : m_path(path) {}
VXModule::~VXModule() = default;

VXModuleFile::VXModuleFile(const VXString& path) : VXModule(path), m_unicode(false) {
    // Opened once, as a regular file only (what an installer left in the
    // folder is never followed nor waited on), and read from that descriptor.
    struct stat st {};
    std::string said;
    const quon::pathwalk::UniqueFd fd(quon::base::open_library_file(path, st, said));
    if (!fd.valid()) {
        // errno is read straight after the failed open: a missing path, a directory or a link
        // (ELOOP) count as not found, and any other failure counts as an open error.
        const bool absent = errno == ENOENT || errno == EISDIR || errno == ELOOP;
        throw FileError(absent ? kVXErrorFileNotFound : kVXErrorFileOpen, path);
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::string bytes;
    // A file larger than any the library reads gives an empty text.
    if (size > quon::base::kMaxLibraryFileBytes) return;
    // After a successful open nothing throws: a failed read leaves an empty text with m_unicode
    // false.
    if (quon::pathwalk::read_at_most(fd.get(), size, bytes) != 0) return;
    // The mark is checked before the size comparison below, so a UTF-16 file is decoded from
    // whatever was read, even when that is not st_size bytes.
    m_unicode = HasUnicodeMark(bytes);
    if (m_unicode) {
        m_text = VXUString(vx::detail::DecodeUtf16AfterMark(bytes));
        return;
    }
    // For UTF-8, a read that did not return exactly st_size bytes leaves the text empty.
    if (bytes.size() != size) return;
    // The text ends at its first NUL; invalid UTF-8 gives an empty text.
    m_text = VXUString(std::string(bytes.c_str()));
}

VXModuleFile::~VXModuleFile() = default;

VXUString VXModuleFile::GetText() const { return m_text; }
bool VXModuleFile::IsUnicode() const { return m_unicode; }

namespace vx {

bool IsUnicodeFile(const VXString& path) {
    struct stat st {};
    std::string said;
    // Opens the same way as the constructor but reads only two bytes; any open or read failure
    // answers false instead of throwing.
    const quon::pathwalk::UniqueFd fd(quon::base::open_library_file(path, st, said));
    std::string mark;
    return fd.valid() && quon::pathwalk::read_at_most(fd.get(), 2, mark) == 0 &&
           HasUnicodeMark(mark);
}

VXUString ReadUnicodeFile(const VXString& path) {
    std::string bytes;
    // The mark is not checked here: the first two bytes are skipped whatever they hold.
    if (!vx::detail::ReadWholeFile(path, bytes)) return VXUString();
    return VXUString(vx::detail::DecodeUtf16AfterMark(bytes));
}

}  // namespace vx
