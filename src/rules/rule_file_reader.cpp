#include "rules/rule_file_reader.h"

#include <sys/stat.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "base/VXModuleFile.h"
#include "base/VXTextAlgorithms.h"
#include "pathwalk/read_below.h"
#include "pathwalk/unique_fd.h"

namespace quon::rules {

VXUString ReadRuleDocument(const VXString& path) {
    // Looked at as the module file reads it (a regular file only, reached
    // through no link, never waited on), which says what else stands there.
    struct stat st {};
    quon::pathwalk::NotOpened why;
    if (quon::pathwalk::UniqueFd(quon::pathwalk::open_file_named(path, st, why)).valid() &&
        static_cast<unsigned long long>(st.st_size) > kMaxRuleDocumentBytes) {
        throw std::length_error("rule document too large: " +
                                static_cast<const std::string&>(path));
    }
    // The module file reports the path errors and reads little-endian UTF-16
    // and narrow text; it takes a big-endian file for narrow text cut at its
    // first NUL, which would lose every rule.
    VXModuleFile file(path);
    if (file.IsUnicode()) return file.GetText();
    std::string bytes;
    if (!vx::detail::ReadWholeFile(path, bytes) || bytes.size() < 2 ||
        static_cast<unsigned char>(bytes[0]) != 0xFE ||
        static_cast<unsigned char>(bytes[1]) != 0xFF) {
        return file.GetText();
    }
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
    return VXUString(vx::detail::DecodeUtf16AfterMark(bytes));
}

}  // namespace quon::rules
