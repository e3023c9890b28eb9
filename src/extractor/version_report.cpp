/*
 * Builds the texts the three version commands print, and the debug text of the SMBIOS record. The
 * package version report reads Version.txt from the archive held by the running package file. It
 * accepts only a regular member of at most 16 MiB that is valid UTF-8, and appends it to the
 * heading and the maker's notice. The library side then rewrites the whole text for branding, and
 * it is printed or paged. A failure to read only logs a reason and turns the result into failure.
 */
#include "extractor/version_report.h"

#include <optional>
#include <vector>

#include "core/logger.h"
#include "core/package_file.h"
#include "core/utility.h"
#include "extractor/package_extractor.h"
#include "extractor/release_notes.h"
#include "extractor/zip_reader.h"
#include "libside/library_side.h"

namespace quon {
namespace {

// The four parts of the version number. The framework line joins all four with dots; the package
// heading shows the last one as the build number.
constexpr const char* kVersionParts[] = {"26", "03", "00", "38"};
// Size of the buffer Version.txt is read through; the text itself may be far longer and grows
// block by block.
constexpr std::size_t kReadBlock = 8192;
// The release notes are text a person reads: as large as any document may be.
constexpr std::size_t kMaxVersionTxtBytes = std::size_t{16} << 20;

// Outcomes of reading Version.txt, numbered as ExtractResult; 7 marks a
// failure after the member was found.
constexpr int kReadFailed = 7;

// Fills `content` with Version.txt and returns the outcome as an int, so the ExtractResult values
// and kReadFailed can share one switch in get_is_version. On any failure after the member opened,
// `content` is left empty.
int read_version_txt(std::string& content) {
    PackageFileLock package;
    // A negative descriptor is reported as a failure to get the executable's path; no archive is
    // opened.
    if (package.descriptor() < 0) {
        debug("Failed to get current exe path");
        return static_cast<int>(ExtractResult::EexcPathFailed);
    }
    auto archive = zip::Archive::open(package.descriptor());
    if (!archive) {
        write_console("failed to open " + package.path() + " : err " + archive.error().text() +
                      "\n");
        return static_cast<int>(ExtractResult::FailToOpenArchive);
    }
    auto member = open_version_txt(archive.value());
    if (!member) {
        if (member.error().kind == zip::ZipErrorKind::FileNotFound) {
            write_console(std::string("Version.txt") + " File not found in archive " +
                          package.path() + "\n");
            return static_cast<int>(ExtractResult::FileNotFOund);
        }
        // Every other error kind from opening the member collapses into kReadFailed, with no
        // console message.
        return kReadFailed;
    }
    // A link's content is the name of its target, no text of the package.
    if (member->entry().is_symlink()) return kReadFailed;
    std::vector<char> buffer(kReadBlock);
    bool too_large = false;
    auto failed = zip::for_each_block(member.value(), buffer, [&](const char* data, std::size_t n) {
        // Written as a subtraction so the test cannot overflow: content never exceeds the limit,
        // so the difference is the room left. With 10 bytes short of 16 MiB already read, a block
        // of 8192 bytes is refused.
        if (n > kMaxVersionTxtBytes - content.size()) {
            too_large = true;
            // Returning an error value ends the walk; too_large records the reason, because the
            // default ZipError carries no kind or text of its own.
            return std::optional<zip::ZipError>{zip::ZipError{}};
        }
        content.append(data, n);
        return std::optional<zip::ZipError>{};
    });
    // Partial, oversized or non-UTF-8 text is cleared rather than returned in part, so a caller
    // never shows half of the notes.
    if (failed || too_large || !is_valid_utf8(content)) {
        content.clear();
        return kReadFailed;
    }
    return static_cast<int>(ExtractResult::Success);
}

}  // namespace

// Always the same text, built from kVersionParts with dots between the parts.
std::string get_framework_version_text() {
    return std::string("Update Package version : ") + kVersionParts[0] + "." + kVersionParts[1] +
           "." + kVersionParts[2] + "." + kVersionParts[3];
}

std::string get_package_version_heading() {
    return std::string("Update Package ") + kVersionParts[0] + "." + kVersionParts[1] + "." +
           kVersionParts[2] + " (BLD_" + kVersionParts[3] + ") ";
}

std::string get_installer_version_text() { return "QAF Installer version : Not Available"; }

// quiet is ignored: the line is always printed and logged, and the result is always success.
ResultCode get_is_framework_version(bool /*quiet*/) {
    const std::string line = get_framework_version_text();
    write_console(line + "\n");
    QLOG(LogKind::AllLogs, line);
    debug("handle_cmd_args() - get_is_framework_version return code: 0");
    return rc::Success;
}

ResultCode get_is_installer_version(bool quiet) {
    const std::string text = get_installer_version_text();
    debug("Installer version will not be available for other than windows");
    // Quiet only moves the text from the console to the debug log. Both branches write the support
    // log, under different prefixes.
    if (!quiet) {
        write_console(text + "\n");
        QLOG(LogKind::SupportLogMarked, "Version Info " + text);
    } else {
        debug(text);
        QLOG(LogKind::SupportLogMarked, "Installer Version " + text);
    }
    return rc::Success;
}

ResultCode get_is_version(bool quiet) {
    std::string text = get_package_version_heading() + "\n" + std::string(kMakerNotice) + "\n";
    std::string content;
    const int outcome = read_version_txt(content);
    ResultCode result = rc::Success;
    if (outcome == static_cast<int>(ExtractResult::Success)) {
        text += content;
        // The whole text, heading and notice included, goes through the branding rewrite in place
        // before it is printed or logged, so the log holds the rewritten form.
        library_side().get_sebrand_details(text);
        if (quiet) {
            write_console(text + "\n");
        } else {
            show_release_notes(text);
        }
        QLOG(LogKind::PackageAndDebugLog, "Version info fetched Successfully: " + text);
    } else {
        // Messages are matched by the outcome's number; numbers without a case of their own share
        // the default message. Every outcome other than success gives rc::Failure.
        switch (outcome) {
            case kReadFailed:
                debug("Failed to get the executable version!");
                break;
            case 1:
                debug("Failed to get the Executable Path");
                break;
            case 2:
                debug("Failed to Open the QAF File");
                break;
            case 3:
                debug("Failed to Open the Archived File");
                break;
            case 6:
                debug("Version File not found inside the QAF");
                break;
            default:
                debug("Failed to get the executable version");
                break;
        }
        result = rc::Failure;
    }
    debug("handle_cmd_args() - get_is_version return code: " + std::to_string(result));
    return result;
}

// Both forms walk the same field table, so the fields always appear in declaration order. The
// one-line form puts ", " between fields and a blank before the closing brace. The multi-line form
// puts a comma after every field, the last one too.
std::string debug_text(const SMBIOSInformation& info, bool multi_line) {
    const std::pair<const char*, const std::string*> fields[] = {
        {"bios_version", &info.bios_version}, {"system_id", &info.system_id},
        {"service_tag", &info.service_tag},   {"product_name", &info.product_name},
        {"oem_name", &info.oem_name},         {"vendor_name", &info.vendor_name},
    };
    std::string out = "SMBIOSInformation {";
    if (multi_line) {
        out += "\n";
        for (const auto& [name, value] : fields) {
            out += std::string("    ") + name + ": " + quoted_debug(*value) + ",\n";
        }
        return out + "}";
    }
    bool first = true;
    for (const auto& [name, value] : fields) {
        out += first ? " " : ", ";
        out += std::string(name) + ": " + quoted_debug(*value);
        first = false;
    }
    return out + " }";
}

}  // namespace quon
