#include "base/VXModuleFile.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>

#include "base/VXMessageFile.h"
#include "base/VXTextAlgorithms.h"

namespace vx::detail {

std::wstring DecodeUtf16AfterMark(const std::string& bytes) {
    std::wstring text;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    text.reserve(size / 2);
    for (std::size_t i = 2; i + 1 < size; i += 2) {
        const std::uint32_t unit = data[i] | (data[i + 1] << 8);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 3 < size) {
                const std::uint32_t low = data[i + 2] | (data[i + 3] << 8);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    text.push_back(
                        static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
                    i += 2;
                    continue;
                }
            }
            text.push_back(L'\xFFFD');
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            text.push_back(L'\xFFFD');
        } else if (unit != 0) {
            text.push_back(static_cast<wchar_t>(unit));
        }
    }
    return text;
}

bool ReadWholeFile(const std::string& path, std::string& bytes) {
    bytes.clear();
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rbe"),
                                                         &std::fclose);
    if (!file) return false;
    char buffer[8192];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) bytes.append(buffer, got);
    return true;
}

}  // namespace vx::detail

namespace {

// The path exists and is not a directory. The directory bit is tested as such,
// so block devices and sockets are refused as well.
bool ExaminablePath(const VXString& path, struct stat& st) {
    return stat(path.c_str(), &st) == 0 && (st.st_mode & 0x4000) == 0;
}

VXException FileError(int code, const VXString& path) {
    VXMessageFile catalogue(VXString("mc.txt"), VXString(""));
    const VXUString widePath(static_cast<const std::string&>(path));
    return VXException(code, catalogue.FormatMessage(code, 1, widePath.c_str()));
}

}  // namespace

VXModule::VXModule(const VXString& path) : m_path(path) {}
VXModule::~VXModule() = default;

VXModuleFile::VXModuleFile(const VXString& path)
    : VXModule(path), m_unicode(vx::IsUnicodeFile(path)) {
    struct stat st {};
    if (!ExaminablePath(path, st)) throw FileError(kVXErrorFileNotFound, path);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rbe"),
                                                         &std::fclose);
    if (!file) throw FileError(kVXErrorFileOpen, path);
    if (m_unicode) {
        m_text = vx::ReadUnicodeFile(path);
        return;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    std::string bytes(size, '\0');
    if (size > 0 && std::fread(bytes.data(), 1, size, file.get()) != size) return;
    // The text ends at its first NUL; invalid UTF-8 gives an empty text.
    m_text = VXUString(std::string(bytes.c_str()));
}

VXModuleFile::~VXModuleFile() = default;

VXUString VXModuleFile::GetText() const { return m_text; }
bool VXModuleFile::IsUnicode() const { return m_unicode; }

namespace vx {

bool IsUnicodeFile(const VXString& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rbe"),
                                                         &std::fclose);
    if (!file) return false;
    unsigned char mark[2] = {};
    return std::fread(mark, 1, 2, file.get()) == 2 && mark[0] == 0xFF && mark[1] == 0xFE;
}

VXUString ReadUnicodeFile(const VXString& path) {
    std::string bytes;
    if (!vx::detail::ReadWholeFile(path, bytes)) return VXUString();
    return VXUString(vx::detail::DecodeUtf16AfterMark(bytes));
}

}  // namespace vx
